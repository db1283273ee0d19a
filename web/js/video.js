// The picture: H.264 through WebCodecs, or JPEG pictures where WebCodecs is missing, drawn to a
// canvas whose size is the picture's (CSS letterboxes it), each frame acknowledged once drawn.
import { drawableSize, jpegSize, parseImagePacket, parseVideoPacket } from './protocol.js';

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
  sizeCanvas(canvas, width, height);
  canvas.getContext('2d').drawImage(source, 0, 0, width, height);
}

function sizeCanvas(canvas, width, height) {
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
}

// How decoded frames reach the canvas, whichever is faster here: 'image' draws the frame
// (drawImage), 'pixels' has the frame convert itself to RGBA (VideoFrame.copyTo) and puts those
// pixels. Where the canvas draws in software, drawImage of a 1920x1080 frame costs tens of
// milliseconds and the conversion a few, with the same colours; where frames and canvas live on
// a GPU, drawImage stays on it and is the cheaper one. Each way draws a few frames in turn, then
// the faster one (by its median time) draws the rest.
const TRIAL_FRAMES = 5;

export class DrawPath {
  constructor(canPutPixels) {
    this.ways = canPutPixels ? ['image', 'pixels'] : ['image'];
    this.times = new Map(this.ways.map((way) => [way, []]));
    this.chosen = this.ways.length === 1 ? 'image' : null;
  }

  next() {
    if (this.chosen) return this.chosen;
    return this.ways.find((way) => this.times.get(way).length < TRIAL_FRAMES);
  }

  // A frame drawn `way` in `ms` milliseconds.
  took(way, ms) {
    if (this.chosen) return;
    this.times.get(way).push(ms);
    if (this.ways.some((w) => this.times.get(w).length < TRIAL_FRAMES)) return;
    const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
    this.chosen = this.ways.reduce((best, w) => (median(this.times.get(w)) < median(this.times.get(best)) ? w : best));
  }

  // The pixel way failed (a browser whose copyTo has no RGBA): drawImage from now on.
  refuse() {
    this.ways = ['image'];
    this.chosen = 'image';
  }
}

function sameConfig(a, b) {
  return !!a && a.codec === b.codec && a.width === b.width && a.height === b.height &&
    a.description.length === b.description.length && a.description.every((byte, i) => byte === b.description[i]);
}

// H.264 access units from video packets, after a "video-config". Calls ack(seq) after each
// decoded frame is drawn, fail(reason) when the stream cannot go on ('stream' or 'decode'). A
// decoded frame whose size is not the one the "video-config" announced (at most 4096 a side) is
// not drawn, and ends the stream.
export class VideoPlayer {
  constructor({ canvas, ack, fail, stats, now = () => performance.now(), scope = globalThis }) {
    Object.assign(this, { canvas, ack, fail, stats, now, scope });
    this.decoder = null;
    this.config = null;
    this.arrivals = new Map();
    this.stopped = false;
    this.path = new DrawPath(typeof scope.VideoFrame === 'function' && 'copyTo' in scope.VideoFrame.prototype &&
      typeof scope.ImageData === 'function');
    this.pixels = null;  // the ImageData the pixel way converts into, of the last frame's size
    this.waiting = [];  // decoded frames behind one that is being drawn
    this.busy = false;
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

  // Frames are drawn in decoding order, each once the one before it is on the canvas.
  output(frame) {
    if (this.busy && !this.stopped) {
      this.waiting.push(frame);
      return;
    }
    this.present(frame);
  }

  present(frame) {
    const announced = !!this.config && frame.displayWidth === this.config.width &&
      frame.displayHeight === this.config.height;
    if (this.stopped || !announced) {
      frame.close();
      if (!this.stopped) this.failOnce('stream');
      return;
    }
    const seq = frame.timestamp;
    const width = frame.displayWidth;
    const height = frame.displayHeight;
    const visible = frame.visibleRect;
    const way = visible && visible.width === width && visible.height === height ? this.path.next() : 'image';
    const started = this.now();
    if (way === 'image') {
      try {
        drawTo(this.canvas, frame, width, height);
      } finally {
        frame.close();
      }
      this.path.took(way, this.now() - started);
      this.shown(seq);
      return;
    }
    this.busy = true;
    if (!this.pixels || this.pixels.width !== width || this.pixels.height !== height) {
      this.pixels = new this.scope.ImageData(width, height);
    }
    const pixels = this.pixels;
    Promise.resolve()
      .then(() => frame.copyTo(pixels.data, { format: 'RGBA', colorSpace: 'srgb' }))
      .then(() => {
        if (this.stopped) return;
        sizeCanvas(this.canvas, width, height);
        this.canvas.getContext('2d').putImageData(pixels, 0, 0);
        this.path.took(way, this.now() - started);
      }, () => {
        this.path.refuse();
        if (!this.stopped) drawTo(this.canvas, frame, width, height);
      })
      .catch(() => this.failOnce('decode'))
      .finally(() => {
        frame.close();
        this.busy = false;
        this.shown(seq);
        while (!this.busy && this.waiting.length > 0) this.present(this.waiting.shift());
      });
  }

  shown(seq) {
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
    for (const frame of this.waiting.splice(0)) frame.close();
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
// but still acknowledged, so that the host sends the next one. A picture whose frame header
// declares more than 4096 pixels a side is never decoded, and ends the stream, as does one that
// decodes to another size than it declares.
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
      this.refuse();
      return;
    }
    this.chain = this.chain.then(() => this.show(packet, arrival));
  }

  async show(packet, arrival) {
    if (this.stopped) return;
    const size = jpegSize(packet.data);
    if (size && !drawableSize(size.width, size.height)) {
      this.refuse();
      return;
    }
    let drawn = false;
    let refused = false;
    if (size) {
      try {
        const bitmap = await this.scope.createImageBitmap(new Blob([packet.data], { type: 'image/jpeg' }));
        refused = bitmap.width !== size.width || bitmap.height !== size.height;
        if (!this.stopped && !refused) drawTo(this.canvas, bitmap, bitmap.width, bitmap.height);
        bitmap.close();
        drawn = !refused;
      } catch {
        // a damaged picture: the next one replaces it
      }
    }
    if (this.stopped) return;
    if (refused) {
      this.refuse();
      return;
    }
    const t = this.now();
    if (drawn) this.stats.picture(t - arrival, t);
    this.ack(packet.seq);
  }

  refuse() {
    this.stop();
    this.fail('stream');
  }

  stop() {
    this.stopped = true;
  }
}
