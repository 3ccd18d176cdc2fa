// The loudspeaker-to-microphone channel: gain and echo in the air, delay, the clock offset by
// windowed-sinc interpolation, noise, and the microphone's converter.
#include "channel.h"

#include <algorithm>

namespace quorvel::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFullScale = 32767.0;
// Kernel values per unit of distance in the interpolator's table; linear interpolation between
// entries leaves an error near 1e-6 of full scale, far below the 16-bit step.
constexpr int kSincPhases = 1024;
// Kaiser window shape for 80 dB of stop-band attenuation: 0.1102 * (80 - 8.7).
constexpr double kKaiserBeta = 7.857;

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
  double sum = 1.0, term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 50 && term > 1e-17 * sum; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// Pink noise from white by six parallel one-pole sections and a short direct path (the 7-term
// filter widely used for audio test signals): within 0.05 dB of a 1/f slope from 10 Hz to 20 kHz.
constexpr double kPinkPole[6] = {0.99886, 0.99332, 0.96900, 0.86650, 0.55000, -0.7616};
constexpr double kPinkIn[6] = {0.0555179, 0.0750759, 0.1538520, 0.3104856, 0.5329522, -0.0168980};
constexpr double kPinkDirect = 0.5362;     // white sample, now
constexpr double kPinkDelayed = 0.115926;  // white sample, one step back

// RMS gain of the pink filter for unit white input, from its impulse response h: h[n] is the sum
// of c_i a_i^n over the sections, plus the direct terms at n = 0 and n = 1, so the energy sum has
// a closed form.
double pinkFilterRms() {
  double energy = 0.0, h0 = 0.0, h1 = 0.0;
  for (int i = 0; i < 6; ++i) {
    h0 += kPinkIn[i];
    h1 += kPinkIn[i] * kPinkPole[i];
    for (int j = 0; j < 6; ++j) {
      energy += kPinkIn[i] * kPinkIn[j] / (1.0 - kPinkPole[i] * kPinkPole[j]);
    }
  }
  energy += 2.0 * kPinkDirect * h0 + kPinkDirect * kPinkDirect;
  energy += 2.0 * kPinkDelayed * h1 + kPinkDelayed * kPinkDelayed;
  return std::sqrt(energy);
}

}  // namespace

double dbToAmplitude(double db) {
  return std::isinf(db) && db < 0 ? 0.0 : std::pow(10.0, db / 20.0);
}

double rms(const int16_t* samples, size_t count) {
  if (count == 0) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(count));
}

double rms(const double* samples, size_t count) {
  if (count == 0) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
  return std::sqrt(sum / static_cast<double>(count));
}

std::vector<EchoTap> roomReflections(const RoomConfig& room, uint64_t seed) {
  std::vector<EchoTap> taps;
  if (!(room.decayMs > 0.0)) return taps;
  std::mt19937_64 rng(seed ^ 0xA24BAED4963EE407ULL);
  const auto uniform = [&rng] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  constexpr double kSamplesPerMs = 44.1;
  const auto first = static_cast<uint32_t>(std::lround(kRoomFirstMs * kSamplesPerMs));
  const auto last = static_cast<uint32_t>(std::lround(kRoomLastMs * kSamplesPerMs));
  std::vector<double> amplitude;
  double energy = 0.0;
  while (taps.size() < static_cast<size_t>(kRoomReflections)) {
    const uint32_t d = first + static_cast<uint32_t>(uniform() * (last - first + 1));
    if (d > last || std::any_of(taps.begin(), taps.end(),
                                [d](const EchoTap& t) { return t.delaySamples == d; }))
      continue;
    const double a = std::exp(-static_cast<double>(d) / (room.decayMs * kSamplesPerMs)) *
                     (0.5 + 0.5 * uniform());
    taps.push_back({d, 0.0});
    amplitude.push_back(a);
    energy += a * a;
  }
  // Reflected energy = direct energy / 10^(drr / 10), the direct sound at amplitude 1.
  const double scale = std::sqrt(std::pow(10.0, -room.drrDb / 10.0) / energy);
  for (size_t i = 0; i < taps.size(); ++i) taps[i].gainDb = 20.0 * std::log10(amplitude[i] * scale);
  std::sort(taps.begin(), taps.end(),
            [](const EchoTap& a, const EchoTap& b) { return a.delaySamples < b.delaySamples; });
  return taps;
}

Channel::Channel(const ChannelConfig& config) : config_(config), rng_(config.seed) {
  gain_ = dbToAmplitude(config_.gainDb);
  reflections_ = config_.echoes;
  for (const EchoTap& t : roomReflections(config_.room, config_.seed)) reflections_.push_back(t);
  for (const EchoTap& t : reflections_) echoGains_.push_back(dbToAmplitude(t.gainDb));
  if (!std::isfinite(config_.snrDb)) noiseRms_ = kFullScale * dbToAmplitude(config_.noiseDbfs);
  pinkNorm_ = 1.0 / pinkFilterRms();
  step_ = 1.0 / (1.0 + config_.ppm * 1e-6);

  uint32_t longestEcho = 0;
  for (const EchoTap& t : reflections_) longestEcho = std::max(longestEcho, t.delaySamples);
  echoLine_.assign(static_cast<size_t>(longestEcho) + 1, 0.0);

  if (config_.ppm != 0.0) {
    sincTable_.resize(static_cast<size_t>(kSincHalfWidth) * kSincPhases + 2);
    for (size_t j = 0; j < sincTable_.size(); ++j) {
      const double u = static_cast<double>(j) / kSincPhases;
      if (u >= kSincHalfWidth) {
        sincTable_[j] = 0.0;
        continue;
      }
      const double sinc = j == 0 ? 1.0 : std::sin(kPi * u) / (kPi * u);
      const double r = u / kSincHalfWidth;
      sincTable_[j] = sinc * besselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / besselI0(kKaiserBeta);
    }
  }
  history_.assign(config_.delaySamples, 0.0);
  inputCount_ = config_.delaySamples;
}

