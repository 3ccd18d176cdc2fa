// Types of quorvel/browser: the microphone through an AudioWorklet, sounds through WebAudio.
import type { Engine, Quorvel } from './index.js';

export declare const MICROPHONE_CONSTRAINTS: MediaStreamConstraints;

export declare class MicrophoneError extends Error {
  readonly reason: 'unsupported' | 'refused' | 'absent' | 'busy' | 'failed';
}

export interface ListenOptions {
  context?: AudioContext;
  blockSize?: number;
  onBlock?: (samples: Float32Array, rate: number) => void;
  onError?: (err: Error) => void;
}

export interface Microphone {
  context: AudioContext;
  stream: MediaStream;
  source: MediaStreamAudioSourceNode;
  stop(): void;
}

export declare function listen(engine: Pick<Engine, 'feed'> | null, options?: ListenOptions): Promise<Microphone>;
export declare function player(qv: Quorvel, context: BaseAudioContext & { outputLatency?: number; baseLatency?: number }):
  (samples: Int16Array | Float32Array, rate?: number) => Promise<void>;
