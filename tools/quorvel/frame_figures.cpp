// Frame figures by laying the transmitter's own sound over the recording. The reference and its
// Hilbert transform span every delay and carrier phase of the band-limited sound, so the energy
// of a chunk of recording in their span is what the sound explains there, whatever the fraction
// of a sample by which it is displaced; the rest is noise, echo and distortion.
#include "frame_figures.h"

#include <quorvel/quorvel.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel::cli {

namespace {

// Samples of a phase-mode sound before its first frame bit: silence, lead-in, preamble.
constexpr uint64_t kPhaseBitsStart = kPhaseSoundLead;
// Where each receiver publishes its verdict, counted from the first sample of the sound: pulse
// mode a little after the closing pulse, phase mode once the last bit and its margin have passed.
constexpr int64_t kPulseVerdictAfterClose = 2000;
constexpr int64_t kPhaseVerdictAfterBits = 700;
// How far from the predicted start the sound is looked for, in samples.
constexpr int64_t kSearch = 3000;
constexpr size_t kCoarseChunk = 4096;
constexpr size_t kCoarsePiece = 512;
// Short enough that a clock offset of a few hundred ppm moves the sound by little within one.
constexpr size_t kChunk = 256;
constexpr int64_t kFineSearch = 4;  // chunk to chunk, samples of drift allowed
constexpr double kFullScale = 32767.0;
// A bad frame whose opening part the reference explains at least this well (signal against
// noise, dB) carried a real frame's energy; below it the receiver started on noise. Noise alone
// is explained by chance: each 256-sample chunk is fitted with two functions (reference and
// Hilbert transform), 2/256 of its energy or -21 dB, and the search over drift lifts that to
// -20.5 .. -18.8 dB (75 false frames of the exact receivers in 120 s of white noise). Real
// phase-mode frames under white noise 9 dB above them read -12 to -11 dB.
constexpr double kDamagedSnrDb = -15.0;

constexpr int kHilbertHalf = 31;

std::vector<double> hilbert(const std::vector<double>& x) {
  // Odd-tap FIR Hilbert transformer, Hamming-windowed; flat over the modes' 11 to 20 kHz.
  static const std::vector<double> taps = [] {
    std::vector<double> h(2 * kHilbertHalf + 1, 0.0);
    for (int n = -kHilbertHalf; n <= kHilbertHalf; ++n) {
      if (n % 2 == 0) continue;
      const double w = 0.54 + 0.46 * std::cos(M_PI * n / (kHilbertHalf + 1));
      h[static_cast<size_t>(n + kHilbertHalf)] = 2.0 / (M_PI * n) * w;
    }
    return h;
  }();
  std::vector<double> y(x.size(), 0.0);
  for (size_t i = 0; i < x.size(); ++i) {
    double s = 0.0;
    for (int k = -kHilbertHalf; k <= kHilbertHalf; ++k) {
      const int64_t j = static_cast<int64_t>(i) - k;
      if (j >= 0 && j < static_cast<int64_t>(x.size()))
        s += taps[static_cast<size_t>(k + kHilbertHalf)] * x[static_cast<size_t>(j)];
    }
    y[i] = s;
  }
  return y;
}

double dbOf(double ratio) {
  return 10.0 * std::log10(ratio);
}

// One stretch of the reference against the recording.
struct Chunk {
  std::vector<double> r, h;  // reference and its Hilbert transform
  double rr = 0, hh = 0;
};

// The reference's stretch from..from+n, with that stretch of its Hilbert transform.
Chunk chunkOf(const std::vector<double>& ref, const std::vector<double>& hil, size_t from,
              size_t n) {
  Chunk c;
  c.r.assign(ref.begin() + static_cast<ptrdiff_t>(from),
             ref.begin() + static_cast<ptrdiff_t>(from + n));
  c.h.assign(hil.begin() + static_cast<ptrdiff_t>(from),
             hil.begin() + static_cast<ptrdiff_t>(from + n));
  for (size_t i = 0; i < n; ++i) {
    c.rr += c.r[i] * c.r[i];
    c.hh += c.h[i] * c.h[i];
  }
  return c;
}

struct Fit {
  double explained = 0;   // energy of the recording in the reference's span
  double total = 0;       // energy of the recording
  double xr = 0, xh = 0;  // its correlations with the reference and the Hilbert transform
};

Fit fitAt(const Chunk& c, const SampleHistory& x, int64_t at) {
  Fit f;
  if (at < 0) return f;
  double& xr = f.xr;
  double& xh = f.xh;
  for (size_t i = 0; i < c.r.size(); ++i) {
    const double v = x.at(static_cast<uint64_t>(at) + i);
    xr += v * c.r[i];
    xh += v * c.h[i];
    f.total += v * v;
  }
  if (c.rr > 0) f.explained += xr * xr / c.rr;
  if (c.hh > 0) f.explained += xh * xh / c.hh;
  f.explained = std::min(f.explained, f.total);
  return f;
}

// The recording between its samples, by a Lanczos kernel of 16 lobes a side (flat to well past
// the modes' 20 kHz).
constexpr int kLobes = 16;
double sampleAt(const SampleHistory& x, double t) {
  const int64_t base = static_cast<int64_t>(std::floor(t));
  const double d = t - static_cast<double>(base);
  if (d == 0.0) return base >= 0 ? x.at(static_cast<uint64_t>(base)) : 0.0;
  double s = 0;
  for (int k = -kLobes + 1; k <= kLobes; ++k) {
    const int64_t i = base + k;
    if (i < 0) continue;
    const double u = M_PI * (static_cast<double>(k) - d);
    s += x.at(static_cast<uint64_t>(i)) * std::sin(u) / u * std::sin(u / kLobes) / (u / kLobes);
  }
  return s;
}

// The fit with the chunk placed at a fraction of a sample.
Fit fitBetween(const Chunk& c, const SampleHistory& x, double at) {
  Fit f;
  for (size_t i = 0; i < c.r.size(); ++i) {
    const double v = sampleAt(x, at + static_cast<double>(i));
    f.xr += v * c.r[i];
    f.xh += v * c.h[i];
    f.total += v * v;
  }
  if (c.rr > 0) f.explained += f.xr * f.xr / c.rr;
  if (c.hh > 0) f.explained += f.xh * f.xh / c.hh;
  f.explained = std::min(f.explained, f.total);
  return f;
}

double share(const Fit& f) {
  return f.total > 0 ? f.explained / f.total : 0.0;
}

}  // namespace

