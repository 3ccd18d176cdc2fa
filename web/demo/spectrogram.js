// A scrolling spectrogram of the microphone (0 to 22 kHz, newest at the right, one column per
// 40 ms: 36 s across 900 pixels) with the frames heard and sent marked where they happened, and
// the recent level for messages that carry none.
const TOP_HZ = 22050;
const COLUMN_MS = 40;
const LEVEL_SECONDS = 3;

export class Spectrogram {
  constructor(canvas) {
    this.canvas = canvas;
    this.g = canvas.getContext('2d');
    this.analyser = null;
    this.levels = [];
    this.clear();
  }

  clear() {
    const { g, canvas } = this;
    g.fillStyle = '#0b0f1a';
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = '#56607a';
    g.font = '12px sans-serif';
    for (let khz = 0; khz * 1000 <= TOP_HZ; khz += 4) {
      const y = canvas.height - (khz * 1000 / TOP_HZ) * canvas.height;
      g.fillText(`${khz} kHz`, 4, Math.max(12, y - 2));
    }
  }

  start(context) {
    this.context = context;
    this.analyser = context.createAnalyser();
    this.analyser.fftSize = 2048;
    this.analyser.smoothingTimeConstant = 0;
    this.bins = new Float32Array(this.analyser.frequencyBinCount);
    this.wave = new Float32Array(this.analyser.fftSize);
    const step = () => {
      this.draw();
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }

  listenTo(source) {
    if (this.source) this.source.disconnect(this.analyser);
    this.source = source;
    if (source) source.connect(this.analyser);
  }

  draw() {
    if (!this.source) return;
    const now = performance.now();
    if (this.last !== undefined && now - this.last < COLUMN_MS) return;
    this.last = now;
    const { g, canvas, analyser } = this;
    const w = canvas.width;
    const h = canvas.height;
    g.drawImage(canvas, 1, 0, w - 1, h, 0, 0, w - 1, h);
    analyser.getFloatFrequencyData(this.bins);
    const hzPerBin = this.context.sampleRate / analyser.fftSize;
    for (let y = 0; y < h; y++) {
      const hz = ((h - 1 - y) / h) * TOP_HZ;
      const db = this.bins[Math.min(this.bins.length - 1, Math.round(hz / hzPerBin))];
      // -110 dB black to -20 dB white through blue and yellow.
      const t = Math.max(0, Math.min(1, (db + 110) / 90));
      g.fillStyle = `rgb(${Math.round(255 * Math.min(1, t * 1.6))},${Math.round(255 * t * t)},${Math.round(120 + 135 * t * (1 - t) * 2)})`;
      g.fillRect(w - 1, y, 1, 1);
    }
    analyser.getFloatTimeDomainData(this.wave);
    let sum = 0;
    for (const s of this.wave) sum += s * s;
    this.levels.push({ at: now, db: 10 * Math.log10(sum / this.wave.length + 1e-12) });
    while (this.levels.length && this.levels[0].at < now - LEVEL_SECONDS * 1000) this.levels.shift();
  }

  /** The loudest RMS level (dBFS) of the last few seconds: the message just heard, roughly. */
  recentLevel() {
    return this.levels.length ? Math.max(...this.levels.map((l) => l.db)) : NaN;
  }

  mark(label) {
    const { g, canvas } = this;
    const x = canvas.width - 1;
    g.fillStyle = '#ff4f6d';
    g.fillRect(x - 1, 0, 2, canvas.height);
    g.font = 'bold 12px sans-serif';
    const width = g.measureText(label).width;
    // Labels of marks close together go on rows of their own.
    this.row = ((this.row ?? -1) + 1) % 4;
    const y = 4 + this.row * 18;
    g.fillStyle = 'rgba(11,15,26,.75)';
    g.fillRect(x - width - 8, y, width + 6, 16);
    g.fillStyle = '#ffd24f';
    g.fillText(label, x - width - 5, y + 12);
  }
}
