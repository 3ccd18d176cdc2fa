// Types of the quorvel package: the engine compiled to WebAssembly.

export type Mode = 'pulse' | 'phase';
export type Receiver = 'robust' | 'exact';
export type Kind = 'opening' | 'reply' | 'closing';
export type Samples = Int16Array | Float32Array | Float64Array;

/** A message heard. */
export interface Message {
  data: Uint8Array;
  /** The data as text, when it is valid UTF-8 without control characters. */
  text?: string;
  mode: Mode;
  kind: Kind;
  /** Seconds into the recording (decode) or of samples fed (Engine) when it was complete. */
  time?: number;
  /** Identifier of its first frame (1..2040). */
  frameId?: number;
}

export interface SoundInfo {
  mode: Mode;
  /** Always 44100. */
  rate: number;
  frameId: number;
}

export interface EncodeOptions {
  mode?: Mode;
  /** 0..2^32-1: the frame identifier comes from it, so the same message gives the same sound. */
  seed?: number;
  /** 1..100 frames in one sound. */
  repeat?: number;
  close?: boolean;
  /** -32768..65535 (16 bits on the air). */
  appId?: number;
  /** A phase-mode sound even when no phase-mode receiver can take its frame. */
  force?: boolean;
}

export interface DecodeOptions {
  /** Samples per second of the input, default 44100. */
  rate?: number;
  mode?: Mode | 'both';
  receiver?: Receiver;
  appId?: number;
}

export interface SendOptions {
  /** Ack mode (> 0): the frame sent again every ackMs ms until answered. */
  ackMs?: number;
  /** Retransmissions in ack mode, 0..100, default 3. */
  retries?: number;
  close?: boolean;
  /** 0..100: the frame played that many times within one sound (no ack). */
  repeat?: number;
}

export interface EngineCallbacks {
  onMessage?: (data: Uint8Array, info: Message) => void;
  /** A sound to play (44100 Hz); call soundPlayed() once it has been played. */
  onSound?: (samples: Int16Array, info: SoundInfo) => void;
  /** 1 "Exceeded retries (n)", 2 "Ask Timeout", 3 "Invalid appId". */
  onError?: (code: number, text: string) => void;
  /** An exception thrown by one of the callbacks above; without it, reported as uncaught. */
  onCallbackError?: (err: unknown, event: 'message' | 'sound' | 'error') => void;
}

/** An engine of qv.Engine: new qv.Engine(callbacks). */
export interface Engine {
  setMode(mode: Mode | 'both'): void;
  send(data: string | Uint8Array | ArrayBuffer, options?: SendOptions): void;
  /** Recorded samples, mono; Float32Array in -1..1. rate: default 44100. */
  feed(samples: Samples, rate?: number): void;
  soundPlayed(): void;
  setAppId(id: number): void;
  /** ms the engine waits for the peer's next frame of a conversation (default 5000). */
  setAnswerTimeout(ms: number): void;
  setReceiver(profile: Receiver): void;
  reset(): void;
  free(): void;
}

export interface Quorvel {
  readonly version: string;
  readonly RATE: 44100;
  readonly Engine: new (callbacks?: EngineCallbacks) => Engine;
  encode(data: string | Uint8Array | ArrayBuffer, options?: EncodeOptions): Int16Array;
  decode(samples: Samples, options?: DecodeOptions): Message[];
  convertRate(samples: Samples, fromRate: number, toRate: number): Float32Array;
  strerror(code: number): string;
}

export declare const RATE: 44100;
export declare function load(): Promise<Quorvel>;
