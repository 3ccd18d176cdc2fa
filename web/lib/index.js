// The engine compiled to WebAssembly, for browsers and Node: encode a message to its sound, decode
// every message of a recording, or hold conversations with an Engine. The module is inside the
// package (dist/quorvel_wasm.js carries it), so nothing is fetched at run time.
import createModule from '../dist/quorvel_wasm.js';
import { bytesOf, checkBoolean, checkInteger, choice, samplesOf, textOf } from './args.js';

export const RATE = 44100;

const MODES = { pulse: 1, phase: 2, both: 3 };
const MODE_NAMES = { 1: 'pulse', 2: 'phase' };
const RECEIVERS = { robust: 1, exact: 2 };
// The kinds of message the link layer delivers, by the C interface's numbers.
const KINDS = { 1: 'opening', 2: 'reply', 3: 'closing' };
// App ids are 16 bits on the air: -32768..32767, or 0..65535 as the tool writes them.
const APP_ID_MIN = -32768;
const APP_ID_MAX = 65535;
const appIdValue = (id) => (id > 32767 ? id - 65536 : id);

let loading = null;

/** Instantiates the module once per realm; later calls return the same object. */
export function load() {
  if (!loading) {
    loading = createModule().then((m) => new Quorvel(m));
    loading.catch(() => { loading = null; });
  }
  return loading;
}

class Quorvel {
  constructor(m) {
    this.module = m;
    this.version = m.UTF8ToString(m._qvw_version());
    this.RATE = RATE;
    // Events raised by the module during one call, per receiver of events (an engine or a decode
    // run); they are handed to JavaScript after the call has returned, so that a callback may
    // call into its engine again.
    this.sinks = new Map();
    this.nextSink = 1;
    m.qvwEvent = (sink, event) => {
      const target = this.sinks.get(sink);
      if (!target) return;
      if (event.type === 'message') {
        event.message = messageOf(event.data, event.mode, event.kind, event.timeMs, event.levelDb,
          event.frameId);
      }
      target.push(event);
    };
    const quorvel = this;
    this.Engine = class Engine extends EngineBase {
      constructor(callbacks) {
        super(quorvel, callbacks);
      }
    };
    this.engineRegistry = new FinalizationRegistry((held) => quorvel.release(held));
  }

  /** The C interface's text for a status code. */
  strerror(code) {
    return this.module.UTF8ToString(this.module._qvw_strerror(code));
  }

  check(code, what) {
    if (code < 0) throw new Error(`${what}: ${this.strerror(code)} (${code})`);
    return code;
  }

  openSink() {
    const id = this.nextSink++;
    const events = [];
    this.sinks.set(id, events);
    return { id, events };
  }

  // Copies bytes into the module's memory for the duration of fn(pointer).
  withBytes(bytes, fn) {
    const m = this.module;
    const p = m._malloc(Math.max(1, bytes.length));
    if (!p) throw new Error('quorvel: out of memory');
    try {
      m.HEAPU8.set(bytes, p);
      return fn(p);
    } finally {
      m._free(p);
    }
  }

  /**
   * The sound of one message at 44100 Hz, sample for sample what the native transmitters make.
   * options: mode 'pulse' (default) or 'phase'; seed (0..2^32-1) of the frame identifier, so that
   * the same message gives the same sound; repeat (1..100) frames in one sound; close; appId;
   * force (a phase-mode sound no phase-mode receiver can take).
   */
  encode(data, options = {}) {
    const bytes = bytesOf(data, 'encode: data');
    const o = options ?? {};
    const mode = MODES[choice(o.mode ?? 'pulse', ['pulse', 'phase'], 'encode: mode')];
    const hasSeed = o.seed !== undefined && o.seed !== null;
    const seed = hasSeed ? checkInteger(o.seed, 0, 0xffffffff, 'encode: seed') : 0;
    const repeat = checkInteger(o.repeat ?? 1, 1, 100, 'encode: repeat');
    const close = checkBoolean(o.close ?? false, 'encode: close');
    const appId = checkInteger(o.appId ?? 0, APP_ID_MIN, APP_ID_MAX, 'encode: appId');
    const force = checkBoolean(o.force ?? false, 'encode: force');
    const m = this.module;
    return this.withBytes(bytes, (p) => {
      const out = m._malloc(12);
      if (!out) throw new Error('quorvel: out of memory');
      try {
        this.check(m._qvw_encode(p, bytes.length, mode, hasSeed ? 1 : 0, seed, repeat,
          close ? 1 : 0, appIdValue(appId), force ? 1 : 0, out, out + 4, out + 8), 'encode');
        const samples = m.HEAPU32[out >> 2];
        const count = m.HEAPU32[(out + 4) >> 2];
        const sound = new Int16Array(m.HEAP16.buffer, samples, count).slice();
        m._qvw_free(samples);
        return sound;
      } finally {
        m._free(out);
      }
    });
  }

