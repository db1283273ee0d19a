// What the page says to the relay and reads back: the connect request, the challenge, the
// stream's configuration and packets, and the texts a person sees for every refusal.
import { fromHex } from './proof.js';

export const CONTROLLER_PATH = '/browser/v2/controller';
export const VIDEO_CODEC = 'h264-avcc';
export const QUALITIES = Object.freeze(['hd', 'smooth']);
// What each quality streams at most: bits and frames per second.
export const QUALITY_CEILING = Object.freeze({
  hd: Object.freeze({ bitRate: 1500000, frameRate: 15 }),
  smooth: Object.freeze({ bitRate: 600000, frameRate: 20 }),
});

// The message types the page sends and reads, under the names the host and the relay give them
// (protocol/wire.h; the page checks hold the two together).
export const TYPES = Object.freeze({
  connect: 'connect',
  challenge: 'challenge',
  authenticate: 'authenticate',
  awaitingConsent: 'awaiting-consent',
  consent: 'consent',
  accepted: 'accepted',
  videoConfig: 'video-config',
  streamStats: 'stream-stats',
  frameAck: 'frame-ack',
  input: 'input',
  error: 'error',
});

// The host stretches passwords with 600000 iterations. Fewer would make a proof cheap to attack
// offline, so a challenge that asks for fewer is refused; the ceiling keeps a page from hanging.
export const MINIMUM_ITERATIONS = 600000;
export const MAXIMUM_ITERATIONS = 10000000;

// The largest sequence number a host sends (2^53 - 1).
export const LAST_SEQUENCE = Number.MAX_SAFE_INTEGER;
// The bytes before a picture (the sequence number) and before an access unit (the sequence
// number and the key frame flag).
export const IMAGE_HEADER = 8;
export const VIDEO_HEADER = 9;

