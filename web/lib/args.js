// Checks of the arguments callers pass: every bad one throws an Error that names the argument,
// before anything reaches the module.

const encoder = new TextEncoder();
const strictDecoder = new TextDecoder('utf-8', { fatal: true });

/** A string (sent as UTF-8) or bytes (Uint8Array, ArrayBuffer, Buffer) as a Uint8Array. */
export function bytesOf(data, what) {
  if (typeof data === 'string') return encoder.encode(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  throw new TypeError(`${what} must be a string or a Uint8Array, not ${describe(data)}`);
}

/** The bytes as text when they are valid UTF-8 without control characters other than white space. */
export function textOf(bytes) {
  try {
    const text = strictDecoder.decode(bytes);
    // eslint-disable-next-line no-control-regex
    return /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(text) ? undefined : text;
  } catch {
    return undefined;
  }
}

/** Int16Array (full scale 32768) or Float32Array / Float64Array (full scale 1) as 32-bit floats. */
export function samplesOf(samples, what) {
  if (samples instanceof Float32Array) return samples;
  if (samples instanceof Float64Array) return Float32Array.from(samples);
  if (samples instanceof Int16Array) {
    const out = new Float32Array(samples.length);
    for (let i = 0; i < samples.length; i++) out[i] = samples[i] / 32768;
    return out;
  }
  throw new TypeError(`${what} must be an Int16Array or a Float32Array, not ${describe(samples)}`);
}

export function checkInteger(value, lo, hi, what) {
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    throw new TypeError(`${what} must be an integer, not ${describe(value)}`);
  }
  if (value < lo || value > hi) throw new RangeError(`${what} must be in ${lo}..${hi}, not ${value}`);
  return value;
}

export function checkBoolean(value, what) {
  if (typeof value !== 'boolean') throw new TypeError(`${what} must be true or false, not ${describe(value)}`);
  return value;
}

export function choice(value, allowed, what) {
  if (!allowed.includes(value)) {
    throw new RangeError(`${what} must be ${allowed.map((a) => `'${a}'`).join(', ')}, not ${describe(value)}`);
  }
  return value;
}

function describe(value) {
  if (value === null) return 'null';
  if (typeof value === 'string') return JSON.stringify(value.length > 20 ? `${value.slice(0, 20)}...` : value);
  if (typeof value === 'object') return value.constructor?.name ?? 'an object';
  return `${typeof value} ${String(value)}`;
}
