// The person's keyboard, mouse and clipboard as the host's "input" messages, and the pacing that
// keeps them well under the 100 messages a second the host takes.
import { TYPES } from './protocol.js';

// The keys the host knows by their KeyboardEvent.code; everything else travels as text.
export const KEY_NAMES = Object.freeze([
  'Enter', 'Escape', 'Backspace', 'Tab', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Space', 'Delete',
  'Home', 'End', 'PageUp', 'PageDown',
  'KeyA', 'KeyB', 'KeyC', 'KeyD', 'KeyE', 'KeyF', 'KeyG', 'KeyH', 'KeyI', 'KeyJ', 'KeyK', 'KeyL', 'KeyM',
  'KeyN', 'KeyO', 'KeyP', 'KeyQ', 'KeyR', 'KeyS', 'KeyT', 'KeyU', 'KeyV', 'KeyW', 'KeyX', 'KeyY', 'KeyZ',
  'Digit0', 'Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5', 'Digit6', 'Digit7', 'Digit8', 'Digit9',
]);
const keyNames = new Set(KEY_NAMES);

// The most Unicode scalars the host takes in one "text" message.
export const TEXT_LIMIT = 256;
// A paste sends at most this many scalars; the rest is left out.
export const PASTE_LIMIT = 8192;

function input(kind, fields) {
  return { type: TYPES.input, kind, ...fields };
}

export function modifiersOf(event) {
  const names = [];
  if (event.shiftKey) names.push('shift');
  if (event.ctrlKey) names.push('control');
  if (event.altKey) names.push('alt');
  if (event.metaKey) names.push('meta');
  return names;
}

function altGraph(event) {
  return typeof event.getModifierState === 'function' && event.getModifierState('AltGraph');
}

// Whether a scalar can be typed: not a control character (line breaks and tabs aside).
function typeable(scalar) {
  const c = scalar.codePointAt(0);
  if (c === 0x0a || c === 0x09) return true;
  return !(c < 0x20 || (c >= 0x7f && c < 0xa0));
}

// What a keydown becomes: a "key" message for a key of the host's table, a "text" message for a
// printable character, or null when the page leaves the key to the browser or to the input
// method (composition, Ctrl/Cmd+V, which pastes, function keys, lone modifiers).
export function keyboardMessage(event) {
  if (event.isComposing || event.keyCode === 229 || event.key === 'Process') return null;
  const shortcut = event.ctrlKey || event.metaKey;
  if (shortcut && event.code === 'KeyV' && !event.altKey) return null;
  const graph = altGraph(event);
  if (keyNames.has(event.code) && !graph) {
    return input('key', { key: event.code, modifiers: modifiersOf(event) });
  }
  const scalars = [...(event.key ?? '')];
  if (scalars.length === 1 && typeable(scalars[0]) && (!shortcut || graph)) {
    return input('text', { text: event.key });
  }
  return null;
}

// Text as the host can type it: line breaks as "\n", lone surrogates as U+FFFD, control
// characters other than tab and line break left out.
export function cleanText(text) {
  const out = [];
  for (const scalar of String(text).replace(/\r\n?/g, '\n')) {
    const c = scalar.codePointAt(0);
    if (c >= 0xd800 && c <= 0xdfff) out.push('\ufffd');
    else if (typeable(scalar)) out.push(scalar);
  }
  return out.join('');
}

// "text" messages of at most TEXT_LIMIT scalars each, never splitting a surrogate pair.
export function textMessages(text, limit = Infinity) {
  const scalars = [...cleanText(text)].slice(0, limit);
  const messages = [];
  for (let i = 0; i < scalars.length; i += TEXT_LIMIT) {
    messages.push(input('text', { text: scalars.slice(i, i + TEXT_LIMIT).join('') }));
  }
  return messages;
}

// The rectangle a picture of videoWidth x videoHeight fills inside a box, keeping its aspect
// ratio (letterboxed, as CSS object-fit: contain draws it).
export function fitRect(boxWidth, boxHeight, videoWidth, videoHeight) {
  if (!(boxWidth > 0 && boxHeight > 0 && videoWidth > 0 && videoHeight > 0)) return null;
  const scale = Math.min(boxWidth / videoWidth, boxHeight / videoHeight);
  const width = videoWidth * scale;
  const height = videoHeight * scale;
  return { x: (boxWidth - width) / 2, y: (boxHeight - height) / 2, width, height };
}

