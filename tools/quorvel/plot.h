// A picture of what the receivers heard: the recording's spectrogram with every frame heard marked
// over its sound (coloured by the phone that sent it), a label for each, and the level over time.
// Long recordings are split into panels stacked one above the other. The samples are taken in as
// they are read and kept only as spectrogram columns, which are merged in pairs whenever there
// are more than the panels can show, so the memory used is bounded whatever the length. Drawn
// with cairo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame_figures.h"

namespace quorvel::cli {

// Which phone sent a frame, from its place in the conversation: the one that opened it (A) or
// the one that answered (B); unknown for a bad frame or one that answers a frame not heard.
enum class Sender { kUnknown, kA, kB };

struct PlotMark {
  double start = 0, end = 0;  // seconds: the frame's sound as located in the recording
  int32_t mode = 0;
  FrameClass kind = FrameClass::kNoise;
  Sender sender = Sender::kUnknown;
  std::string label;  // the message a good frame completed, or its role
};

// The layout, in pixels. Each panel shows up to kPanelColumns columns of the spectrogram, one
// pixel each; a recording shorter than a panel has its columns widened to kMinPlotWidth.
constexpr int kPlotLeft = 64;
constexpr int kPlotRight = 24;
constexpr int kPanelColumns = 1500;
constexpr int kMinPlotWidth = 1000;
constexpr int kMaxPanels = 8;
constexpr int kHeaderHeight = 64;  // title, legend, colour scale
// Inside a panel, from its top: the label lanes, the mark bar, the spectrogram, the level, the
// time axis.
constexpr int kLabelLanes = 3;
constexpr int kLaneHeight = 15;
// The mark bar has a row for each phone, A above B, and one for the frames of no known sender
// (bad ones too), so that sounds that overlap in time (a phone answers while the closing sound of
// the other's frame still plays) stay apart.
constexpr int kMarkBarTop = kLabelLanes * kLaneHeight + 4;
constexpr int kMarkRowHeight = 6;
constexpr int kMarkRows = 3;
constexpr int kSpectrumTop = kMarkBarTop + kMarkRows * kMarkRowHeight + 2;
constexpr int kSpectrumHeight = 240;
constexpr int kLevelTop = kSpectrumTop + kSpectrumHeight + 16;
constexpr int kLevelHeight = 70;
constexpr int kPanelHeight = kLevelTop + kLevelHeight + 30;

// Samples per spectrogram column at first; doubled at each merge.
constexpr uint64_t kBaseHop = 441;  // 10 ms

// Where the columns of a recording of `samples` samples end up: the samples per column after the
// merges, the number of columns, the panels and the pixels per column.
struct PlotGeometry {
  uint64_t hop = kBaseHop;
  uint64_t columns = 0;
  int panels = 1;
  int pixelsPerColumn = 1;
  int plotWidth = 0;  // of every panel
  int width = 0, height = 0;
  // The panel and the x pixel of a time in seconds.
  int panelOf(double seconds) const;
  double xOf(double seconds) const;
};
PlotGeometry plotGeometry(uint64_t samples);
// The mark bar's row of a frame: 0 A, 1 B, 2 any other.
int markRow(const PlotMark& m);

// The spectrogram's FFT: 86 Hz per bin.
constexpr size_t kPlotFft = 512;
constexpr size_t kPlotBins = kPlotFft / 2 + 1;

// Takes the recording block by block and keeps what the picture needs of it.
class PlotRecorder {
 public:
  PlotRecorder();
  void add(const int16_t* samples, size_t count);
  // Ends the recording: the samples after the last full column make one more.
  void finish();
  uint64_t samples() const { return total_; }
  uint64_t hop() const { return hop_; }
  // Columns: the power of each frequency bin in dB against a full-scale sine (the largest of the
  // columns merged into it, so that short sounds stay visible), and the mean square of the
  // samples under it against full scale.
  size_t columns() const { return level_.size(); }
  const float* column(size_t c) const { return spectrum_.data() + c * kPlotBins; }
  const std::vector<double>& level() const { return level_; }
  // The power of each bin summed over the whole recording.
  const std::vector<double>& binPower() const { return binPower_; }

 private:
  void take(const int16_t* samples, size_t count, bool counted);
  void column();
  void push();
  void merge();

  std::vector<int16_t> window_;  // the last kPlotFft samples, for the FFT of the next column
  uint64_t total_ = 0;
  uint64_t hop_ = kBaseHop;
  std::vector<float> spectrum_;  // kPlotBins a column, in one block that never shrinks
  std::vector<double> level_;
  std::vector<float> pending_;  // the column being merged from base columns
  double pendingEnergy_ = 0;
  uint64_t pendingCount_ = 0;
  std::vector<double> binPower_;
};

// The band the spectrogram shows, in Hz: all but 1% of the recording's power (binPower as
// PlotRecorder sums it), widened a little and to whole kHz.
void plotFrequencyRange(const std::vector<double>& binPower, double& lo, double& hi);

// Writes the PNG of a finished recording; on failure says why in error.
bool drawPlot(const std::string& path, const PlotRecorder& recording,
              const std::vector<PlotMark>& marks, std::string& error);

}  // namespace quorvel::cli
