// The acoustic path from one phone's loudspeaker to the other phone's microphone, as a seeded
// stream processor: attenuation, room echo, propagation delay, the two phones' clock offset,
// background noise and the microphone's 16-bit converter. Plain C++, deterministic for a seed.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace quorvel::sim {

enum class NoiseColour { kWhite, kPink };

// One reflection: a copy of the sound delaySamples later, gainDb relative to the direct sound.
struct EchoTap {
  uint32_t delaySamples = 0;
  double gainDb = -6.0;
};

// A small room: besides the direct sound, kRoomReflections reflections arrive kRoomFirstMs to
// kRoomLastMs later (delays drawn uniformly, no two on the same sample), with amplitudes that fall
// by a factor e every decayMs, each scattered by a factor drawn from 0.5 to 1, and scaled together
// so that the direct sound's energy is drrDb above the reflections' total. decayMs 0: no room.
struct RoomConfig {
  double decayMs = 0.0;
  double drrDb = 0.0;
};
constexpr int kRoomReflections = 20;
constexpr double kRoomFirstMs = 2.0;
constexpr double kRoomLastMs = 40.0;

// The reflections of a room for a seed (their own generator, so a room leaves the noise and the
// losses drawn from the same seed as they are without it).
std::vector<EchoTap> roomReflections(const RoomConfig& room, uint64_t seed);

struct ChannelConfig {
  // Attenuation of the direct sound in dB (negative: quieter), like moving the phones apart.
  double gainDb = 0.0;
  std::vector<EchoTap> echoes;
  // Reflections drawn from the seed, in addition to the echoes.
  RoomConfig room;
  // Propagation delay in samples of the transmitting phone (44100 per second).
  uint32_t delaySamples = 0;
  // Clock offset of the receiving phone against the sending one, in parts per million. Positive:
  // the microphone takes samples slightly more often, so a tone of period P samples arrives with
  // period P * (1 + ppm / 1e6). Resampled with a windowed-sinc interpolator; 0 passes samples
  // through untouched.
  double ppm = 0.0;

  // Noise. snrDb sets the noise RMS to (RMS of the sound last admitted, after gainDb) /
  // 10^(snr/20): the ratio of the signal while it plays to the noise, over the whole band 0 to
  // 22050 Hz. The level stays until the next admitted sound sets it anew, so the silence between
  // sounds carries the same noise; before the first sound there is none. noiseDbfs instead fixes
  // the noise RMS in dB relative to an RMS of 32767. Either may be infinite (off); snrDb wins when
  // both are set.
  double snrDb = INFINITY;
  double noiseDbfs = -INFINITY;
  NoiseColour colour = NoiseColour::kWhite;

  // The microphone's converter: rounding to 16 bits and clipping at +-clipLevel (32767 at most).
  int32_t clipLevel = 32767;

  // Sounds that never reach this microphone, counted from 1 in the order they start playing.
  std::vector<uint32_t> dropSounds;
  // Probability that any further sound is lost (drawn from the channel's generator).
  double dropProbability = 0.0;

  uint64_t seed = 1;
};

// dB to a linear amplitude factor; minus infinity gives 0.
double dbToAmplitude(double db);
// Root mean square of samples (0 for none).
double rms(const int16_t* samples, size_t count);
double rms(const double* samples, size_t count);

class Channel {
 public:
  explicit Channel(const ChannelConfig& config = {});

  const ChannelConfig& config() const { return config_; }
  // Every reflection applied: the echoes, then the room's.
  const std::vector<EchoTap>& reflections() const { return reflections_; }

  // A sound starts playing on the sending phone. Returns false when the channel drops it (its
  // samples then reach the microphone as silence); an admitted sound sets the reference level of
  // snrDb. Sounds are counted whether dropped or not.
  bool admitSound(const int16_t* samples, size_t count);
  uint32_t soundsStarted() const { return soundsStarted_; }
  // The noise RMS now in effect (in sample units).
  double noiseRms() const { return noiseRms_; }

  // Takes count samples from the loudspeaker and appends what the microphone picks up before its
  // converter. With a clock offset the number appended differs from count by the accumulated
  // offset; the interpolator holds back kSincHalfWidth samples until their right-hand neighbours
  // have arrived.
  void process(const int16_t* samples, size_t count, std::vector<double>& out);
  // The microphone's converter: rounds and clips to the 16-bit range and clipLevel.
  int16_t digitise(double x) const;
  void digitise(const std::vector<double>& in, std::vector<int16_t>& out) const;
  // process and digitise in one step, for a whole recording.
  std::vector<int16_t> run(const int16_t* samples, size_t count);

  // Half the interpolator's length in taps: 32 on each side gives 80 dB of stop-band with a
  // Kaiser window and keeps the pass band flat to beyond 20 kHz.
  static constexpr int kSincHalfWidth = 32;

 private:
  double nextGaussian();
  double nextNoise();
  double interpolate(double position) const;

  ChannelConfig config_;
  std::mt19937_64 rng_;
  double gain_ = 1.0;
  std::vector<EchoTap> reflections_;
  std::vector<double> echoGains_;  // linear, one per reflection
  std::vector<double> echoLine_;   // the direct sound's last samples, for the reflections
  size_t echoPos_ = 0;
  double noiseRms_ = 0.0;
  uint32_t soundsStarted_ = 0;

  // Gaussian pairs from the polar method: the second value waits here.
  bool haveSpare_ = false;
  double spare_ = 0.0;
  double pink_[7] = {};
  double pinkNorm_ = 1.0;  // makes the pink filter's output unit-RMS for unit-RMS white input

  // Input history after gain and echo, in the sending phone's samples. history_[0] is absolute
  // input sample historyStart_.
  std::vector<double> history_;
  uint64_t historyStart_ = 0;
  uint64_t inputCount_ = 0;   // samples taken in, the delay's zeros included
  uint64_t outputCount_ = 0;  // microphone samples produced
  double step_ = 1.0;         // input samples per microphone sample
  std::vector<double> sincTable_;
};

}  // namespace quorvel::sim