// A pointer's client position over the canvas (its bounding rectangle `rect`) as fractions of the
// picture: {x, y, inside}, x and y clamped to 0…1; null before there is a picture.
export function pointerPosition(clientX, clientY, rect, videoWidth, videoHeight) {
  const fit = fitRect(rect.width, rect.height, videoWidth, videoHeight);
  if (!fit) return null;
  const fx = (clientX - rect.left - fit.x) / fit.width;
  const fy = (clientY - rect.top - fit.y) / fit.height;
  const inside = fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1;
  const clamp = (v) => Math.min(1, Math.max(0, v));
  return { x: clamp(fx), y: clamp(fy), inside };
}

// The host's button number for a pointer button: 0 (primary) or 2 (secondary); null otherwise.
export function hostButton(pointerButton) {
  return pointerButton === 0 || pointerButton === 2 ? pointerButton : null;
}

// Scroll lines of a wheel event, positive upwards as the host counts them. A notch of a mouse
// wheel is about one line; pixel deltas (touchpads) count 100 pixels a line.
export function wheelLines(deltaY, deltaMode) {
  if (!Number.isFinite(deltaY)) return 0;
  if (deltaMode === 1) return -deltaY / 3;
  if (deltaMode === 2) return -deltaY * 10;
  return -deltaY / 100;
}

export function pointerMessage(kind, position, button) {
  const fields = { x: position.x, y: position.y };
  if (button !== undefined) fields.button = button;
  return input(kind, fields);
}

// Paces everything the page sends as input. Discrete messages (buttons, keys, text) keep their
// order and are never dropped while the queue has room; pointer moves are coalesced to the
// latest one and scrolls summed, each sent at most every `moveInterval`/`scrollInterval` ms. In
// any second at most `perSecond` messages leave. Time and timers come from outside.
export class InputPacer {
  constructor(send, { now, setTimer, clearTimer, perSecond = 50, moveInterval = 50, scrollInterval = 50,
    queueLimit = 512 } = {}) {
    this.send = send;
    this.now = now ?? (() => performance.now());
    this.setTimer = setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = clearTimer ?? ((id) => clearTimeout(id));
    this.perSecond = perSecond;
    this.moveInterval = moveInterval;
    this.scrollInterval = scrollInterval;
    this.queueLimit = queueLimit;
    this.queue = [];
    this.sent = [];  // times of the messages of the last second, oldest first
    this.move = null;
    this.lines = 0;
    this.lastMove = -Infinity;
    this.lastScroll = -Infinity;
    this.timer = null;
    this.stopped = false;
  }

  // A discrete message; false when the queue is full and it was left out. A button message
  // carries its own position, so a pending move before it is dropped.
  push(message) {
    if (this.stopped || this.queue.length >= this.queueLimit) return false;
    if (message.kind === 'down' || message.kind === 'up' || message.kind === 'click') this.move = null;
    this.queue.push(message);
    this.pump();
    return true;
  }

  moveTo(message) {
    if (this.stopped) return;
    this.move = message;
    this.pump();
  }

  scroll(lines) {
    if (this.stopped || !Number.isFinite(lines)) return;
    this.lines = Math.max(-30, Math.min(30, this.lines + lines));
    this.pump();
  }

  stop() {
    this.stopped = true;
    this.queue = [];
    this.move = null;
    this.lines = 0;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }

  emit(message, t) {
    this.sent.push(t);
    this.send(message);
  }

  pump() {
    if (this.stopped) return;
    const t = this.now();
    while (this.sent.length > 0 && this.sent[0] <= t - 1000) this.sent.shift();
    const room = () => this.sent.length < this.perSecond;
    while (this.queue.length > 0 && room()) this.emit(this.queue.shift(), t);
    if (this.queue.length === 0) {
      const whole = Math.trunc(this.lines);
      if (whole !== 0 && t - this.lastScroll >= this.scrollInterval && room()) {
        const dy = Math.max(-10, Math.min(10, whole));
        this.lines -= dy;
        this.lastScroll = t;
        this.emit(input('scroll', { dy }), t);
      }
      if (this.move && t - this.lastMove >= this.moveInterval && room()) {
        const message = this.move;
        this.move = null;
        this.lastMove = t;
        this.emit(message, t);
      }
    }
    this.schedule(t);
  }

  schedule(t) {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    const freeAt = this.sent.length < this.perSecond ? t : this.sent[0] + 1000;
    let next = Infinity;
    if (this.queue.length > 0) {
      next = freeAt;
    } else {
      if (Math.trunc(this.lines) !== 0) next = Math.min(next, Math.max(freeAt, this.lastScroll + this.scrollInterval));
      if (this.move) next = Math.min(next, Math.max(freeAt, this.lastMove + this.moveInterval));
    }
    if (next === Infinity) return;
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.pump();
    }, Math.max(0, next - t));
  }
}
