// The controller page: the form, the picture and the person's input, wired to one Session at a time.
import { PASTE_LIMIT, hostButton, keyboardMessage, pointerMessage, pointerPosition, textMessages,
  wheelLines } from './input.js';
import { overlayText } from './overlay.js';
import { randomNonce, sign, signingKey } from './proof.js';
import { TEXTS, controllerUrl, normaliseDeviceId } from './protocol.js';
import { Session, State } from './session.js';
import { PicturePlayer, StreamStats, VideoPlayer, canDecodeVideo } from './video.js';

const $ = (id) => document.getElementById(id);
const form = $('connect-form');
const connectButton = $('connect');
const formError = $('form-error');
const status = $('status');
const stage = $('stage');
const canvas = $('screen');
const keys = $('keys');
const overlay = $('overlay');
const fullscreenButton = $('fullscreen');
const statsButton = $('stats-toggle');
const disconnectButton = $('disconnect');

const videoSupport = canDecodeVideo();
let session = null;
let stats = new StreamStats();
let hostStats = null;  // the latest "stream-stats" of the pairing
let starting = false;
const held = new Set();  // host buttons pressed through this page
let lastPosition = null;

function show(state, text) {
  document.body.dataset.state = state;
  status.textContent = text;
  const busy = state === State.connecting || state === State.awaitingConsent || state === State.reconnecting;
  const live = busy || state === State.connected;
  for (const element of form.elements) element.disabled = live;
  disconnectButton.disabled = !live;
  fullscreenButton.disabled = state !== State.connected;
  // While a dropped connection is tried again, the last picture stays in view.
  stage.hidden = state !== State.connected && state !== State.reconnecting;
  if (state === State.reconnecting) hostStats = null;
  if (state === State.connected) {
    form.elements.password.value = '';
    if (controlling()) keys.focus({ preventScroll: true });
  } else {
    held.clear();
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  }
  if (state === State.error || state === State.ended) connectButton.focus({ preventScroll: true });
}

function controlling() {
  return session !== null && session.state === State.connected && session.input !== null;
}

function pictureShown() {
  return stats.frames > 0;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (starting || (session && !session.finished)) return;
  const deviceId = normaliseDeviceId(form.elements.deviceId.value);
  const password = form.elements.password.value;
  const problem = !deviceId ? TEXTS.badDeviceId
    : !password ? TEXTS.noPassword
    : !globalThis.crypto?.subtle ? TEXTS.noCrypto : '';
  formError.textContent = problem;
  if (problem) return;
  starting = true;
  const video = await videoSupport;
  starting = false;
  stats = new StreamStats();
  hostStats = null;
  session = new Session({
    url: controllerUrl(location),
    deviceId,
    password,
    quality: form.elements.quality.value === 'smooth' ? 'smooth' : 'hd',
    video,
    createSocket: (url) => new WebSocket(url),
    nonce: () => randomNonce(),
    signingKey: (secret, salt, iterations) => signingKey(secret, salt, iterations),
    sign: (key, nonce) => sign(key, nonce),
    createPlayer: ({ video: h264, ack, fail }) => {
      const Player = h264 ? VideoPlayer : PicturePlayer;
      return new Player({ canvas, ack, fail, stats });
    },
    onChange: show,
    onStats: (received) => {
      hostStats = received;
    },
  });
  session.start();
});

disconnectButton.addEventListener('click', () => session?.disconnect());
window.addEventListener('pagehide', () => session?.disconnect());

// Pointer.

function position(event) {
  if (!pictureShown()) return null;
  return pointerPosition(event.clientX, event.clientY, canvas.getBoundingClientRect(), canvas.width, canvas.height);
}

function releaseAll() {
  if (!controlling() || !lastPosition) {
    held.clear();
    return;
  }
  for (const button of held) session.input.push(pointerMessage('up', lastPosition, button));
  held.clear();
}