  /**
   * Samples (Int16Array or Float32Array) from one rate to another with the engine's converter,
   * the tool's conversion; a Float32Array in -1..1, round(n * to / from) samples long.
   */
  convertRate(samples, fromRate, toRate) {
    const floats = samplesOf(samples, 'convertRate: samples');
    checkInteger(fromRate, 1, 768000, 'convertRate: fromRate');
    checkInteger(toRate, 1, 768000, 'convertRate: toRate');
    if (fromRate === toRate) return Float32Array.from(floats);
    const m = this.module;
    const r = m._qvw_rate_new(fromRate, toRate);
    if (!r) throw new RangeError(`convertRate: ${fromRate} Hz to ${toRate} Hz cannot be converted`);
    const p = m._malloc(Math.max(4, floats.length * 4) + 4);
    try {
      if (!p) throw new Error('quorvel: out of memory');
      m.HEAPF32.set(floats, p >> 2);
      const out = p + floats.length * 4;
      const n = m._qvw_rate_push(r, p, floats.length, 1, out);
      const at = m.HEAPU32[out >> 2];
      return new Float32Array(m.HEAPF32.buffer, at, n).slice();
    } finally {
      m._free(p);
      m._qvw_rate_free(r);
    }
  }

  /**
   * Every message of a recording: Int16Array or Float32Array (-1..1) samples, mono, at any rate
   * (converted to 44100 Hz as the tool converts files). options: rate (default 44100), mode
   * 'both' (default), 'pulse' or 'phase'; receiver 'robust' (default) or 'exact'; appId.
   */
  decode(samples, options = {}) {
    const o = options ?? {};
    const rate = checkInteger(o.rate ?? RATE, 1, 768000, 'decode: rate');
    const modeBits = MODES[choice(o.mode ?? 'both', ['pulse', 'phase', 'both'], 'decode: mode')];
    const receiver = RECEIVERS[choice(o.receiver ?? 'robust', ['robust', 'exact'], 'decode: receiver')];
    const appId = checkInteger(o.appId ?? 0, APP_ID_MIN, APP_ID_MAX, 'decode: appId');
    // 16-bit samples go in as they are, as the tool reads a 16-bit file.
    const ints = samples instanceof Int16Array ? samples : null;
    const input = ints ?? samplesOf(samples, 'decode: samples');
    const m = this.module;
    const sink = this.openSink();
    const p = m._malloc(Math.max(4, input.length * input.BYTES_PER_ELEMENT));
    if (!p) throw new Error('quorvel: out of memory');
    try {
      if (ints) m.HEAP16.set(ints, p >> 1);
      else m.HEAPF32.set(input, p >> 2);
      this.check((ints ? m._qvw_decode_int16 : m._qvw_decode_float)(sink.id, p, input.length, rate,
        modeBits, receiver, appIdValue(appId)), 'decode');
    } finally {
      m._free(p);
      this.sinks.delete(sink.id);
    }
    return sink.events.filter((e) => e.type === 'message').map((e) => e.message);
  }

  release(held) {
    this.sinks.delete(held.sink);
    if (held.engine) this.module._qvw_engine_free(held.engine);
    if (held.buffer) this.module._free(held.buffer);
    if (held.rate) this.module._qvw_rate_free(held.rate);
    held.engine = held.buffer = held.rate = 0;
  }
}

// The message as the callbacks and decode hand it over.
function messageOf(data, mode, kind, timeMs, levelDb, frameId) {
  const message = { data, mode: MODE_NAMES[mode] ?? 'pulse', kind: KINDS[kind] ?? 'reply' };
  const text = textOf(data);
  if (text !== undefined) message.text = text;
  if (timeMs >= 0) message.time = timeMs / 1000;
  if (Number.isFinite(levelDb)) message.level = levelDb;
  if (frameId >= 0) message.frameId = frameId;
  return message;
}

class EngineBase {
  constructor(quorvel, callbacks = {}) {
    const cb = callbacks ?? {};
    for (const name of ['onMessage', 'onSound', 'onError', 'onCallbackError']) {
      if (cb[name] !== undefined && typeof cb[name] !== 'function') {
        throw new TypeError(`Engine: ${name} must be a function`);
      }
    }
    this.qv = quorvel;
    this.callbacks = cb;
    const sink = quorvel.openSink();
    this.events = sink.events;
    const engine = quorvel.module._qvw_engine_new(sink.id);
    if (!engine) {
      quorvel.sinks.delete(sink.id);
      throw new Error('Engine: out of memory');
    }
    // What the module holds for this engine; freed by free() or, once the engine is unreachable,
    // by the registry.
    this.held = { sink: sink.id, engine, buffer: 0, capacity: 0, rate: 0, rateIn: 0 };
    quorvel.engineRegistry.register(this, this.held, this);
  }

  get ptr() {
    if (!this.held.engine) throw new Error('Engine: used after free()');
    return this.held.engine;
  }

  // Runs one call into the module, then hands over what it raised.
  run(what, fn) {
    const code = fn(this.ptr);
    this.dispatch();
    return this.qv.check(code, what);
  }

