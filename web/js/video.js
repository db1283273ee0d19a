// The picture: H.264 through WebCodecs, or JPEG pictures where WebCodecs is missing, drawn to a
// canvas whose size is the picture's (CSS letterboxes it), each frame acknowledged once drawn.
import { parseImagePacket, parseVideoPacket } from './protocol.js';

// A codec string of the host's encoder (Constrained Baseline), to ask whether H.264 decodes here.
const PROBE_CODEC = 'avc1.42C01F';

// Whether this browser decodes the host's H.264; false without WebCodecs.
export async function canDecodeVideo(scope = globalThis) {
  if (typeof scope.VideoDecoder !== 'function' || typeof scope.EncodedVideoChunk !== 'function') return false;
  try {
    const support = await scope.VideoDecoder.isConfigSupported({ codec: PROBE_CODEC, optimizeForLatency: true });
    return support.supported === true;
  } catch {
    return false;
  }
}

// Frames per second, Mbit/s and the time from a packet's arrival to its picture, over the last
// second. Times are milliseconds from one clock (performance.now() in the page).
export class StreamStats {
  constructor() {
    this.frames = 0;  // pictures drawn in all
    this.packets = [];  // [time, bytes]
    this.pictures = [];  // [time, latency]
  }

  packet(bytes, t) {
    this.packets.push([t, bytes]);
    this.prune(t);
  }

  picture(latency, t) {
    this.frames += 1;
    this.pictures.push([t, latency]);
    this.prune(t);
  }

  prune(t) {
    while (this.packets.length > 0 && this.packets[0][0] <= t - 1000) this.packets.shift();
    while (this.pictures.length > 0 && this.pictures[0][0] <= t - 1000) this.pictures.shift();
  }

  sample(t) {
    this.prune(t);
    const bytes = this.packets.reduce((sum, [, b]) => sum + b, 0);
    const latencies = this.pictures.map(([, l]) => l);
    return {
      fps: this.pictures.length,
      mbps: (bytes * 8) / 1e6,
      latency: latencies.length > 0 ? latencies.reduce((a, b) => a + b, 0) / latencies.length : null,
      frames: this.frames,
    };
  }
}

function drawTo(canvas, source, width, height) {
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  canvas.getContext('2d').drawImage(source, 0, 0, width, height);
}

function sameConfig(a, b) {
  return !!a && a.codec === b.codec && a.width === b.width && a.height === b.height &&
    a.description.length === b.description.length && a.description.every((byte, i) => byte === b.description[i]);
}

// H.264 access units from video packets, after a "video-config". Calls ack(seq) after each
// decoded frame is drawn, fail(reason) when the stream cannot go on ('stream' or 'decode').
export class VideoPlayer {
  constructor({ canvas, ack, fail, stats, now = () => performance.now(), scope = globalThis }) {
    Object.assign(this, { canvas, ack, fail, stats, now, scope });
    this.decoder = null;
    this.config = null;
    this.arrivals = new Map();
    this.stopped = false;
  }

  configure(config) {
    if (this.stopped || sameConfig(this.config, config)) return;
    this.config = config;
    try {
      if (!this.decoder) {
        this.decoder = new this.scope.VideoDecoder({
          output: (frame) => this.output(frame),
          error: () => this.failOnce('decode'),
        });
      }
      this.decoder.configure({
        codec: config.codec,
        description: config.description,
        codedWidth: config.width,
        codedHeight: config.height,
        optimizeForLatency: true,
      });
    } catch {
      this.failOnce('decode');
    }
  }

  packet(buffer, arrival) {
    if (this.stopped) return;
    this.stats.packet(buffer.byteLength, arrival);
    const packet = parseVideoPacket(buffer);
    if (!packet || !this.decoder || this.decoder.state !== 'configured') {
      this.failOnce('stream');
      return;
    }
    this.arrivals.set(packet.seq, arrival);
    try {
      this.decoder.decode(new this.scope.EncodedVideoChunk({
        type: packet.key ? 'key' : 'delta',
        timestamp: packet.seq,
        data: packet.data,
      }));
    } catch {
      this.failOnce('decode');
    }
  }

  output(frame) {
    const seq = frame.timestamp;
    try {
      if (!this.stopped) drawTo(this.canvas, frame, frame.displayWidth, frame.displayHeight);
    } finally {
      frame.close();
    }
    if (this.stopped) return;
    const arrival = this.arrivals.get(seq);
    // Frames decode in order: older arrival times are no longer needed.
    for (const key of this.arrivals.keys()) {
      if (key > seq) break;
      this.arrivals.delete(key);
    }
    const t = this.now();
    this.stats.picture(arrival === undefined ? 0 : t - arrival, t);
    this.ack(seq);
  }

  failOnce(reason) {
    if (this.stopped) return;
    this.stop();
    this.fail(reason);
  }

  stop() {
    this.stopped = true;
    if (this.decoder && this.decoder.state !== 'closed') {
      try {
        this.decoder.close();
      } catch {
        // already closed by an error
      }
    }
  }
}

// JPEG pictures from image packets, drawn in order. A picture that does not decode is skipped
// but still acknowledged, so that the host sends the next one.
export class PicturePlayer {
  constructor({ canvas, ack, fail, stats, now = () => performance.now(), scope = globalThis }) {
    Object.assign(this, { canvas, ack, fail, stats, now, scope });
    this.chain = Promise.resolve();
    this.stopped = false;
  }

  configure() {}

  packet(buffer, arrival) {
    if (this.stopped) return;
    this.stats.packet(buffer.byteLength, arrival);
    const packet = parseImagePacket(buffer);
    if (!packet) {
      this.stop();
      this.fail('stream');
      return;
    }
    this.chain = this.chain.then(() => this.show(packet, arrival));
  }

  async show(packet, arrival) {
    if (this.stopped) return;
    let drawn = false;
    try {
      const bitmap = await this.scope.createImageBitmap(new Blob([packet.data], { type: 'image/jpeg' }));
      if (!this.stopped) drawTo(this.canvas, bitmap, bitmap.width, bitmap.height);
      bitmap.close();
      drawn = true;
    } catch {
      // a damaged picture: the next one replaces it
    }
    if (this.stopped) return;
    const t = this.now();
    if (drawn) this.stats.picture(t - arrival, t);
    this.ack(packet.seq);
  }

  stop() {
    this.stopped = true;
  }
}