bool Channel::admitSound(const int16_t* samples, size_t count) {
  ++soundsStarted_;
  const std::vector<uint32_t>& drops = config_.dropSounds;
  bool dropped = std::find(drops.begin(), drops.end(), soundsStarted_) != drops.end();
  if (config_.dropProbability > 0.0) {
    const double u = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
    dropped = dropped || u < config_.dropProbability;
  }
  if (!dropped && count > 0 && std::isfinite(config_.snrDb)) {
    noiseRms_ = rms(samples, count) * gain_ / dbToAmplitude(config_.snrDb);
  }
  return !dropped;
}

double Channel::nextGaussian() {
  if (haveSpare_) {
    haveSpare_ = false;
    return spare_;
  }
  // Polar method: a point drawn uniformly in the unit disc gives two independent normal values.
  double v1, v2, s;
  do {
    v1 = static_cast<double>(rng_() >> 11) * 0x1.0p-52 - 1.0;
    v2 = static_cast<double>(rng_() >> 11) * 0x1.0p-52 - 1.0;
    s = v1 * v1 + v2 * v2;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  spare_ = v2 * f;
  haveSpare_ = true;
  return v1 * f;
}

double Channel::nextNoise() {
  const double w = nextGaussian();
  if (config_.colour == NoiseColour::kWhite) return w;
  double pink = kPinkDirect * w + pink_[6];
  for (int i = 0; i < 6; ++i) {
    pink_[i] = kPinkPole[i] * pink_[i] + kPinkIn[i] * w;
    pink += pink_[i];
  }
  pink_[6] = kPinkDelayed * w;
  return pink * pinkNorm_;
}

double Channel::interpolate(double position) const {
  const double base = std::floor(position);
  const double frac = position - base;
  const int64_t i0 = static_cast<int64_t>(base);
  double y = 0.0;
  for (int k = -kSincHalfWidth + 1; k <= kSincHalfWidth; ++k) {
    const int64_t i = i0 + k;
    if (i < static_cast<int64_t>(historyStart_)) continue;  // before the first sample: silence
    const double x = history_[static_cast<size_t>(i - static_cast<int64_t>(historyStart_))];
    const double u = std::fabs(static_cast<double>(k) - frac) * kSincPhases;
    const size_t j = static_cast<size_t>(u);
    const double t = u - static_cast<double>(j);
    y += x * (sincTable_[j] + t * (sincTable_[j + 1] - sincTable_[j]));
  }
  return y;
}

void Channel::process(const int16_t* samples, size_t count, std::vector<double>& out) {
  const size_t line = echoLine_.size();
  for (size_t n = 0; n < count; ++n) {
    const double direct = gain_ * samples[n];
    echoLine_[echoPos_] = direct;
    double y = direct;
    for (size_t k = 0; k < echoGains_.size(); ++k) {
      const size_t back = reflections_[k].delaySamples;
      y += echoGains_[k] * echoLine_[(echoPos_ + line - back) % line];
    }
    echoPos_ = (echoPos_ + 1) % line;
    history_.push_back(y);
  }
  inputCount_ += count;

  if (sincTable_.empty()) {
    for (double y : history_) out.push_back(y + noiseRms_ * nextNoise());
    outputCount_ += history_.size();
    historyStart_ += history_.size();
    history_.clear();
    return;
  }
  // A microphone sample at input position t needs the input up to floor(t) + kSincHalfWidth.
  for (;;) {
    const double t = static_cast<double>(outputCount_) * step_;
    if (static_cast<uint64_t>(t) + kSincHalfWidth >= inputCount_) break;
    out.push_back(interpolate(t) + noiseRms_ * nextNoise());
    ++outputCount_;
  }
  // Keep only what the next microphone sample's window reaches back to.
  const uint64_t next = static_cast<uint64_t>(static_cast<double>(outputCount_) * step_);
  const uint64_t keepFrom = next >= kSincHalfWidth ? next - kSincHalfWidth : 0;
  if (keepFrom > historyStart_) {
    history_.erase(history_.begin(),
                   history_.begin() + static_cast<ptrdiff_t>(keepFrom - historyStart_));
    historyStart_ = keepFrom;
  }
}

int16_t Channel::digitise(double x) const {
  const double clip = std::clamp(config_.clipLevel, 0, 32767);
  return static_cast<int16_t>(std::clamp(std::round(x), -clip, clip));
}

void Channel::digitise(const std::vector<double>& in, std::vector<int16_t>& out) const {
  out.reserve(out.size() + in.size());
  for (double x : in) out.push_back(digitise(x));
}

std::vector<int16_t> Channel::run(const int16_t* samples, size_t count) {
  std::vector<double> air;
  process(samples, count, air);
  std::vector<int16_t> out;
  digitise(air, out);
  return out;
}

}  // namespace quorvel::sim
