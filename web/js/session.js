// One pairing with a host through the relay. It answers the host's challenge with a proof,
// follows consent, hands the stream to a player, sends acknowledgements and paced input, and
// reports every change of state with the text to show. A pairing that was up and lost its
// WebSocket without a word from the other side (a network drop, a relay restart, the host's
// connection gone) is tried again on a new WebSocket for up to two minutes, signed with the key
// kept from the password: the person does not type it again.
import { InputPacer } from './input.js';
import { TEXTS, TYPES, authenticateMessage, connectMessage, frameAckMessage, readChallenge, readStreamStats,
  readVideoConfig, reconnectingText, refusalText } from './protocol.js';
import { answersChallenge } from './proof.js';

// The states the page shows; <body data-state> carries them.
export const State = Object.freeze({
  idle: 'idle',
  connecting: 'connecting',
  awaitingConsent: 'awaiting-consent',
  connected: 'connected',
  reconnecting: 'reconnecting',
  ended: 'ended',
  error: 'error',
});

// Seconds before each attempt to connect again, the last one repeated; the time after a drop in
// which attempts start; how long an attempt's WebSocket may take to open.
export const RECONNECT_DELAYS = Object.freeze([1, 2, 4, 8, 15]);
export const RECONNECT_WINDOW_MS = 120000;
export const OPEN_TIMEOUT_MS = 10000;
// A host that reports its stream's figures does so at least every 2 seconds: a connection silent
// for this long has died on the way, even if no close reached the page (a network that changed
// under it leaves the WebSocket open for minutes).
export const SILENCE_MS = 8000;

export class Session {
  // options: url, deviceId, password, quality, video (ask for H.264), and the pieces from
  // outside: createSocket(url), nonce(), signingKey(password, salt, iterations) → a key as
  // proof.js makes it, sign(key, nonce) → hex, createPlayer({video, ack, fail}) → {configure,
  // packet, stop}, onChange(state, text, session), onStats({rttMs, captureToSendMs}), now() and
  // the timers setTimer(fn, ms) / clearTimer(id) (also the pacer's).
  constructor(options) {
    this.options = options;
    this.state = State.idle;
    this.text = TEXTS.idle;
    this.socket = null;
    this.challenged = false;
    this.askedOwner = false;
    this.accepted = false;
    this.control = false;
    this.video = false;
    this.player = null;
    this.pacer = null;
    this.finished = false;
    this.signing = null;  // the key derived from the password, for this session's life only
    this.attempt = 0;  // attempts to connect again since the drop; 0 when none is under way
    this.droppedAt = null;
    this.timer = null;
    this.silence = null;  // while the host is known to keep the connection alive
  }

  start() {
    this.open();
  }

  // The person ends the pairing, or stops the attempts to connect again.
  disconnect() {
    this.finish(State.ended, TEXTS.disconnected);
  }

  // Paced input, or null while the host does not take any.
  get input() {
    return this.pacer;
  }

  get retrying() {
    return this.attempt > 0;
  }