  dispatch() {
    while (this.events.length) {
      const e = this.events.shift();
      try {
        if (e.type === 'message') this.callbacks.onMessage?.(e.message.data, e.message);
        else if (e.type === 'sound') this.callbacks.onSound?.(e.samples, e.info);
        else if (e.type === 'error') this.callbacks.onError?.(e.code, e.text);
      } catch (err) {
        // A throwing callback must not stop the events after it: its error goes to
        // onCallbackError, else it is reported as an uncaught error (the page's console, Node's
        // uncaughtException), once, after this call.
        if (this.callbacks.onCallbackError) this.callbacks.onCallbackError(err, e.type);
        else if (typeof globalThis.reportError === 'function') globalThis.reportError(err);
        else queueMicrotask(() => { throw err; });
      }
    }
  }

  /** 'pulse', 'phase' or 'both'. */
  setMode(mode) {
    const bits = MODES[choice(mode, ['pulse', 'phase', 'both'], 'setMode: mode')];
    this.run('setMode', (e) => this.qv.module._qvw_set_mode(e, bits));
  }

  /**
   * Sends a message (string or bytes, up to 4094 bytes). options: ackMs (answer timeout of ack
   * mode; retransmitted up to retries times), retries (default 3), close, repeat (0..100: the frame
   * played that many times in one sound, without ack).
   */
  send(data, options = {}) {
    const bytes = bytesOf(data, 'send: data');
    const o = options ?? {};
    const ackMs = o.ackMs === undefined || o.ackMs === null ? 0 : checkInteger(o.ackMs, 0, 2000000000, 'send: ackMs');
    const retries = checkInteger(o.retries ?? 3, 0, 100, 'send: retries');
    const close = checkBoolean(o.close ?? false, 'send: close');
    const repeat = checkInteger(o.repeat ?? 0, 0, 100, 'send: repeat');
    const m = this.qv.module;
    this.qv.withBytes(bytes, (p) =>
      this.run('send', (e) => m._qvw_send(e, p, bytes.length, ackMs, retries, close ? 1 : 0, repeat)));
  }

  /**
   * Recorded samples: Int16Array, or Float32Array in -1..1; mono, at 44100 Hz unless rate says
   * otherwise (a converter then runs on from block to block; one rate per engine at a time).
   */
  feed(samples, rate = RATE) {
    const floats = samples instanceof Int16Array ? null : samplesOf(samples, 'feed: samples');
    checkInteger(rate, 1, 768000, 'feed: rate');
    const m = this.qv.module;
    const h = this.held;
    const e = this.ptr;
    if (rate === RATE && !floats) {
      this.reserve(samples.length * 2);
      m.HEAP16.set(samples, h.buffer >> 1);
      this.run('feed', () => m._qvw_feed(e, h.buffer, samples.length));
      return;
    }
    if (rate !== h.rateIn) {
      if (h.rate) m._qvw_rate_free(h.rate);
      h.rate = rate === RATE ? 0 : m._qvw_rate_new(rate, RATE);
      if (rate !== RATE && !h.rate) throw new Error('feed: out of memory');
      h.rateIn = rate;
    }
    const input = floats ?? samplesOf(samples, 'feed: samples');
    this.reserve(input.length * 4);
    m.HEAPF32.set(input, h.buffer >> 2);
    this.run('feed', () => m._qvw_feed_float(e, h.rate, h.buffer, input.length));
  }

  reserve(bytes) {
    const h = this.held;
    if (bytes <= h.capacity) return;
    const m = this.qv.module;
    const capacity = Math.max(bytes, 2 * h.capacity, 16384);
    const p = m._malloc(capacity);
    if (!p) throw new Error('feed: out of memory');
    if (h.buffer) m._free(h.buffer);
    h.buffer = p;
    h.capacity = capacity;
  }

  /** The last sound handed to onSound has finished playing. */
  soundPlayed() {
    this.run('soundPlayed', (e) => { this.qv.module._qvw_sound_played(e); return 0; });
  }

  /** Application id 0..65535; both sides must use the same. */
  setAppId(id) {
    const appId = checkInteger(id, APP_ID_MIN, APP_ID_MAX, 'setAppId: id');
    this.run('setAppId', (e) => this.qv.module._qvw_set_app_id(e, appIdValue(appId)));
  }

  /** How long (1..2000000000 ms) to wait for the peer's next frame of a conversation (default 5000). */
  setAnswerTimeout(ms) {
    const t = checkInteger(ms, 1, 2000000000, 'setAnswerTimeout: ms');
    this.run('setAnswerTimeout', (e) => this.qv.module._qvw_set_answer_timeout(e, t));
  }

  /** 'robust' (default) or 'exact'. */
  setReceiver(profile) {
    const p = RECEIVERS[choice(profile, ['robust', 'exact'], 'setReceiver: profile')];
    this.run('setReceiver', (e) => this.qv.module._qvw_set_receiver(e, p));
  }

  /** Ends the conversation: identifiers, timer and partial messages are cleared. */
  reset() {
    this.run('reset', (e) => this.qv.module._qvw_reset(e));
  }

  /** Frees what the module holds for this engine; further calls throw. */
  free() {
    if (!this.held.engine) return;
    this.qv.engineRegistry.unregister(this);
    this.qv.release(this.held);
  }
}
