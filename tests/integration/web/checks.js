// Checks of the controller page's modules, run in headless Chromium by page_checks.py, which
// passes the known answers it computed with Python (hashlib), the host's key table and the names
// and limits of protocol/wire.h.
import { KEY_NAMES, InputPacer, keyboardMessage, pointerPosition, textMessages, wheelLines } from '/web/js/input.js';
import { answersChallenge, fromHex, proof, randomNonce, sign, signingKey, toHex, verifier } from '/web/js/proof.js';
import { overlayText } from '/web/js/overlay.js';
import { IMAGE_HEADER, LAST_SEQUENCE, QUALITIES, TEXTS, TYPES, VIDEO_CODEC, VIDEO_HEADER, authenticateMessage,
  connectMessage, drawableSize, frameAckMessage, jpegSize, normaliseDeviceId, parseImagePacket, parseVideoPacket,
  readChallenge, readStreamStats, readVideoConfig, reconnectingText, refusalText } from '/web/js/protocol.js';
import { Session, State } from '/web/js/session.js';
import { DrawPath, PicturePlayer, StreamStats, VideoPlayer } from '/web/js/video.js';

const failures = [];

function same(actual, expected, label) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) failures.push(`${label}: got ${a}, expected ${e}`);
}

function truth(value, label) {
  if (!value) failures.push(`${label}: not true`);
}

// Runs `body` and records a throw as a failure of `name`.
async function group(name, body) {
  try {
    await body();
  } catch (error) {
    failures.push(`${name}: threw ${error && error.stack ? error.stack : error}`);
  }
}

// A clock and timers that move only when told to.
class VirtualTime {
  constructor() {
    this.t = 0;
    this.timers = new Map();
    this.next = 1;
  }
  now = () => this.t;
  setTimer = (fn, ms) => {
    const id = this.next++;
    this.timers.set(id, { at: this.t + ms, fn });
    return id;
  };
  clearTimer = (id) => this.timers.delete(id);
  // Advances to `until`, firing due timers in order.
  run(until) {
    for (;;) {
      let due = null;
      for (const [id, timer] of this.timers) {
        if (timer.at <= until && (due === null || timer.at < due[1].at)) due = [id, timer];
      }
      if (due === null) break;
      this.timers.delete(due[0]);
      this.t = Math.max(this.t, due[1].at);
      due[1].fn();
    }
    this.t = until;
  }
}

// The most messages any one-second window [t, t + 1000) holds.
function busiestSecond(times) {
  let most = 0;
  for (let i = 0; i < times.length; ++i) {
    let j = i;
    while (j < times.length && times[j] < times[i] + 1000) ++j;
    most = Math.max(most, j - i);
  }
  return most;
}

function event(fields) {
  const base = { key: '', code: '', shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, isComposing: false,
    keyCode: 0 };
  const altGraph = fields.altGraph === true;
  return { ...base, ...fields, getModifierState: (name) => name === 'AltGraph' && altGraph };
}

async function proofs(answers) {
  for (const a of answers) {
    const salt = fromHex(a.salt);
    same(toHex(await verifier(a.password, salt, a.iterations)), a.verifier, `verifier of ${a.password}`);
    same(await proof(a.password, salt, a.iterations, a.nonce), a.proof, `proof of ${a.password}`);
    // The kept key signs any later nonce as the password would, and only for its own challenge.
    const kept = await signingKey(a.password, salt, a.iterations);
    same(await sign(kept, a.nonce), a.proof, `kept key's proof of ${a.password}`);
    same([answersChallenge(kept, salt, a.iterations), answersChallenge(kept, salt, a.iterations + 1),
      answersChallenge(kept, fromHex('00' + a.salt), a.iterations), answersChallenge(null, salt, a.iterations)],
    [true, false, false, false], `kept key of ${a.password} answers its challenge only`);
  }
  for (const [text, expected] of [['00ff7f', [0, 255, 127]], ['', []], ['0F', null], ['abc', null], ['zz', null],
    [7, null]]) {
    const bytes = fromHex(text);
    same(bytes && [...bytes], expected, `fromHex(${JSON.stringify(text)})`);
  }
}

function keyTable(hostKeyNames) {
  same(KEY_NAMES.length, 50, 'the key table has 50 names');
  same([...KEY_NAMES].sort(), [...hostKeyNames].sort(), 'the key table is the host\'s');
}

// What the page shares with the host and the relay, against protocol/wire.h as page_checks.py read it.
function sharedWithHost(wire) {
  const agree = (page, value, header, expected) => {
    if (expected === undefined || (Array.isArray(expected) && expected.includes(undefined))) {
      failures.push(`protocol.js ${page} is ${JSON.stringify(value)}; protocol/wire.h has no ${header}`);
    } else if (JSON.stringify(value) !== JSON.stringify(expected)) {
      failures.push(`protocol.js ${page} is ${JSON.stringify(value)}; protocol/wire.h ${header} is ${JSON.stringify(expected)}`);
    }
  };
  for (const [name, value] of Object.entries(TYPES)) agree(`TYPES.${name}`, value, `type::${name}`, wire.type[name]);
  agree('VIDEO_CODEC', VIDEO_CODEC, 'videoCodec', wire.videoCodec);
  agree('QUALITIES', QUALITIES, 'qualityHd and qualitySmooth', [wire.qualityHd, wire.qualitySmooth]);
  agree('LAST_SEQUENCE', LAST_SEQUENCE, 'maximumSequence', wire.maximumSequence);
  agree('IMAGE_HEADER', IMAGE_HEADER, 'imageHeaderSize', wire.imageHeaderSize);
  agree('VIDEO_HEADER', VIDEO_HEADER, 'videoHeaderSize', wire.videoHeaderSize);
  agree('randomNonce() length', randomNonce().length, '2 * nonceBytes', 2 * wire.nonceBytes);
  const digits = wire.deviceIdDigits;
  truth(normaliseDeviceId('1'.repeat(digits)) !== null && normaliseDeviceId('1'.repeat(digits + 1)) === null,
    `normaliseDeviceId takes device IDs of exactly protocol/wire.h deviceIdDigits (${digits}) digits`);
  // Every member of what the page sends is one the host and the relay name; an input event's own
  // fields are the input rules', its envelope is "type" and "kind".
  const members = new Set(Object.values(wire.member));
  const sent = [
    ['connect', connectMessage({ deviceId: '1234567890', nonce: randomNonce(), quality: 'hd', video: true })],
    ['authenticate', authenticateMessage('00')],
    ['frame-ack', frameAckMessage(1)],
    ['input', { type: TYPES.input, kind: 'key' }],
  ];
  for (const [name, message] of sent) {
    for (const member of Object.keys(message)) {
      if (!members.has(member)) {
        failures.push(`protocol.js sends "${member}" in "${name}"; protocol/wire.h names no such member`);
      }
    }
  }
}

