// The statistics overlay: what arrives against the quality's ceiling, the round trip the host
// measured, and an estimate of the delay from the host's capture to this page's paint.
import { QUALITY_CEILING } from './protocol.js';

// One line from `sample` (StreamStats.sample()), `host` (the latest "stream-stats" as
// readStreamStats gives it, or null when none came: an older host or relay sends none), whether
// the stream is H.264, and the quality asked for. The capture-to-paint delay is the host's
// capture-to-send time (0 when it does not say), half the round trip and the time from a packet's
// arrival to its picture here; it is shown only when the round trip and the arrivals are known.
export function overlayText(sample, host, { video, quality }) {
  const ceiling = QUALITY_CEILING[quality] ?? QUALITY_CEILING.hd;
  const ms = (n) => (n === null ? '—' : `${Math.round(n)} ms`);
  const rtt = host?.rttMs ?? null;
  const painted = rtt === null || sample.latency === null ? null
    : (host.captureToSendMs ?? 0) + rtt / 2 + sample.latency;
  return [
    video ? 'H.264' : 'JPEG',
    `${sample.fps}/${ceiling.frameRate} 帧/秒`,
    `${sample.mbps.toFixed(2)}/${(ceiling.bitRate / 1e6).toFixed(2)} Mbit/s`,
    `往返 ${ms(rtt)}`,
    `包到画面 ${ms(sample.latency)}`,
    `采集到显示约 ${ms(painted)}（估算）`,
  ].join(' · ');
}
