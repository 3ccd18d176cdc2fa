// Figures of one frame heard in a recording: where its sound lies, how loud it is, how far above
// the noise, and how fast the recorder's clock ran against the sender's. The sound a transmitter
// makes for the heard bytes is the reference: it is laid over the recording chunk by chunk, and
// what of the recording it explains is the signal, the rest noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::cli {

// The last samples of a stream, addressed by their absolute index (0 = the first sample fed).
class SampleHistory {
 public:
  explicit SampleHistory(size_t capacity) : ring_(capacity, 0) {}
  void append(const int16_t* samples, size_t count);
  // One past the last sample appended.
  uint64_t end() const { return end_; }
  // The oldest sample still held.
  uint64_t begin() const { return end_ > ring_.size() ? end_ - ring_.size() : 0; }
  // Sample i, or 0 outside what is held.
  int16_t at(uint64_t i) const {
    return i >= begin() && i < end_ ? ring_[static_cast<size_t>(i % ring_.size())] : 0;
  }

 private:
  std::vector<int16_t> ring_;
  uint64_t end_ = 0;
};

enum class FrameClass { kGood, kDamaged, kNoise };
const char* className(FrameClass c);

struct FrameFigures {
  FrameClass kind = FrameClass::kNoise;
  bool located = false;  // the sound was found by its shape; otherwise start is a prediction
  uint64_t start = 0;    // first sample of the sound's energy in the recording
  uint64_t length = 0;   // samples from there to the end of its energy
  double levelDbfs = -INFINITY;  // RMS over the sound, in dB against a full-scale RMS of 32767
  double snrDb = NAN;            // what the reference explains against the rest; NaN: unknown
  double ppm = NAN;              // good frames: recorder's clock against the sender's
  double ppmError = NAN;         // the standard error of ppm
};

// One verdict waiting for its samples.
struct FrameJob {
  int32_t mode = 0;
  bool good = false;
  uint64_t heard = 0;              // sample at which the receiver published the verdict
  std::vector<int16_t> reference;  // the sound of the heard bytes (may be empty)
  uint64_t activeBegin = 0;        // first and one past the last sample of its energy
  uint64_t activeEnd = 0;
  uint64_t trusted = 0;  // samples from activeBegin that match whatever the frame's bytes were
  int64_t predictedStart = 0;  // where the reference's sample 0 should lie in the recording
  uint64_t needed = 0;         // history must reach this sample before the analysis runs
};

// mode 1 pulse, 2 phase; frame holds the bytes the receiver published (none for a phase-mode
// frame refused by its length byte, which is then lengthByte).
FrameJob prepareFrame(int32_t mode, bool good, const uint8_t* frame, int32_t length,
                      int32_t lengthByte, uint64_t heard);
FrameFigures analyseFrame(const FrameJob& job, const SampleHistory& history);

// The clock figure is shown only when its standard error is at most this: a short frame's
// sound is too short to tell a few tens of ppm from nothing.
constexpr double kReliablePpmError = 20.0;
// What pulse mode's clock figure reads on a sound file with no offset at all, at most (sox-made
// files of 3 and 40 bytes, tools/quorvel/tests/tool_text_test.cpp).
constexpr double kPulseClockBiasPpm = 8.0;
bool clockReliable(const FrameFigures& f);
// "+38 ± 6" (ppm), rounded to whole ppm, never "-0"; empty when the figure is not reliable.
std::string clockText(const FrameFigures& f);

// Samples a SampleHistory must keep for the longest frame and the search around it.
constexpr size_t kHistorySamples = 10 * 44100;

}  // namespace quorvel::cli