function keyboard() {
  const key = (k, modifiers = []) => ({ type: 'input', kind: 'key', key: k, modifiers });
  const text = (t) => ({ type: 'input', kind: 'text', text: t });
  const cases = [
    ['a', { key: 'a', code: 'KeyA' }, key('KeyA')],
    ['shift A', { key: 'A', code: 'KeyA', shiftKey: true }, key('KeyA', ['shift'])],
    ['ctrl alt meta shift Delete', { key: 'Delete', code: 'Delete', ctrlKey: true, altKey: true, metaKey: true, shiftKey: true },
      key('Delete', ['shift', 'control', 'alt', 'meta'])],
    ['ctrl C', { key: 'c', code: 'KeyC', ctrlKey: true }, key('KeyC', ['control'])],
    ['Enter', { key: 'Enter', code: 'Enter' }, key('Enter')],
    ['Space', { key: ' ', code: 'Space' }, key('Space')],
    ['! on Digit1', { key: '!', code: 'Digit1', shiftKey: true }, key('Digit1', ['shift'])],
    ['comma', { key: ',', code: 'Comma' }, text(',')],
    ['numpad 5', { key: '5', code: 'Numpad5' }, text('5')],
    ['a character from beyond the BMP', { key: '😀', code: '' }, text('😀')],
    ['AltGr Q on a German layout', { key: '@', code: 'KeyQ', ctrlKey: true, altKey: true, altGraph: true }, text('@')],
    ['ctrl V pastes', { key: 'v', code: 'KeyV', ctrlKey: true }, null],
    ['cmd V pastes', { key: 'v', code: 'KeyV', metaKey: true }, null],
    ['composition', { key: 'a', code: 'KeyA', isComposing: true }, null],
    ['input method key', { key: 'Process', code: 'KeyA', keyCode: 229 }, null],
    ['F5', { key: 'F5', code: 'F5' }, null],
    ['lone Shift', { key: 'Shift', code: 'ShiftLeft', shiftKey: true }, null],
    ['ctrl comma', { key: ',', code: 'Comma', ctrlKey: true }, null],
    ['dead key', { key: 'Dead', code: 'BracketLeft' }, null],
  ];
  for (const [name, fields, expected] of cases) same(keyboardMessage(event(fields)), expected, `keyboard: ${name}`);
}

function texts() {
  const scalars = (message) => [...message.text].length;
  const cases = [
    ['257 letters', 'a'.repeat(257), Infinity, [256, 1]],
    ['a pair at the edge', 'a'.repeat(255) + '😀b', Infinity, [256, 1]],
    ['300 pairs', '😀'.repeat(300), Infinity, [256, 44]],
    ['empty', '', Infinity, []],
    ['only a control character', '\u0007', Infinity, []],
    ['a limit', 'abcdef', 4, [4]],
  ];
  for (const [name, input, limit, sizes] of cases) {
    const messages = textMessages(input, limit);
    same(messages.map(scalars), sizes, `text: ${name}`);
    for (const m of messages) {
      truth(m.type === 'input' && m.kind === 'text', `text: ${name} is a text message`);
      truth(!/[\ud800-\udbff]$/.test(m.text) && !/^[\udc00-\udfff]/.test(m.text), `text: ${name} keeps pairs whole`);
    }
  }
  same(textMessages('a\r\nb\rc\td\u0000').map((m) => m.text), ['a\nb\nc\td'], 'text: line breaks and controls');
  same(textMessages('x\ud800y\udc00').map((m) => m.text), ['x\ufffdy\ufffd'], 'text: lone surrogates');
}

function pointers() {
  // A 1280x800 picture in a box of 1000x500 at (10, 20): 800x500, 100 pixels of bar on each side.
  const wide = { left: 10, top: 20, width: 1000, height: 500 };
  // The same picture in 800x800: 800x500, 150 pixels of bar above and below.
  const tall = { left: 0, top: 0, width: 800, height: 800 };
  const cases = [
    ['centre', wide, 510, 270, { x: 0.5, y: 0.5, inside: true }],
    ['top left of the picture', wide, 110, 20, { x: 0, y: 0, inside: true }],
    ['bottom right of the picture', wide, 910, 520, { x: 1, y: 1, inside: true }],
    ['left bar', wide, 60, 270, { x: 0, y: 0.5, inside: false }],
    ['right bar', wide, 960, 145, { x: 1, y: 0.25, inside: false }],
    ['letterboxed quarter', tall, 200, 275, { x: 0.25, y: 0.25, inside: true }],
    ['bar above', tall, 400, 100, { x: 0.5, y: 0, inside: false }],
  ];
  for (const [name, rect, x, y, expected] of cases) {
    same(pointerPosition(x, y, rect, 1280, 800), expected, `pointer: ${name}`);
  }
  same(pointerPosition(5, 5, wide, 0, 0), null, 'pointer: no picture yet');
  same([wheelLines(100, 0), wheelLines(-3, 1), wheelLines(1, 2)], [-1, 1, -10], 'wheel lines');
}