void SampleHistory::append(const int16_t* samples, size_t count) {
  // In runs up to the ring's end; of a block longer than the ring its last samples stay.
  const size_t size = ring_.size();
  size_t at = static_cast<size_t>(end_ % size);
  for (size_t i = 0; i < count;) {
    const size_t run = std::min(count - i, size - at);
    std::copy(samples + i, samples + i + run, ring_.begin() + static_cast<ptrdiff_t>(at));
    i += run;
    at = at + run == size ? 0 : at + run;
  }
  end_ += count;
}

const char* className(FrameClass c) {
  switch (c) {
    case FrameClass::kGood:
      return "good";
    case FrameClass::kDamaged:
      return "damaged";
    case FrameClass::kNoise:
      return "noise";
  }
  return "noise";
}

FrameJob prepareFrame(int32_t mode, bool good, const uint8_t* frame, int32_t length,
                      int32_t lengthByte, uint64_t heard) {
  FrameJob job;
  job.mode = mode;
  job.good = good;
  job.heard = heard;
  int64_t verdictOffset = 0;
  if (mode == kModePulse && length > 0) {
    job.reference = frameSound(kModePulse, frame, length);
    verdictOffset =
        static_cast<int64_t>(job.reference.size()) - kPulseSoundTail + kPulseVerdictAfterClose;
    // Whatever bytes a damaged frame held, it began with the intro sound.
    job.trusted = good ? job.reference.size() : kPulseRecordedSoundLength;
  } else if (mode == kModePhase) {
    // A frame refused for its length byte still began like any frame of that length: lead-in,
    // preamble and the length byte itself.
    std::vector<uint8_t> bytes(frame, frame + std::max(length, 0));
    if (bytes.empty()) bytes.push_back(static_cast<uint8_t>(lengthByte));
    job.reference = frameSound(kModePhase, bytes.data(), static_cast<int32_t>(bytes.size()));
    const uint64_t bits = 8 * kPhaseBitSamples * bytes.size();
    verdictOffset = static_cast<int64_t>(kPhaseBitsStart + bits) + kPhaseVerdictAfterBits;
    job.trusted = good ? job.reference.size() : kPhaseBitsStart + 8 * kPhaseBitSamples;
  }
  const std::vector<int16_t>& r = job.reference;
  size_t a = 0, b = r.size();
  while (a < b && std::abs(r[a]) < 64) ++a;
  while (b > a && std::abs(r[b - 1]) < 64) --b;
  job.activeBegin = a;
  job.activeEnd = b;
  job.trusted = std::min<uint64_t>(job.trusted > a ? job.trusted - a : 0, b - a);
  job.predictedStart = static_cast<int64_t>(heard) - verdictOffset;
  job.needed = static_cast<uint64_t>(std::max<int64_t>(
      0, job.predictedStart + static_cast<int64_t>(job.activeBegin + job.trusted) + kSearch +
             static_cast<int64_t>(r.size() / 200)));
  return job;
}