// The controller WebSocket of the relay that served this page.
export function controllerUrl(location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}${CONTROLLER_PATH}`;
}

// A device ID as people type it (spaces and dashes allowed) to its 10 digits; null if it is not one.
export function normaliseDeviceId(text) {
  const digits = String(text ?? '').replace(/[\s-]/g, '');
  return /^[1-9][0-9]{9}$/.test(digits) ? digits : null;
}

// The first message on the controller WebSocket. Frames are always acknowledged; an empty codec
// list asks for JPEG pictures.
export function connectMessage({ deviceId, nonce, quality, video }) {
  return {
    type: TYPES.connect,
    deviceId,
    nonce,
    streamQuality: quality,
    frameAck: true,
    videoCodecs: video ? [VIDEO_CODEC] : [],
  };
}

// The answer to the challenge; the relay adds the offer and the nonce for the host.
export function authenticateMessage(proof) {
  return { type: TYPES.authenticate, proof };
}

// The controller has handled frame `seq`.
export function frameAckMessage(seq) {
  return { type: TYPES.frameAck, seq };
}

// {salt: Uint8Array, iterations} from a "challenge", or null when it cannot be answered safely.
export function readChallenge(message) {
  const salt = fromHex(message.salt);
  const { iterations } = message;
  if (!salt || salt.length === 0 || salt.length > 1024) return null;
  if (!Number.isInteger(iterations) || iterations < MINIMUM_ITERATIONS || iterations > MAXIMUM_ITERATIONS) {
    return null;
  }
  return { salt, iterations };
}

// Standard Base64 to bytes; null when it is not Base64.
export function base64Bytes(text) {
  if (typeof text !== 'string') return null;
  try {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}

// {codec, width, height, description} of a "video-config", or null when it is malformed.
export function readVideoConfig(message) {
  const { codec, width, height } = message;
  const description = base64Bytes(message.description);
  const size = (n) => Number.isInteger(n) && n >= 2 && n <= 4096;
  if (typeof codec !== 'string' || !/^avc1\.[0-9A-Fa-f]{6}$/.test(codec)) return null;
  if (!size(width) || !size(height) || !description || description.length < 7) return null;
  return { codec, width, height, description };
}

// {rttMs, captureToSendMs} of a "stream-stats", each a number of milliseconds or null when absent
// or out of range; null when the message carries neither.
export function readStreamStats(message) {
  const ms = (n) => (Number.isFinite(n) && n >= 0 && n <= 600000 ? n : null);
  const stats = { rttMs: ms(message.rttMs), captureToSendMs: ms(message.captureToSendMs) };
  return stats.rttMs === null && stats.captureToSendMs === null ? null : stats;
}

function sequenceAt(view) {
  const seq = view.getBigUint64(0);
  return seq >= 1n && seq <= BigInt(LAST_SEQUENCE) ? Number(seq) : null;
}

// A video packet: 8-byte big-endian sequence number, key frame flag (0 or 1), access unit.
export function parseVideoPacket(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < VIDEO_HEADER + 1) return null;
  const view = new DataView(buffer);
  const seq = sequenceAt(view);
  const flag = view.getUint8(8);
  if (seq === null || flag > 1) return null;
  return { seq, key: flag === 1, data: new Uint8Array(buffer, VIDEO_HEADER) };
}

// An image packet: 8-byte big-endian sequence number, then a JPEG file (FF D8 … FF D9).
export function parseImagePacket(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < IMAGE_HEADER + 4) return null;
  const view = new DataView(buffer);
  const seq = sequenceAt(view);
  const end = buffer.byteLength;
  if (seq === null || view.getUint16(IMAGE_HEADER) !== 0xffd8 || view.getUint16(end - 2) !== 0xffd9) return null;
  return { seq, data: new Uint8Array(buffer, IMAGE_HEADER) };
}

// The largest side of a picture the page draws, in pixels; the host's are far smaller.
export const LARGEST_PICTURE = 4096;

// Whether a picture of this size may be drawn: each side 1 to 4096 pixels.
export function drawableSize(width, height) {
  const side = (n) => Number.isInteger(n) && n >= 1 && n <= LARGEST_PICTURE;
  return side(width) && side(height);
}

// {width, height} from a JPEG file's frame header, or null when no frame header comes before the
// first scan. Only the markers are read, so a size can be refused before anything is decoded.
export function jpegSize(bytes) {
  let at = 2;  // after the start of image, FF D8
  while (at + 1 < bytes.length) {
    if (bytes[at] !== 0xff) return null;
    const marker = bytes[at + 1];
    if (marker === 0xff) {  // a fill byte
      at += 1;
      continue;
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // markers without a segment
      at += 2;
      continue;
    }
    if (marker === 0xd8 || marker === 0xd9 || marker === 0xda || at + 4 > bytes.length) return null;
    const length = (bytes[at + 2] << 8) | bytes[at + 3];
    // Start of frame: C0 to CF except DHT (C4), JPG (C8) and DAC (CC).
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      if (length < 8 || at + 9 > bytes.length) return null;
      return { width: (bytes[at + 7] << 8) | bytes[at + 8], height: (bytes[at + 5] << 8) | bytes[at + 6] };
    }
    if (length < 2) return null;
    at += 2 + length;
  }
  return null;
}

export const TEXTS = Object.freeze({
  idle: '输入对方的设备 ID 和连接密码。',
  opening: '正在连接中转服务器…',
  offered: '已找到设备，正在等待对方出示验证…',
  proving: '正在本页验证密码…',
  awaitingConsent: '密码已通过，等待对方在被控端确认…',
  allowed: '对方已允许，正在建立画面…',
  connectedControl: '已连接 · 可使用键盘鼠标',
  connectedView: '已连接 · 仅查看（对方未允许键盘鼠标控制）',
  disconnected: '已断开连接。',
  endedByOwner: '对方已结束本次连接。',
  refusedByOwner: '对方拒绝了本次连接。',
  wrongPassword: '连接密码错误，或对方未允许连接。请核对后重试。',
  badChallenge: '验证参数无效，已停止连接，密码未被使用。',
  badStream: '画面数据无效，连接已结束。',
  decodeFailed: '画面无法解码，连接已结束。',
  lost: '与中转服务器的连接已中断。',
  unreachable: '无法连接中转服务器，请检查网络后重试。',
  reconnectFailed: '连接已中断，2 分钟内未能重新连接。请检查网络后重新连接。',
  passwordChanged: '对方的连接密码已更改，请输入新密码后重新连接。',
  noCrypto: '浏览器未提供所需的加密功能：请通过 HTTPS 打开本页。',
  badDeviceId: '设备 ID 应为 10 位数字。',
  noPassword: '请输入连接密码。',
});

// The status while a dropped connection is tried again; `attempt` counts from 1.
export function reconnectingText(attempt) {
  return `连接已中断，正在重新连接（第 ${attempt} 次）…`;
}

// What a person reads for an "error" from the relay; `connected` tells whether the picture was up.
export function refusalText(message, connected = false) {
  switch (message.code) {
    case 'device-unavailable':
      return connected ? '对方已离线，连接已结束。' : '设备不在线：请核对设备 ID，并确认对方已启动服务。';
    case 'busy':
      return '对方正在被其他控制端连接，请稍后再试。';
    case 'rate-limited': {
      const seconds = Number.isFinite(message.retryAfter) && message.retryAfter > 0 ? Math.ceil(message.retryAfter) : 60;
      const wait = seconds >= 120 ? `${Math.ceil(seconds / 60)} 分钟` : `${seconds} 秒`;
      return `密码错误次数过多，请 ${wait}后再试。`;
    }
    case 'protocol':
      return '中转服务器拒绝了本页的消息（协议错误）。请刷新页面后重试。';
    case 'ended':
      return '对方中止了本次连接（画面采集或传输出错）。';
    default:
      return `中转服务器结束了连接（${String(message.code ?? '未知原因').slice(0, 40)}）。`;
  }
}