function pacing() {
  const run = (body) => {
    const time = new VirtualTime();
    const sent = [];
    const pacer = new InputPacer((m) => sent.push({ t: time.t, m }), time);
    body(pacer, time);
    return sent;
  };
  const move = (x) => ({ type: 'input', kind: 'move', x, y: 0.5 });
  const key = (n) => ({ type: 'input', kind: 'key', key: 'KeyA', modifiers: [], n });

  // A move every millisecond for a second: coalesced, the last one delivered.
  let sent = run((pacer, time) => {
    for (let i = 1; i <= 1000; ++i) {
      time.run(i);
      pacer.moveTo(move(i / 1000));
    }
    time.run(3000);
  });
  truth(sent.length >= 15 && sent.length <= 22, `pacing: 1000 moves became ${sent.length}`);
  same(sent.at(-1).m.x, 1, 'pacing: the last move arrives');
  truth(sent.every((s, i) => i === 0 || s.t - sent[i - 1].t >= 50), 'pacing: moves at least 50 ms apart');

  // A burst of keys with moves in between: order kept, never more than 50 in a second.
  sent = run((pacer, time) => {
    for (let i = 0; i < 200; ++i) {
      pacer.push(key(i));
      pacer.moveTo(move(0.5));
      time.run(time.t + 2);
    }
    time.run(10000);
  });
  same(sent.filter((s) => s.m.kind === 'key').map((s) => s.m.n), [...Array(200).keys()], 'pacing: keys in order');
  truth(busiestSecond(sent.map((s) => s.t)) <= 50, `pacing: at most 50 a second (${busiestSecond(sent.map((s) => s.t))})`);

  // A button message carries its own position: the move waiting before it is dropped.
  sent = run((pacer, time) => {
    pacer.moveTo(move(0.1));
    time.run(10);
    pacer.moveTo(move(0.2));
    pacer.push({ type: 'input', kind: 'down', x: 0.3, y: 0.5, button: 0 });
    time.run(1000);
  });
  same(sent.map((s) => [s.m.kind, s.m.x]), [['move', 0.1], ['down', 0.3]], 'pacing: a down supersedes a waiting move');

  // Wheel lines add up; whole lines go, at most 10 a message, 30 at most waiting.
  sent = run((pacer, time) => {
    pacer.scroll(0.4);
    time.run(100);
    pacer.scroll(0.7);
    time.run(200);
    pacer.scroll(-100);
    time.run(2000);
  });
  same(sent.map((s) => s.m.dy), [1, -10, -10, -10], 'pacing: scroll lines');

  // Stopped: nothing more leaves, no timer is left.
  const time = new VirtualTime();
  const late = [];
  const pacer = new InputPacer((m) => late.push(m), time);
  pacer.moveTo(move(0.1));
  pacer.moveTo(move(0.2));
  pacer.stop();
  time.run(5000);
  same([late.length, time.timers.size], [1, 0], 'pacing: stop');
}