canvas.addEventListener('pointerdown', (event) => {
  if (!controlling()) return;
  keys.focus({ preventScroll: true });
  const button = hostButton(event.button);
  const where = position(event);
  if (button === null || !where || !where.inside || held.has(button)) return;
  event.preventDefault();
  canvas.setPointerCapture(event.pointerId);
  held.add(button);
  lastPosition = where;
  session.input.push(pointerMessage('down', where, button));
});

canvas.addEventListener('pointerup', (event) => {
  if (!controlling()) return;
  const button = hostButton(event.button);
  if (button === null || !held.has(button)) return;
  event.preventDefault();
  held.delete(button);
  lastPosition = position(event) ?? lastPosition;
  session.input.push(pointerMessage('up', lastPosition, button));
});

canvas.addEventListener('pointermove', (event) => {
  if (!controlling()) return;
  const where = position(event);
  if (!where || (!where.inside && held.size === 0)) return;
  lastPosition = where;
  session.input.moveTo(pointerMessage('move', where));
});

canvas.addEventListener('pointercancel', releaseAll);
canvas.addEventListener('lostpointercapture', () => {
  if (held.size > 0) releaseAll();
});
canvas.addEventListener('contextmenu', (event) => event.preventDefault());
canvas.addEventListener('wheel', (event) => {
  if (!controlling()) return;
  event.preventDefault();
  session.input.scroll(wheelLines(event.deltaY, event.deltaMode));
}, { passive: false });

// Keyboard, input methods and the clipboard, through a hidden text area that holds the focus.

function sendText(text, limit) {
  for (const message of textMessages(text, limit)) {
    if (!session.input.push(message)) break;
  }
}

keys.addEventListener('keydown', (event) => {
  if (!controlling()) return;
  const message = keyboardMessage(event);
  if (!message) return;
  event.preventDefault();
  session.input.push(message);
});

keys.addEventListener('compositionend', (event) => {
  if (controlling() && event.data) sendText(event.data);
  keys.value = '';
});

keys.addEventListener('input', (event) => {
  if (event.isComposing || event.inputType === 'insertCompositionText') return;
  if (controlling() && event.inputType === 'insertText' && event.data) sendText(event.data);
  keys.value = '';
});

keys.addEventListener('paste', (event) => {
  event.preventDefault();
  if (!controlling()) return;
  const text = event.clipboardData?.getData('text/plain') ?? '';
  sendText(text, PASTE_LIMIT);
  if ([...text].length > PASTE_LIMIT) status.textContent = `${TEXTS.connectedControl}（粘贴内容过长，只发送了前 ${PASTE_LIMIT} 个字符）`;
});

// Full screen and the statistics overlay.

fullscreenButton.addEventListener('click', () => {
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  else stage.requestFullscreen().catch(() => {});
});

document.addEventListener('fullscreenchange', () => {
  const full = document.fullscreenElement === stage;
  fullscreenButton.textContent = full ? '退出全屏' : '全屏';
  // In full screen the page takes Escape and system shortcuts too (hold Escape to leave).
  if (full && navigator.keyboard?.lock) navigator.keyboard.lock().catch(() => {});
  if (!full && navigator.keyboard?.unlock) navigator.keyboard.unlock();
  if (controlling()) keys.focus({ preventScroll: true });
});

statsButton.addEventListener('click', () => {
  overlay.hidden = !overlay.hidden;
  statsButton.setAttribute('aria-pressed', String(!overlay.hidden));
});

setInterval(() => {
  const s = stats.sample(performance.now());
  overlay.dataset.frames = String(s.frames);
  if (overlay.hidden || stage.hidden) return;
  overlay.textContent = overlayText(s, hostStats, { video: session?.video === true, quality: session?.options.quality });
}, 500);

// A link such as /?device=1234567890 fills in the device ID.
const device = normaliseDeviceId(new URLSearchParams(location.search).get('device'));
if (device) {
  form.elements.deviceId.value = device;
  form.elements.password.focus();
} else {
  form.elements.deviceId.focus();
}
show(State.idle, TEXTS.idle);
