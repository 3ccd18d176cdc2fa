// The microphone's samples taken off the audio thread: an AudioWorklet processor that mixes its
// input to mono and posts blocks of blockSize samples (at the context's rate) to its port. The
// buffers are transferred, not copied.
class QuorvelCapture extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.size = options?.processorOptions?.blockSize ?? 2048;
    this.block = new Float32Array(this.size);
    this.fill = 0;
    this.running = true;
    this.port.onmessage = (e) => {
      if (e.data === 'stop') this.running = false;
    };
  }

  process(inputs) {
    const channels = inputs[0];
    if (channels && channels.length) {
      const n = channels[0].length;
      const scale = 1 / channels.length;
      for (let i = 0; i < n; i++) {
        let s = 0;
        for (let c = 0; c < channels.length; c++) s += channels[c][i];
        this.block[this.fill++] = s * scale;
        if (this.fill === this.size) {
          this.port.postMessage(this.block, [this.block.buffer]);
          this.block = new Float32Array(this.size);
          this.fill = 0;
        }
      }
    }
    return this.running;
  }
}

registerProcessor('quorvel-capture', QuorvelCapture);