function wire() {
  const packet = (bytes) => new Uint8Array(bytes).buffer;
  const seq258 = [0, 0, 0, 0, 0, 0, 1, 2];
  const video = parseVideoPacket(packet([...seq258, 1, 0, 0, 0, 2, 0x65, 0x80]));
  same(video && [video.seq, video.key, [...video.data]], [258, true, [0, 0, 0, 2, 0x65, 0x80]], 'video packet');
  const max = [0, 0x1f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
  same(parseVideoPacket(packet([...max, 0, 0, 0, 0, 2, 0x41, 0x80]))?.seq, Number.MAX_SAFE_INTEGER, 'largest sequence');
  for (const [name, bytes] of [['flag 2', [...seq258, 2, 1]], ['sequence 0', [0, 0, 0, 0, 0, 0, 0, 0, 1, 1]],
    ['2^53', [0, 0x20, 0, 0, 0, 0, 0, 0, 1, 1]], ['no access unit', [...seq258, 1]]]) {
    same(parseVideoPacket(packet(bytes)), null, `video packet refused: ${name}`);
  }
  const image = parseImagePacket(packet([...seq258, 0xff, 0xd8, 0xff, 0xd9]));
  same(image && [image.seq, image.data.length], [258, 4], 'image packet');
  same(parseImagePacket(packet([...seq258, 0xff, 0xd8, 0xff, 0x00])), null, 'image packet without the JPEG end');

  // Frame headers: baseline and progressive, after other segments and fill bytes; none before the scan.
  const sof = (marker, width, height) => [0xff, marker, 0, 11, 8, height >> 8, height & 255, width >> 8, width & 255, 1, 1, 0x11, 0];
  const app0 = [0xff, 0xe0, 0, 4, 0x4a, 0x46];
  for (const [name, bytes, expected] of [
    ['baseline', [0xff, 0xd8, ...sof(0xc0, 1280, 800), 0xff, 0xd9], { width: 1280, height: 800 }],
    ['progressive after APP0 and fill bytes', [0xff, 0xd8, ...app0, 0xff, 0xff, ...sof(0xc2, 60000, 60000)],
      { width: 60000, height: 60000 }],
    ['restart marker, then the header', [0xff, 0xd8, 0xff, 0xd0, ...sof(0xc1, 4, 3)], { width: 4, height: 3 }],
    ['a Huffman table is no frame header', [0xff, 0xd8, 0xff, 0xc4, 0, 2, ...sof(0xc0, 8, 8)], { width: 8, height: 8 }],
    ['scan before any header', [0xff, 0xd8, ...app0, 0xff, 0xda, 0, 2, ...sof(0xc0, 8, 8)], null],
    ['cut inside the header', [0xff, 0xd8, ...sof(0xc0, 8, 8).slice(0, 8)], null],
    ['no marker', [0xff, 0xd8, 1, 2, 3, 0xff, 0xd9], null],
    ['segment length 0', [0xff, 0xd8, 0xff, 0xe0, 0, 0, ...sof(0xc0, 8, 8)], null],
  ]) {
    same(jpegSize(new Uint8Array(bytes)), expected, `JPEG size: ${name}`);
  }
  for (const [width, height, drawable] of [[4096, 4096, true], [1, 1, true], [4097, 1, false], [1, 4097, false],
    [0, 30, false], [60000, 60000, false], [40.5, 30, false]]) {
    same(drawableSize(width, height), drawable, `drawable ${width}x${height}`);
  }

  const config = { codec: 'avc1.42C01F', width: 1280, height: 800, description: btoa('\x01\x42\xc0\x1f\xff\xe1\x00') };
  same(readVideoConfig(config)?.description.length, 7, 'video config');
  for (const [name, change] of [['codec', { codec: 'vp8' }], ['width', { width: 0 }], ['height', { height: 1.5 }],
    ['description', { description: '%%%' }]]) {
    same(readVideoConfig({ ...config, ...change }), null, `video config refused: ${name}`);
  }

  same(readChallenge({ salt: '3c'.repeat(16), iterations: 600000 })?.iterations, 600000, 'challenge');
  for (const [name, message] of [['few iterations', { salt: '3c'.repeat(16), iterations: 1000 }],
    ['fractional iterations', { salt: '3c'.repeat(16), iterations: 600000.5 }],
    ['uppercase salt', { salt: '3C'.repeat(16), iterations: 600000 }], ['no salt', { iterations: 600000 }]]) {
    same(readChallenge(message), null, `challenge refused: ${name}`);
  }

  for (const [input, expected] of [['4175583573', '4175583573'], [' 417 558-3573 ', '4175583573'],
    ['0175583573', null], ['417558357', null], ['41755835731', null], ['41755835a3', null], [null, null]]) {
    same(normaliseDeviceId(input), expected, `device ID ${JSON.stringify(input)}`);
  }
  same(Object.keys(connectMessage({ deviceId: '4175583573', nonce: 'ab', quality: 'smooth', video: false })),
    ['type', 'deviceId', 'nonce', 'streamQuality', 'frameAck', 'videoCodecs'], 'connect members');
  same(refusalText({ code: 'rate-limited', retryAfter: 600 }), '密码错误次数过多，请 10 分钟后再试。', 'lockout in minutes');
}

// A WebSocket stand-in: records what the page sends, and lets a case play the relay.
class FakeSocket {
  constructor() {
    this.sent = [];
    this.readyState = 0;
    this.closedWith = null;
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close(code) {
    this.closedWith = code;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen();
  }
  message(data) {
    this.onmessage({ data: typeof data === 'string' ? data : data });
  }
  drop() {
    this.readyState = 3;
    this.onclose({ code: 1006 });
  }
}

async function sessions() {
  const challenge = { type: 'challenge', salt: '3c'.repeat(16), iterations: 600000 };
  const allow = { type: 'consent', allow: true, control: true };
  const refuse = { type: 'consent', allow: false, control: false };
  const video = { type: 'accepted', control: true, frameAck: true, streamQuality: 'hd', videoCodec: 'h264-avcc', videoWindow: 6 };
  const config = { type: 'video-config', codec: 'avc1.42C01F', width: 64, height: 48, description: btoa('\x01\x42\xc0\x1f\xff\xe1\x00') };
  const frame = new Uint8Array([0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 2, 0x65, 0x80]).buffer;

  // Each case: what the relay does (messages, 'drop', 'disconnect' for the person's button),
  // then the state and text the page ends in.
  const cases = [
    ['unattended video', [challenge, allow, video, config, { type: 'stream-stats', rttMs: 42 }, frame,
      { type: 'a-later-type', x: 1 }], State.connected, TEXTS.connectedControl],
    ['view only', [challenge, allow, { ...video, control: false }], State.connected, TEXTS.connectedView],
    ['owner asked', [challenge, { type: 'awaiting-consent' }], State.awaitingConsent, TEXTS.awaitingConsent],
    ['owner refuses', [challenge, { type: 'awaiting-consent' }, refuse], State.error, TEXTS.refusedByOwner],
    ['wrong password', [challenge, refuse], State.error, TEXTS.wrongPassword],
    ['owner ends', [challenge, allow, video, refuse], State.ended, TEXTS.endedByOwner],
    ['no such device', [{ type: 'error', code: 'device-unavailable' }], State.error,
      refusalText({ code: 'device-unavailable' })],
    ['busy', [{ type: 'error', code: 'busy' }], State.error, refusalText({ code: 'busy' })],
    ['locked out', [{ type: 'error', code: 'rate-limited', retryAfter: 60 }], State.error, '密码错误次数过多，请 60 秒后再试。'],
    ['protocol', [challenge, { type: 'error', code: 'protocol' }], State.error, refusalText({ code: 'protocol' })],
    ['host fails', [challenge, allow, video, { type: 'error', code: 'ended' }], State.error,
      refusalText({ code: 'ended' }, true)],
    ['host leaves', [challenge, allow, video, { type: 'error', code: 'device-unavailable' }], State.reconnecting,
      reconnectingText(1)],
    ['weak challenge', [{ ...challenge, iterations: 1000 }], State.error, TEXTS.badChallenge],
    ['relay unreachable', ['drop'], State.error, TEXTS.unreachable],
    ['connection lost', [challenge, allow, video, 'drop'], State.reconnecting, reconnectingText(1)],
    ['lost before the picture', [challenge, allow, 'drop'], State.error, TEXTS.lost],
    ['video without asking', [challenge, allow, video], State.error, TEXTS.badStream, { video: false }],
    ['person disconnects', [challenge, allow, video, 'disconnect'], State.ended, TEXTS.disconnected],
    ['stray messages', ['not json', '[1]', { type: 'offer', offer: 'x' }, challenge], State.connecting, TEXTS.proving],
  ];
  for (const [name, script, state, text, extra = {}] of cases) {
    const socket = new FakeSocket();
    const player = { configured: [], packets: 0, stopped: false };
    const proved = [];
    const hostStats = [];
    const time = new VirtualTime();
    const session = new Session({
      now: time.now,
      setTimer: time.setTimer,
      clearTimer: time.clearTimer,
      url: 'ws://relay/browser/v2/controller',
      deviceId: '4175583573',
      password: 'pw',
      quality: 'hd',
      video: true,
      createSocket: () => socket,
      nonce: () => 'ab'.repeat(32),
      signingKey: async (password, salt, iterations) => {
        proved.push([password, toHex(salt), iterations]);
        return { salt: toHex(salt), iterations };
      },
      sign: async (key, nonce) => {
        proved.push(nonce);
        return 'cd'.repeat(32);
      },
      onStats: (received) => hostStats.push(received),
      createPlayer: ({ ack }) => Object.assign(player, {
        configure: (c) => player.configured.push(c.codec),
        packet: () => {
          player.packets += 1;
          ack(1);
        },
        stop: () => {
          player.stopped = true;
        },
      }),
      ...extra,
    });
    session.start();
    socket.open();
    for (const step of script) {
      if (step === 'drop') socket.drop();
      else if (step === 'disconnect') session.disconnect();
      else socket.message(typeof step === 'string' || step instanceof ArrayBuffer ? step : JSON.stringify(step));
      await new Promise((resolve) => setTimeout(resolve, 0));  // the proof resolves
    }
    same([session.state, session.text], [state, text], `session ${name}`);
    const finished = state === State.error || state === State.ended;
    truth(!finished || socket.closedWith === 1000 || socket.readyState === 3, `session ${name}: closed at the end`);
    truth(!finished || session.signing === null, `session ${name}: the key is dropped at the end`);
    truth(!finished || !player.configure || player.stopped, `session ${name}: the player stopped`);
    const [connect, ...rest] = socket.sent;
    same(connect, { type: 'connect', deviceId: '4175583573', nonce: 'ab'.repeat(32), streamQuality: 'hd', frameAck: true,
      videoCodecs: [extra.video === false ? null : 'h264-avcc'].filter(Boolean) }, `session ${name}: connect`);
    if (name === 'unattended video') {
      same(proved, [['pw', '3c'.repeat(16), 600000], 'ab'.repeat(32)], 'session: the proof\'s inputs');
      same(hostStats, [{ rttMs: 42, captureToSendMs: null }], 'session: the host\'s figures, unknown types ignored');
      same(rest, [{ type: 'authenticate', proof: 'cd'.repeat(32) }, { type: 'frame-ack', seq: 1 }],
        'session: authenticate, then a frame-ack');
      same([player.configured, player.packets], [['avc1.42C01F'], 1], 'session: config and packet to the player');
      truth(session.input !== null, 'session: input with control');
    }
    if (name === 'view only') same(session.input, null, 'session: no input when view only');
    if (name === 'weak challenge') same([proved.length, rest.length], [0, 0], 'session: a weak challenge is not answered');
  }
}

// A session against a relay that each test case plays, one FakeSocket per WebSocket the page opens,
// on virtual time.
class Reconnection {
  constructor() {
    this.time = new VirtualTime();
    this.sockets = [];
    this.opened = [];  // when each socket was made, in ms
    this.derived = 0;  // keys made from the password
    this.signed = [];  // nonces signed
    this.players = [];
    let nonces = 0;
    this.session = new Session({
      url: 'ws://relay/browser/v2/controller',
      deviceId: '4175583573',
      password: 'pw',
      quality: 'hd',
      video: true,
      now: this.time.now,
      setTimer: this.time.setTimer,
      clearTimer: this.time.clearTimer,
      createSocket: () => {
        const socket = new FakeSocket();
        this.sockets.push(socket);
        this.opened.push(this.time.t);
        return socket;
      },
      nonce: () => String(++nonces).padStart(64, '0'),
      signingKey: async (password, salt, iterations) => {
        this.derived += 1;
        return { salt: toHex(salt), iterations, password };
      },
      sign: async (key, nonce) => {
        this.signed.push([key.password, nonce]);
        return 'cd'.repeat(32);
      },
      createPlayer: () => {
        const player = { stopped: false, configure() {}, packet() {}, stop: () => { player.stopped = true; } };
        this.players.push(player);
        return player;
      },
    });
  }
  get socket() {
    return this.sockets[this.sockets.length - 1];
  }
  // Runs virtual time to the next timer and fires it.
  next() {
    this.time.run(Math.min(...[...this.time.timers.values()].map((timer) => timer.at)));
  }
  // The relay's side of the newest socket: opens it, then plays `steps` ('drop', or messages).
  async play(steps) {
    const socket = this.socket;
    if (socket.readyState === 0) socket.open();
    for (const step of steps) {
      if (step === 'drop') socket.drop();
      else socket.message(JSON.stringify(step));
      for (let i = 0; i < 3; ++i) await new Promise((resolve) => setTimeout(resolve, 0));
    }
  }
  async connect() {
    this.session.start();
    await this.play(RELAY.signIn);
  }
}

const RELAY = (() => {
  const challenge = { type: 'challenge', salt: '3c'.repeat(16), iterations: 600000 };
  const accepted = { type: 'accepted', control: true, frameAck: true, streamQuality: 'hd', videoCodec: 'h264-avcc',
    videoWindow: 6 };
  return {
    challenge,
    signIn: [challenge, { type: 'consent', allow: true, control: true }, accepted],
    refuse: { type: 'consent', allow: false, control: false },
    error: (code) => ({ type: 'error', code }),
  };
})();

async function reconnection() {
  // A drop while the picture is up: attempts after 1, 2, 4 s; the third comes back, signed with the
  // kept key, and the picture runs again. Input goes to the new connection only.
  {
    const r = new Reconnection();
    await r.connect();
    const first = r.socket;
    await r.play(['drop']);
    same([r.session.state, r.session.text, r.players[0].stopped, r.session.input], [State.reconnecting,
      reconnectingText(1), true, null], 'reconnect: the drop is shown, the player and input stopped');
    r.time.run(999);
    same(r.sockets.length, 1, 'reconnect: nothing before the first delay');
    r.time.run(1000);
    await r.play([RELAY.error('busy')]);  // the relay has not seen the old connection go yet
    same(r.session.text, reconnectingText(2), 'reconnect: busy is tried again');
    r.time.run(3000);
    await r.play(['drop']);
    r.time.run(6999);
    same(r.sockets.length, 3, 'reconnect: the third attempt waits 4 s');
    r.time.run(7000);
    await r.play([RELAY.challenge]);
    same(r.session.state, State.reconnecting, 'reconnect: the attempt is shown until the picture is back');
    await r.play(RELAY.signIn.slice(1));
    same([r.session.state, r.session.text], [State.connected, TEXTS.connectedControl], 'reconnect: connected again');
    same(r.opened, [0, 1000, 3000, 7000], 'reconnect: attempts after 1, 2 and 4 s');
    same(r.derived, 1, 'reconnect: the password is stretched once');
    same(r.signed, [['pw', '1'.padStart(64, '0')], ['pw', '4'.padStart(64, '0')]],
      'reconnect: the kept key signs the new connection\'s own nonce');
    same(r.socket.sent.slice(0, 2).map((m) => m.type), ['connect', 'authenticate'], 'reconnect: signs in again');
    truth(first.closedWith === null && r.sockets[1].closedWith === 1000, 'reconnect: a refused attempt is closed');
    r.session.input.push({ type: 'input', kind: 'key', key: 'KeyA', modifiers: [] });
    same([first.sent.length, r.socket.sent.length], [2, 3], 'reconnect: input goes to the new connection');
    // A later drop starts counting again.
    await r.play(['drop']);
    same(r.session.text, reconnectingText(1), 'reconnect: a second drop starts from the first delay');
  }

  // Attempts that find no host go on for two minutes at most: 1, 2, 4, 8, then every 15 s.
  {
    const r = new Reconnection();
    await r.connect();
    r.time.t = 50000;
    await r.play([RELAY.error('device-unavailable')]);  // the host's connection went away
    while (r.session.state === State.reconnecting) {
      r.next();
      await r.play([RELAY.error('device-unavailable')]);
    }
    same(r.opened.map((t) => (t - 50000) / 1000), [-50, 1, 3, 7, 15, 30, 45, 60, 75, 90, 105, 120],
      'give up: the attempts\' times in seconds after the drop');
    same([r.session.state, r.session.text, r.session.signing], [State.error, TEXTS.reconnectFailed, null],
      'give up: after two minutes, the key dropped');
  }

  // A WebSocket that does not open in 10 s is a failed attempt.
  {
    const r = new Reconnection();
    await r.connect();
    await r.play(['drop']);
    r.time.run(1000 + 9999);
    same(r.sockets.length, 2, 'hanging attempt: waited for');
    r.time.run(11000);
    same([r.sockets[1].closedWith, r.session.text], [1000, reconnectingText(2)], 'hanging attempt: given up');
    r.time.run(13000);
    same(r.sockets.length, 3, 'hanging attempt: the next one 2 s later');
  }

  // A host that reports its figures keeps the connection audibly alive: 8 s of silence after any
  // message is a connection that died without a close. An old host that never reports is never
  // suspected of it.
  {
    const stats = { type: 'stream-stats', rttMs: 40 };
    const r = new Reconnection();
    await r.connect();
    await r.play([stats]);
    r.time.run(r.time.t + 6000);
    await r.play([stats]);
    r.time.run(r.time.t + 7999);
    same([r.session.state, r.sockets.length], [State.connected, 1], 'silence: each message restarts the wait');
    const first = r.socket;
    r.time.run(r.time.t + 1);
    same([r.session.state, r.session.text, first.closedWith], [State.reconnecting, reconnectingText(1), 1000],
      'silence: 8 s without a word is a lost connection, closed and tried again');
    const old = new Reconnection();
    await old.connect();
    old.time.run(old.time.t + 200000);
    same([old.session.state, old.sockets.length], [State.connected, 1], 'silence: a host without figures is not timed');
  }

  // What an attempt hears that ends the attempts, and the ends that are never retried.
  const otherSalt = { ...RELAY.challenge, salt: '4d'.repeat(16) };
  const cases = [
    ['password set again', ['drop', 'wait', otherSalt], State.error, TEXTS.passwordChanged],
    ['kept key refused', ['drop', 'wait', RELAY.challenge, RELAY.refuse], State.error, TEXTS.passwordChanged],
    ['owner refuses', ['drop', 'wait', RELAY.challenge, { type: 'awaiting-consent' }, RELAY.refuse], State.error,
      TEXTS.refusedByOwner],
    ['owner asked again', ['drop', 'wait', RELAY.challenge, { type: 'awaiting-consent' }], State.awaitingConsent,
      TEXTS.awaitingConsent],
    ['locked out', ['drop', 'wait', RELAY.error('rate-limited')], State.error, refusalText({ code: 'rate-limited' })],
    ['person cancels', ['drop', 'disconnect'], State.ended, TEXTS.disconnected],
    ['person disconnects', ['disconnect'], State.ended, TEXTS.disconnected],
    ['owner ends', [RELAY.refuse, 'drop'], State.ended, TEXTS.endedByOwner],
    ['host ends', [RELAY.error('ended'), 'drop'], State.error, refusalText({ code: 'ended' }, true)],
  ];
  for (const [name, steps, state, text] of cases) {
    const r = new Reconnection();
    await r.connect();
    for (const step of steps) {
      if (step === 'wait') r.time.run(r.time.t + 1000);
      else if (step === 'disconnect') r.session.disconnect();
      else await r.play([step]);
    }
    const sockets = r.sockets.length;
    r.time.run(r.time.t + 200000);
    same([r.session.state, r.session.text], [state, text], `reconnect ${name}`);
    same(r.sockets.length, sockets, `reconnect ${name}: no attempt after it`);
    truth((state !== State.error && state !== State.ended) || r.session.signing === null,
      `reconnect ${name}: key dropped`);
  }
  const r = new Reconnection();
  await r.connect();
  await r.play(['drop']);
  r.time.run(1000);
  await r.play([otherSalt]);
  same(r.socket.sent.map((m) => m.type), ['connect'], 'reconnect: a challenge of another password is not answered');
}

function overlay() {
  const sample = { fps: 12, mbps: 0.8456, latency: 14.4, frames: 99 };
  const cases = [
    ['all known', sample, { rttMs: 40, captureToSendMs: 5 }, true, 'hd',
      'H.264 · 12/15 帧/秒 · 0.85/1.50 Mbit/s · 往返 40 ms · 包到画面 14 ms · 采集到显示约 39 ms（估算）'],
    ['no figures from the host', sample, null, false, 'smooth',
      'JPEG · 12/20 帧/秒 · 0.85/0.60 Mbit/s · 往返 — · 包到画面 14 ms · 采集到显示约 —（估算）'],
    ['no capture time', sample, { rttMs: 40, captureToSendMs: null }, true, 'hd',
      'H.264 · 12/15 帧/秒 · 0.85/1.50 Mbit/s · 往返 40 ms · 包到画面 14 ms · 采集到显示约 34 ms（估算）'],
    ['no pictures', { fps: 0, mbps: 0, latency: null, frames: 99 }, { rttMs: 40, captureToSendMs: 5 }, true, 'hd',
      'H.264 · 0/15 帧/秒 · 0.00/1.50 Mbit/s · 往返 40 ms · 包到画面 — · 采集到显示约 —（估算）'],
  ];
  for (const [name, s, host, video, quality, expected] of cases) {
    same(overlayText(s, host, { video, quality }), expected, `overlay: ${name}`);
  }
  for (const [message, expected] of [
    [{ rttMs: 40.5, captureToSendMs: 3 }, { rttMs: 40.5, captureToSendMs: 3 }],
    [{ rttMs: 40 }, { rttMs: 40, captureToSendMs: null }],
    [{ rttMs: -1, captureToSendMs: '3' }, null],
    [{ rttMs: 1e9, captureToSendMs: 2 }, { rttMs: null, captureToSendMs: 2 }],
    [{}, null],
  ]) {
    same(readStreamStats(message), expected, `stream-stats ${JSON.stringify(message)}`);
  }
}

async function pictures() {
  const source = document.createElement('canvas');
  source.width = 40;
  source.height = 30;
  const context = source.getContext('2d');
  context.fillStyle = 'rgb(200, 40, 40)';
  context.fillRect(0, 0, 40, 30);
  const jpeg = new Uint8Array(await (await new Promise((resolve) => source.toBlob(resolve, 'image/jpeg', 0.9))).arrayBuffer());
  const packet = (seq, body) => {
    const bytes = new Uint8Array(8 + body.length);
    new DataView(bytes.buffer).setBigUint64(0, BigInt(seq));
    bytes.set(body, 8);
    return bytes.buffer;
  };
  const canvas = document.createElement('canvas');
  const acks = [];
  const failed = [];
  const stats = new StreamStats();
  const player = new PicturePlayer({ canvas, ack: (s) => acks.push(s), fail: (r) => failed.push(r), stats });
  player.packet(packet(1, jpeg), performance.now());
  player.packet(packet(2, new Uint8Array([0xff, 0xd8, 1, 2, 3, 0xff, 0xd9])), performance.now());  // damaged
  player.packet(packet(3, jpeg), performance.now());
  await player.chain;
  same(acks, [1, 2, 3], 'pictures: every picture acknowledged in order, a damaged one too');
  same([canvas.width, canvas.height, stats.frames, failed], [40, 30, 2, []], 'pictures: drawn at their size');
  const pixel = canvas.getContext('2d').getImageData(20, 15, 1, 1).data;
  truth(Math.abs(pixel[0] - 200) < 12 && Math.abs(pixel[1] - 40) < 12, `pictures: the colour (${[...pixel]})`);
  player.packet(new Uint8Array([1, 2, 3]).buffer, performance.now());
  same(failed, ['stream'], 'pictures: a packet that is no picture ends the stream');

  // The same small file declaring 60000 x 60000: refused before it is decoded, nothing drawn.
  const huge = jpeg.slice();
  const at = huge.findIndex((byte, i) => byte === 0xff && huge[i + 1] === 0xc0);
  truth(at > 0, 'pictures: the encoder wrote a baseline frame header');
  huge.set([0xea, 0x60, 0xea, 0x60], at + 5);
  const decodes = [];
  const scope = { createImageBitmap: (blob) => (decodes.push(blob.size), createImageBitmap(blob)) };
  const guarded = { acks: [], failed: [] };
  const target = document.createElement('canvas');
  const refusing = new PicturePlayer({ canvas: target, ack: (s) => guarded.acks.push(s), fail: (r) => guarded.failed.push(r),
    stats: new StreamStats(), scope });
  refusing.packet(packet(1, jpeg), performance.now());
  refusing.packet(packet(2, huge), performance.now());
  refusing.packet(packet(3, jpeg), performance.now());
  await refusing.chain;
  same([guarded.acks, guarded.failed, decodes.length], [[1], ['stream'], 1], 'pictures: a declared 60000x60000 ends the stream');
  same([target.width, target.height], [40, 30], 'pictures: the canvas keeps the last picture drawn');
}

// Decoded H.264 frames: drawn when they have the size of the "video-config", refused otherwise.
// A player's surroundings with a decoder that decodes nothing: `decoder()` is the last one made,
// whose output the test calls with frames of its own; `extra` is added to the scope.
function fakeDecoding(extra = {}) {
  let made = null;
  const scope = {
    ...extra,
    VideoDecoder: class {
      constructor({ output }) {
        this.output = output;
        this.state = 'unconfigured';
        made = this;
      }
      configure() {
        this.state = 'configured';
      }
      close() {
        this.state = 'closed';
      }
    },
  };
  return { scope, decoder: () => made };
}

async function videoFrames() {
  const frameOf = (width, height, timestamp) => {
    const source = document.createElement('canvas');
    source.width = width;
    source.height = height;
    source.getContext('2d').fillRect(0, 0, width, height);
    return new VideoFrame(source, { timestamp });
  };
  const { scope, decoder } = fakeDecoding();
  const canvas = document.createElement('canvas');
  const acks = [];
  const failed = [];
  const player = new VideoPlayer({ canvas, ack: (s) => acks.push(s), fail: (r) => failed.push(r), stats: new StreamStats(), scope });
  player.configure({ codec: 'avc1.42C01F', width: 64, height: 48, description: new Uint8Array(7) });
  const announced = frameOf(64, 48, 1);
  decoder().output(announced);
  same([acks, failed, canvas.width, canvas.height], [[1], [], 64, 48], 'video: a frame of the announced size is drawn');
  for (const [width, height] of [[96, 48], [64, 50]]) {
    const other = new VideoPlayer({ canvas: document.createElement('canvas'), ack: (s) => acks.push(s),
      fail: (r) => failed.push(r), stats: new StreamStats(), scope });
    other.configure({ codec: 'avc1.42C01F', width: 64, height: 48, description: new Uint8Array(7) });
    const frame = frameOf(width, height, 2);
    decoder().output(frame);
    same([other.canvas.width, other.canvas.height], [300, 150], `video: a ${width}x${height} frame is not drawn`);
    truth(frame.format === null, `video: the ${width}x${height} frame is closed`);
  }
  same([acks, failed], [[1], ['stream', 'stream']], 'video: a frame of another size ends the stream, unacknowledged');
  truth(announced.format === null, 'video: a drawn frame is closed');
}

// The two ways from a decoded frame to the canvas: each tried in turn, then the faster one; frames
// drawn either way are acknowledged in decoding order, and the canvas shows the last one.
async function drawPaths() {
  const trial = (canPutPixels, image, pixels) => {
    const path = new DrawPath(canPutPixels);
    const ways = [];
    for (let i = 0; i < 12; ++i) {
      const way = path.next();
      ways.push(way);
      path.took(way, way === 'image' ? image[i % image.length] : pixels[i % pixels.length]);
    }
    return ways.join(' ');
  };
  const firstImageThenPixels = 'image image image image image pixels pixels pixels pixels pixels';
  for (const [canPutPixels, image, pixels, expected, label] of [
    [true, [30, 28, 1, 35, 31], [3, 40, 2, 4, 3], `${firstImageThenPixels} pixels pixels`, 'pixels faster'],
    [true, [2, 3, 2, 50, 2], [9, 8, 1, 9, 9], `${firstImageThenPixels} image image`, 'drawImage faster'],
    [false, [30], [3], Array(12).fill('image').join(' '), 'no copyTo'],
  ]) {
    same(trial(canPutPixels, image, pixels), expected, `draw paths: ${label}`);
  }
  const refused = new DrawPath(true);
  refused.refuse();
  same([refused.next(), refused.next()], ['image', 'image'], 'draw paths: after copyTo failed, drawImage');

  const { scope, decoder } = fakeDecoding({ VideoFrame, ImageData });
  const canvas = document.createElement('canvas');
  const acks = [];
  const failed = [];
  const player = new VideoPlayer({ canvas, ack: (s) => acks.push(s), fail: (r) => failed.push(r), stats: new StreamStats(), scope });
  player.configure({ codec: 'avc1.42C01F', width: 32, height: 24, description: new Uint8Array(7) });
  const frames = [];
  for (let seq = 1; seq <= 14; ++seq) {
    const source = document.createElement('canvas');
    source.width = 32;
    source.height = 24;
    const context = source.getContext('2d');
    context.fillStyle = `rgb(${seq * 16}, 40, ${255 - seq * 16})`;
    context.fillRect(0, 0, 32, 24);
    frames.push(new VideoFrame(source, { timestamp: seq }));
  }
  // Faster than they are drawn: the later ones wait for the one being drawn.
  for (const frame of frames) decoder().output(frame);
  const deadline = performance.now() + 5000;
  while (acks.length < frames.length && failed.length === 0 && performance.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  same([acks, failed], [frames.map((f) => f.timestamp), []], 'video: frames acknowledged in order, either way drawn');
  truth(frames.every((frame) => frame.format === null), 'video: every frame closed');
  const pixel = Array.from(canvas.getContext('2d').getImageData(16, 12, 1, 1).data);
  truth(Math.abs(pixel[0] - 224) <= 2 && Math.abs(pixel[1] - 40) <= 2 && Math.abs(pixel[2] - 31) <= 2,
    `video: the canvas shows the last frame (${pixel})`);
}

function statistics() {
  const stats = new StreamStats();
  for (let i = 0; i < 30; ++i) {
    stats.packet(12500, i * 50);
    stats.picture(20 + (i % 2) * 10, i * 50 + 20);
  }
  same(stats.sample(1470), { fps: 20, mbps: 2, latency: 25, frames: 30 }, 'statistics over the last second');
  same(stats.sample(5000), { fps: 0, mbps: 0, latency: null, frames: 30 }, 'statistics after a pause');
}

window.runChecks = async (answers, hostKeyNames, wireHeader) => {
  await group('proofs', () => proofs(answers));
  await group('key table', () => keyTable(hostKeyNames));
  await group('shared with the host', () => sharedWithHost(wireHeader));
  await group('keyboard', keyboard);
  await group('text', texts);
  await group('pointer', pointers);
  await group('pacing', pacing);
  await group('wire', wire);
  await group('sessions', sessions);
  await group('reconnection', reconnection);
  await group('overlay', overlay);
  await group('pictures', pictures);
  await group('video frames', videoFrames);
  await group('draw paths', drawPaths);
  await group('statistics', statistics);
  return failures;
};
window.checksLoaded = true;
