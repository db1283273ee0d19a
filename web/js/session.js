// One pairing with a host through the relay: one WebSocket from connect to close. It answers the
// host's challenge with a proof, follows consent, hands the stream to a player, sends
// acknowledgements and paced input, and reports every change of state with the text to show.
import { InputPacer } from './input.js';
import { TEXTS, TYPES, authenticateMessage, connectMessage, frameAckMessage, readChallenge, readVideoConfig,
  refusalText } from './protocol.js';

// The states the page shows; <body data-state> carries them.
export const State = Object.freeze({
  idle: 'idle',
  connecting: 'connecting',
  awaitingConsent: 'awaiting-consent',
  connected: 'connected',
  ended: 'ended',
  error: 'error',
});

export class Session {
  // options: url, deviceId, password, quality, video (ask for H.264), and the pieces from
  // outside: createSocket(url), nonce(), prove(password, salt, iterations, nonce) → hex,
  // createPlayer({video, ack, fail}) → {configure, packet, stop}, onChange(state, text, session),
  // now() and the pacer's timers.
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
  }

  start() {
    const o = this.options;
    this.nonce = o.nonce();
    this.set(State.connecting, TEXTS.opening);
    const socket = o.createSocket(o.url);
    this.socket = socket;
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      if (this.finished) return;
      this.sendJSON(connectMessage({ deviceId: o.deviceId, nonce: this.nonce, quality: o.quality, video: o.video }));
      this.set(State.connecting, TEXTS.offered);
    };
    socket.onmessage = (event) => this.receive(event.data);
    socket.onclose = () => this.closed();
    socket.onerror = () => {};  // a close follows
  }

  // The person ends the pairing.
  disconnect() {
    this.finish(State.ended, TEXTS.disconnected);
  }

  // Paced input, or null while the host does not take any.
  get input() {
    return this.pacer;
  }

  receive(data) {
    if (this.finished) return;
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
      case TYPES.error:
        this.finish(State.error, refusalText(message, this.accepted));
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
    this.set(State.connecting, TEXTS.proving);
    let proof;
    try {
      proof = await this.options.prove(this.options.password, challenge.salt, challenge.iterations, this.nonce);
    } catch {
      this.finish(State.error, TEXTS.noCrypto);
      return;
    }
    this.options.password = null;
    if (this.finished) return;
    this.sendJSON(authenticateMessage(proof));
  }

  consent(message) {
    if (message.allow === true) {
      if (!this.accepted) this.set(State.connecting, TEXTS.allowed);
      return;
    }
    let text = TEXTS.wrongPassword;
    if (this.accepted) text = TEXTS.endedByOwner;
    else if (this.askedOwner) text = TEXTS.refusedByOwner;
    this.finish(this.accepted ? State.ended : State.error, text);
  }

  accept(message) {
    if (this.accepted) return;
    this.accepted = true;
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

  closed() {
    if (this.finished) return;
    this.finish(State.error, this.challenged ? TEXTS.lost : TEXTS.unreachable);
  }

  finish(state, text) {
    if (this.finished) return;
    this.finished = true;
    this.options.password = null;
    if (this.pacer) this.pacer.stop();
    this.pacer = null;
    if (this.player) this.player.stop();
    const socket = this.socket;
    if (socket && socket.readyState <= 1) socket.close(1000);
    this.set(state, text);
  }

  sendJSON(message) {
    if (this.finished || !this.socket || this.socket.readyState !== 1) return;
    this.socket.send(JSON.stringify(message));
  }

  now() {
    return this.options.now ? this.options.now() : performance.now();
  }

  set(state, text) {
    this.state = state;
    this.text = text;
    if (this.options.onChange) this.options.onChange(state, text, this);
  }
}