FrameFigures analyseFrame(const FrameJob& job, const SampleHistory& x) {
  FrameFigures fig;
  const std::vector<double> ref(job.reference.begin(), job.reference.end());
  const std::vector<double> hil = hilbert(ref);
  const uint64_t span = job.trusted;
  const int64_t predicted = job.predictedStart + static_cast<int64_t>(job.activeBegin);
  fig.start = static_cast<uint64_t>(std::max<int64_t>(predicted, 0));
  fig.length = job.activeEnd - job.activeBegin;
  if (span == 0) return fig;

  // Coarse: the opening of the sound, anywhere near where the verdict says it began. Its pieces
  // are laid over the recording each on its own and their fits added, so that a clock offset,
  // which turns the carrier's phase along the way, cannot cancel them.
  const size_t coarse = static_cast<size_t>(std::min<uint64_t>(span, kCoarseChunk));
  std::vector<Chunk> pieces;
  for (size_t from = 0; from + kCoarsePiece <= coarse; from += kCoarsePiece)
    pieces.push_back(chunkOf(ref, hil, static_cast<size_t>(job.activeBegin) + from, kCoarsePiece));
  double best = -1;
  int64_t at = predicted;
  for (int64_t l = predicted - kSearch; l <= predicted + kSearch; ++l) {
    if (l < static_cast<int64_t>(x.begin())) continue;
    Fit f;
    for (size_t k = 0; k < pieces.size(); ++k) {
      const Fit p = fitAt(pieces[k], x, l + static_cast<int64_t>(k * kCoarsePiece));
      f.explained += p.explained;
      f.total += p.total;
    }
    if (share(f) > best) {
      best = share(f);
      at = l;
    }
  }
  fig.start = static_cast<uint64_t>(std::max<int64_t>(at, 0));

  // Fine: chunk by chunk, each placed where it fits best near where the one before says. A
  // phase-mode sound is one carrier: where its correlation peaks is vague, but the carrier's
  // phase in the reference's span tells the displacement to a small fraction of a sample.
  const bool carrier = job.mode == kModePhase;
  constexpr double kCarrierStep = 2 * M_PI * 13092.1875 / kSampleRate;  // radians per sample
  constexpr double kCarrierPeriod = 2 * M_PI / kCarrierStep;            // samples
  Fit sum;
  std::vector<double> pos, off, weight;
  int64_t drift = 0;
  double tracked = 0;  // carrier: displacement so far, in samples
  if (carrier) {
    // The carrier looks the same a whole period earlier or later; the phase turns of the first
    // stretch of bits tell which period is the sound's.
    double bestSum = -1;
    for (int n = -12; n <= 12; ++n) {
      double explained = 0;
      for (uint64_t from = 0; from + kChunk <= std::min<uint64_t>(span, 12 * kChunk);
           from += kChunk) {
        const Chunk c = chunkOf(ref, hil, static_cast<size_t>(job.activeBegin + from), kChunk);
        explained +=
            fitBetween(c, x,
                       static_cast<double>(at + static_cast<int64_t>(from)) + n * kCarrierPeriod)
                .explained;
      }
      if (explained > bestSum) {
        bestSum = explained;
        tracked = n * kCarrierPeriod;
      }
    }
  }
  for (uint64_t from = 0; from + kChunk <= span; from += kChunk) {
    const Chunk c = chunkOf(ref, hil, static_cast<size_t>(job.activeBegin + from), kChunk);
    if (c.rr < 1e4 * kChunk) continue;  // too quiet a stretch to place
    if (carrier) {
      const int64_t lag = std::llround(tracked);
      const Fit f = fitAt(c, x, at + static_cast<int64_t>(from) + lag);
      double frac = std::atan2(f.xh, f.xr) / kCarrierStep;
      // Of the carrier periods the phase cannot tell apart, the one nearest the track.
      frac +=
          kCarrierPeriod * std::round((tracked - static_cast<double>(lag) - frac) / kCarrierPeriod);
      tracked = static_cast<double>(lag) + frac;
      const Fit placed =
          fitBetween(c, x, static_cast<double>(at + static_cast<int64_t>(from)) + tracked);
      sum.explained += placed.explained;
      sum.total += placed.total;
      pos.push_back(static_cast<double>(from));
      off.push_back(tracked);
      weight.push_back(placed.explained);
      continue;
    }
    const int64_t expected = at + static_cast<int64_t>(from) + drift;
    Fit bestFit;
    double bestShare = -1, shares[2 * kFineSearch + 1];
    int64_t bestL = 0;
    for (int64_t d = -kFineSearch; d <= kFineSearch; ++d) {
      const Fit f = fitAt(c, x, expected + d);
      shares[d + kFineSearch] = f.explained;
      if (share(f) > bestShare) {
        bestShare = share(f);
        bestFit = f;
        bestL = d;
      }
    }
    // The explained energy is smooth in the delay: a parabola through the best three places it
    // to a fraction of a sample.
    double frac = 0;
    if (bestL > -kFineSearch && bestL < kFineSearch) {
      const double y0 = shares[bestL + kFineSearch - 1], y1 = shares[bestL + kFineSearch],
                   y2 = shares[bestL + kFineSearch + 1];
      const double den = y0 - 2 * y1 + y2;
      if (den < 0) frac = std::clamp(0.5 * (y0 - y2) / den, -0.5, 0.5);
    }
    const Fit placed = fitBetween(c, x, static_cast<double>(expected + bestL) + frac);
    sum.explained += placed.explained;
    sum.total += placed.total;
    drift += bestL;
    pos.push_back(static_cast<double>(from));
    off.push_back(static_cast<double>(drift) + frac);
    weight.push_back(bestFit.explained);
  }
  if (carrier) drift = std::llround(tracked);
  if (sum.total <= 0) return fig;
  fig.located = true;
  const double noise = sum.total - sum.explained;
  fig.snrDb = noise > 0 ? dbOf(sum.explained / noise) : INFINITY;

  // Level over the whole sound as it lies in the recording.
  const uint64_t stretched =
      static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(fig.length) + drift));
  double energy = 0;
  for (uint64_t i = 0; i < stretched; ++i) {
    const double v = x.at(fig.start + i);
    energy += v * v;
  }
  if (stretched > 0 && energy > 0)
    fig.levelDbfs = dbOf(energy / static_cast<double>(stretched) / (kFullScale * kFullScale));

  if (job.good) {
    fig.kind = FrameClass::kGood;
    fig.length = stretched;
    // Weighted least squares of displacement against position: its slope is the clock offset.
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < pos.size(); ++i) {
      sw += weight[i];
      sx += weight[i] * pos[i];
      sy += weight[i] * off[i];
      sxx += weight[i] * pos[i] * pos[i];
      sxy += weight[i] * pos[i] * off[i];
    }
    const double den = sw * sxx - sx * sx;
    if (pos.size() >= 3 && den > 0) {
      const double slope = (sw * sxy - sx * sy) / den;
      // Its standard error, from the scatter of the displacements about the line: the weights
      // are not inverse variances, so var = sigma^2 * sum(w^2 (x - mean)^2) / Sxx^2.
      const double mx = sx / sw, my = sy / sw;
      double sxxc = 0, sw2xx = 0, swrr = 0;
      for (size_t i = 0; i < pos.size(); ++i) {
        const double dx = pos[i] - mx, r = off[i] - my - slope * dx;
        sxxc += weight[i] * dx * dx;
        sw2xx += weight[i] * weight[i] * dx * dx;
        swrr += weight[i] * r * r;
      }
      const double n = static_cast<double>(pos.size());
      const double sigma2 = swrr / sw * n / (n - 2);
      fig.ppm = slope * 1e6;
      // Pulse mode's figure runs high by about 8 ppm on files without any offset (their sound
      // is placed to whole samples and a parabola), which the scatter does not show: it is
      // added to the error.
      const double floor = carrier ? 0.0 : kPulseClockBiasPpm;
      fig.ppmError = std::hypot(std::sqrt(sigma2 * sw2xx) / sxxc * 1e6, floor);
    }
  } else {
    fig.kind = fig.snrDb >= kDamagedSnrDb ? FrameClass::kDamaged : FrameClass::kNoise;
  }
  return fig;
}

bool clockReliable(const FrameFigures& f) {
  return std::isfinite(f.ppm) && std::isfinite(f.ppmError) && f.ppmError <= kReliablePpmError;
}

std::string clockText(const FrameFigures& f) {
  if (!clockReliable(f)) return "";
  // Adding 0.0 turns a rounded -0 into 0.
  const double ppm = std::round(f.ppm) + 0.0;
  char s[48];
  snprintf(s, sizeof s, "%+.0f \u00b1 %.0f", ppm, std::max(1.0, std::round(f.ppmError)));
  return s;
}

}  // namespace quorvel::cli