  // A new WebSocket, for the first connection or another attempt.
  open() {
    const o = this.options;
    this.nonce = o.nonce();
    this.challenged = false;
    this.askedOwner = false;
    this.accepted = false;
    if (!this.retrying) this.set(State.connecting, TEXTS.opening);
    const socket = o.createSocket(o.url);
    this.socket = socket;
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      if (socket !== this.socket || this.finished) return;
      this.clearTimer();
      this.sendJSON(connectMessage({ deviceId: o.deviceId, nonce: this.nonce, quality: o.quality, video: o.video }));
      if (!this.retrying) this.set(State.connecting, TEXTS.offered);
    };
    socket.onmessage = (event) => {
      if (socket === this.socket) this.receive(event.data);
    };
    socket.onclose = () => {
      if (socket === this.socket) this.closed();
    };
    socket.onerror = () => {};  // a close follows
    // A WebSocket that never opens counts as a failed attempt (a network that drops packets
    // leaves it hanging for minutes).
    if (this.retrying) this.timer = this.setTimer(() => this.lose(), OPEN_TIMEOUT_MS);
  }

  receive(data) {
    if (this.finished) return;
    if (this.silence !== null) this.listen();
    if (typeof data !== 'string') {
      if (this.accepted && this.player) this.player.packet(data, this.now());
      return;
    }
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (message === null || typeof message !== 'object' || typeof message.type !== 'string') return;
    switch (message.type) {
      case TYPES.challenge:
        this.challenge(message);
        break;
      case TYPES.awaitingConsent:
        if (!this.accepted) {
          this.askedOwner = true;
          this.set(State.awaitingConsent, TEXTS.awaitingConsent);
        }
        break;
      case TYPES.consent:
        this.consent(message);
        break;
      case TYPES.accepted:
        this.accept(message);
        break;
      case TYPES.videoConfig:
        this.videoConfig(message);
        break;
      case TYPES.streamStats:
        this.streamStats(message);
        break;
      case TYPES.error:
        this.refused(message);
        break;
      default:
        break;
    }
  }

  async challenge(message) {
    if (this.challenged) return;
    this.challenged = true;
    const challenge = readChallenge(message);
    if (!challenge) {
      this.finish(State.error, TEXTS.badChallenge);
      return;
    }
    // Another salt or count means the host's password was set again: the kept key is useless.
    if (this.signing && !answersChallenge(this.signing, challenge.salt, challenge.iterations)) {
      this.finish(State.error, TEXTS.passwordChanged);
      return;
    }
    if (!this.retrying) this.set(State.connecting, TEXTS.proving);
    const { options } = this;
    const socket = this.socket;
    let proof;
    try {
      if (!this.signing) {
        const signing = await options.signingKey(options.password, challenge.salt, challenge.iterations);
        options.password = null;
        if (this.finished) return;
        this.signing = signing;
      }
      proof = await options.sign(this.signing, this.nonce);
    } catch {
      this.finish(State.error, TEXTS.noCrypto);
      return;
    }
    if (this.finished || socket !== this.socket) return;
    this.sendJSON(authenticateMessage(proof));
  }

  consent(message) {
    if (message.allow === true) {
      if (!this.accepted && !this.retrying) this.set(State.connecting, TEXTS.allowed);
      return;
    }
    let text = TEXTS.wrongPassword;
    if (this.accepted) text = TEXTS.endedByOwner;
    else if (this.askedOwner) text = TEXTS.refusedByOwner;
    // The key that signed in before is refused now: the password changed.
    else if (this.retrying) text = TEXTS.passwordChanged;
    this.finish(this.accepted ? State.ended : State.error, text);
  }

  accept(message) {
    if (this.accepted) return;
    this.accepted = true;
    this.attempt = 0;
    this.droppedAt = null;
    this.control = message.control === true;
    this.video = message.videoCodec === 'h264-avcc';
    if (this.video && !this.options.video) {
      this.finish(State.error, TEXTS.badStream);
      return;
    }
    this.player = this.options.createPlayer({
      video: this.video,
      ack: (seq) => this.sendJSON(frameAckMessage(seq)),
      fail: (reason) => this.finish(State.error, reason === 'decode' ? TEXTS.decodeFailed : TEXTS.badStream),
    });
    if (this.control) {
      const { now, setTimer, clearTimer } = this.options;
      this.pacer = new InputPacer((m) => this.sendJSON(m), { now, setTimer, clearTimer });
    }
    this.set(State.connected, this.control ? TEXTS.connectedControl : TEXTS.connectedView);
  }

  videoConfig(message) {
    if (!this.accepted || !this.video) return;
    const config = readVideoConfig(message);
    if (!config) {
      this.finish(State.error, TEXTS.badStream);
      return;
    }
    this.player.configure(config);
  }

  streamStats(message) {
    if (!this.accepted) return;
    if (this.silence === null) this.listen();
    if (!this.options.onStats) return;
    const stats = readStreamStats(message);
    if (stats) this.options.onStats(stats);
  }

  refused(message) {
    // The host's connection went away while the picture was up, or is not back yet, or the relay
    // still holds the pairing that dropped: a network may come back, so try again.
    const code = message.code;
    if ((this.accepted && code === 'device-unavailable') ||
        (this.retrying && (code === 'device-unavailable' || code === 'busy'))) {
      this.lose();
      return;
    }
    this.finish(State.error, refusalText(message, this.accepted));
  }

  closed() {
    if (this.finished) return;
    if (this.accepted || this.retrying) {
      this.lose();
      return;
    }
    this.finish(State.error, this.challenged ? TEXTS.lost : TEXTS.unreachable);
  }

  // The connection is gone without an end from either side: another attempt after the next
  // delay, unless the attempts' two minutes are over.
  lose() {
    if (this.finished) return;
    this.stopConnection();
    const now = this.now();
    if (this.droppedAt === null) this.droppedAt = now;
    const delay = 1000 * RECONNECT_DELAYS[Math.min(this.attempt, RECONNECT_DELAYS.length - 1)];
    if (now + delay > this.droppedAt + RECONNECT_WINDOW_MS) {
      this.finish(State.error, TEXTS.reconnectFailed);
      return;
    }
    this.attempt += 1;
    this.set(State.reconnecting, reconnectingText(this.attempt));
    this.timer = this.setTimer(() => {
      this.timer = null;
      if (!this.finished) this.open();
    }, delay);
  }

  // Waits for the next message from the host; silence for too long is a lost connection.
  listen() {
    this.stopListening();
    this.silence = this.setTimer(() => {
      this.silence = null;
      this.lose();
    }, SILENCE_MS);
  }

  stopListening() {
    if (this.silence === null) return;
    if (this.options.clearTimer) this.options.clearTimer(this.silence);
    else clearTimeout(this.silence);
    this.silence = null;
  }

  // Lets go of this connection's socket, player and pacer.
  stopConnection() {
    this.clearTimer();
    this.stopListening();
    if (this.pacer) this.pacer.stop();
    this.pacer = null;
    if (this.player) this.player.stop();
    this.player = null;
    this.accepted = false;
    const socket = this.socket;
    this.socket = null;
    if (socket && socket.readyState <= 1) socket.close(1000);
  }

  finish(state, text) {
    if (this.finished) return;
    this.finished = true;
    this.options.password = null;
    this.signing = null;
    this.stopConnection();
    this.set(state, text);
  }

  sendJSON(message) {
    if (this.finished || !this.socket || this.socket.readyState !== 1) return;
    this.socket.send(JSON.stringify(message));
  }

  now() {
    return this.options.now ? this.options.now() : performance.now();
  }

  setTimer(fn, ms) {
    return this.options.setTimer ? this.options.setTimer(fn, ms) : setTimeout(fn, ms);
  }

  clearTimer() {
    if (this.timer === null) return;
    if (this.options.clearTimer) this.options.clearTimer(this.timer);
    else clearTimeout(this.timer);
    this.timer = null;
  }

  set(state, text) {
    this.state = state;
    this.text = text;
    if (this.options.onChange) this.options.onChange(state, text, this);
  }
}
