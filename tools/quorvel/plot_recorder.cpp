// What the picture keeps of a recording while it is read: spectrogram columns and their level,
// merged in pairs once there are more than the panels show, and each frequency's power overall.
#include <quorvel/protocol.h>

#include <algorithm>
#include <cmath>
#include <complex>

#include "plot.h"

namespace quorvel::cli {

namespace {

// 1500 * 8 = 12000 columns. Reaching this count triggers a merge, so fewer than that remain;
// plotGeometry() relies on the same limit.
constexpr uint64_t kMaxColumns = static_cast<uint64_t>(kPanelColumns) * kMaxPanels;

// Transforms in place and without scaling. The size must be a power of two: the first loop puts
// the values in bit-reversed order, the second combines blocks of 2, 4, 8 and so on.
void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Each pair is swapped once; without the test the second visit would undo the first.
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> v = 1;
      for (size_t k = 0; k < len / 2; ++k, v *= w) {
        const std::complex<double> x = a[i + k], y = a[i + k + len / 2] * v;
        a[i + k] = x + y;
        a[i + k + len / 2] = x - y;
      }
    }
  }
}

}  // namespace

int PlotGeometry::panelOf(double seconds) const {
  const double c = std::max(0.0, seconds) * kSampleRate / static_cast<double>(hop);
  // The clamp keeps a time at the very end of the recording in the last panel.
  return std::clamp(static_cast<int>(c / kPanelColumns), 0, panels - 1);
}

double PlotGeometry::xOf(double seconds) const {
  const double c = std::max(0.0, seconds) * kSampleRate / static_cast<double>(hop);
  return kPlotLeft + (c - static_cast<double>(panelOf(seconds)) * kPanelColumns) * pixelsPerColumn;
}

// Works out from the length alone how often PlotRecorder has merged, so it must follow the same
// rule. At 120 s there are 12000 base columns, which become 6000 of 882 samples, in 4 panels.
PlotGeometry plotGeometry(uint64_t samples) {
  PlotGeometry g;
  const uint64_t base = std::max<uint64_t>(1, (samples + kBaseHop - 1) / kBaseHop);
  uint64_t factor = 1;
  while ((base + factor - 1) / factor >= kMaxColumns) factor *= 2;
  g.hop = kBaseHop * factor;
  g.columns = (base + factor - 1) / factor;
  g.panels = static_cast<int>((g.columns + kPanelColumns - 1) / kPanelColumns);
  if (g.panels == 1) {
    const int c = static_cast<int>(g.columns);
    // Rounds up, so 300 columns get 4 pixels each and the plot is 1200 wide.
    g.pixelsPerColumn = std::max(1, (kMinPlotWidth + c - 1) / c);
    g.plotWidth = c * g.pixelsPerColumn;
  } else {
    g.plotWidth = kPanelColumns;
  }
  g.width = kPlotLeft + g.plotWidth + kPlotRight;
  g.height = kHeaderHeight + g.panels * kPanelHeight;
  return g;
}

PlotRecorder::PlotRecorder() : window_(kPlotFft, 0), binPower_(kPlotBins, 0.0) {
  // Reserves the most that is ever held, so adding columns never moves the block.
  spectrum_.reserve(kMaxColumns * kPlotBins);
}

void PlotRecorder::add(const int16_t* samples, size_t count) {
  take(samples, count, true);
}

// Samples that are not counted enter the window and advance the position, but leave the level
// alone.
void PlotRecorder::take(const int16_t* samples, size_t count, bool counted) {
  for (size_t i = 0; i < count; ++i) {
    // The window slides over the last kPlotFft samples; a column is taken every kBaseHop.
    window_[static_cast<size_t>(total_ % kPlotFft)] = samples[i];
    if (counted) {
      pendingEnergy_ += static_cast<double>(samples[i]) * samples[i];
      ++pendingCount_;
    }
    ++total_;
    if (total_ % kBaseHop == 0) column();
  }
}

// Takes the spectrum of the current window and folds it into the pending column, keeping the
// louder value of each bin.
void PlotRecorder::column() {
  static const std::vector<double> hann = [] {
    std::vector<double> w(kPlotFft);
    for (size_t i = 0; i < kPlotFft; ++i) w[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / kPlotFft);
    return w;
  }();
  std::vector<std::complex<double>> bins(kPlotFft);
  for (size_t i = 0; i < kPlotFft; ++i) {
    const size_t j = static_cast<size_t>((total_ + i) % kPlotFft);  // oldest sample first
    bins[i] = window_[j] * hann[i];
  }
  fft(bins);
  // A full-scale sine through the window gives this magnitude in its bin.
  constexpr double kFullScale = 32768.0 * kPlotFft / 4;
  const uint64_t factor = hop_ / kBaseHop;
  const bool first = pending_.empty();
  if (first) pending_.assign(kPlotBins, -300.0f);
  for (size_t k = 0; k < kPlotBins; ++k) {
    const double power = std::norm(bins[k]) / (kFullScale * kFullScale);
    binPower_[k] += power;
    const float db = static_cast<float>(10 * std::log10(power + 1e-30));
    pending_[k] = std::max(pending_[k], db);
  }
  // Completes the column once it spans hop_ samples: after one merge, every second call.
  if (total_ % (kBaseHop * factor) == 0) push();
}

void PlotRecorder::push() {
  constexpr double kFullScale2 = 32767.0 * 32767.0;
  spectrum_.insert(spectrum_.end(), pending_.begin(), pending_.end());
  pending_.clear();
  level_.push_back(
      pendingCount_ > 0 ? pendingEnergy_ / static_cast<double>(pendingCount_) / kFullScale2 : 0.0);
  pendingEnergy_ = 0;
  pendingCount_ = 0;
  if (level_.size() >= kMaxColumns) merge();
}

// Works in place from the front: column c is written from 2c and 2c + 1, so nothing is overwritten
// before it is read. Spectra keep the maximum, levels the average.
void PlotRecorder::merge() {
  const size_t half = level_.size() / 2;
  for (size_t c = 0; c < half; ++c) {
    const float* a = &spectrum_[2 * c * kPlotBins];
    const float* b = a + kPlotBins;
    float* merged = &spectrum_[c * kPlotBins];
    for (size_t k = 0; k < kPlotBins; ++k) merged[k] = std::max(a[k], b[k]);
    level_[c] = (level_[2 * c] + level_[2 * c + 1]) / 2;
  }
  spectrum_.resize(half * kPlotBins);
  level_.resize(half);
  hop_ *= 2;
}

// Call this once, after the last add(). With 1000 samples, 118 are left over and 323 zeros
// complete the column; the total then returns to 1000. An empty recording still gets one silent
// column, as plotGeometry() expects.
void PlotRecorder::finish() {
  const uint64_t rest = total_ % kBaseHop;
  if (rest != 0 || total_ == 0) {
    // The last base column is completed with silence, so that its spectrum is taken like the
    // others; its level counts only the samples that were there.
    const uint64_t real = total_;
    const std::vector<int16_t> silence(static_cast<size_t>(kBaseHop - rest), 0);
    take(silence.data(), silence.size(), false);
    total_ = real;
  }
  // After merges, a column may still be waiting for its remaining base columns.
  if (!pending_.empty()) push();
}

}  // namespace quorvel::cli
