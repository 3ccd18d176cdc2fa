// Browser helpers: the microphone into an engine through an AudioWorklet, and sounds played
// through WebAudio with the engine told when each one has really ended.

/**
 * What the microphone is asked for: the browser's echo cancellation, noise suppression and
 * automatic gain control all off, since each of them reshapes or removes these sounds.
 */
export const MICROPHONE_CONSTRAINTS = Object.freeze({
  audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 1 },
});

/** Why the microphone could not be opened: reason is 'unsupported', 'refused', 'absent' or 'busy'. */
export class MicrophoneError extends Error {
  constructor(reason, message, cause) {
    super(message, { cause });
    this.name = 'MicrophoneError';
    this.reason = reason;
  }
}

function microphoneError(err) {
  switch (err?.name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return new MicrophoneError('refused', 'The microphone was refused: allow this page to use it and press Listen again.', err);
    case 'NotFoundError':
    case 'OverconstrainedError':
      return new MicrophoneError('absent', 'No microphone was found: connect one and press Listen again.', err);
    case 'NotReadableError':
    case 'AbortError':
      return new MicrophoneError('busy', 'The microphone cannot be read (another program may hold it).', err);
    default:
      return new MicrophoneError('failed', `The microphone could not be opened: ${err?.message ?? err}`, err);
  }
}

/**
 * Opens the microphone and feeds every block to engine (at the context's rate, converted by the
 * engine). options: context (an AudioContext; a new one otherwise), blockSize (samples per block
 * posted by the worklet, default 2048), onBlock(samples, rate) for displays, onError(err) for a
 * failed feed or a microphone that went away. Returns { context, stream, source, stop() }.
 */
export async function listen(engine, options = {}) {
  const { blockSize = 2048, onBlock, onError } = options;
  if (!globalThis.navigator?.mediaDevices?.getUserMedia) {
    throw new MicrophoneError('unsupported',
      'This browser offers no microphone to this page (it needs https or localhost).');
  }
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia(MICROPHONE_CONSTRAINTS);
  } catch (err) {
    throw microphoneError(err);
  }
  const context = options.context ?? new AudioContext();
  try {
    if (context.state === 'suspended') await context.resume();
    await context.audioWorklet.addModule(new URL('./worklet.js', import.meta.url));
  } catch (err) {
    for (const t of stream.getTracks()) t.stop();
    throw new MicrophoneError('unsupported', `The audio worklet could not start: ${err?.message ?? err}`, err);
  }
  const source = context.createMediaStreamSource(stream);
  const node = new AudioWorkletNode(context, 'quorvel-capture', {
    numberOfInputs: 1, numberOfOutputs: 0, processorOptions: { blockSize },
  });
  node.port.onmessage = (e) => {
    try {
      engine?.feed(e.data, context.sampleRate);
      onBlock?.(e.data, context.sampleRate);
    } catch (err) {
      onError?.(err);
    }
  };
  source.connect(node);
  for (const track of stream.getAudioTracks()) {
    track.addEventListener('ended', () => onError?.(new MicrophoneError('absent', 'The microphone went away.')));
  }
  return {
    context, stream, source,
    stop() {
      node.port.postMessage('stop');
      node.port.onmessage = null;
      source.disconnect();
      for (const t of stream.getTracks()) t.stop();
    },
  };
}

/**
 * A player of the engine's sounds on context: play(samples) converts the 44100 Hz sound to the
 * context's rate with the engine's converter, plays it after any sound still playing and
 * resolves once it has left the loudspeaker (the source's end plus the output latency).
 */
export function player(qv, context) {
  let last = Promise.resolve();
  return function play(samples, rate = 44100) {
    const floats = qv.convertRate(samples, rate, context.sampleRate);
    const next = last.then(() => new Promise((resolve) => {
      const buffer = context.createBuffer(1, Math.max(1, floats.length), context.sampleRate);
      buffer.copyToChannel(floats, 0);
      const source = context.createBufferSource();
      source.buffer = buffer;
      source.connect(context.destination);
      source.onended = () => {
        source.disconnect();
        const latency = (context.outputLatency || context.baseLatency || 0) * 1000;
        setTimeout(resolve, latency);
      };
      source.start();
    }));
    last = next;
    return next;
  };
}
