// A picture of what the receivers heard: the recording's spectrogram, every frame heard marked
// above it with its mode, verdict and message, and the level over time below it. Drawn with cairo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame_figures.h"

namespace quorvel::cli {

struct PlotMark {
  double start = 0, end = 0;  // seconds
  int32_t mode = 0;
  FrameClass kind = FrameClass::kNoise;
  std::string label;  // the message a good frame completed, or its role
};

// The picture's layout, in pixels: time runs from x = kPlotLeft (0 s) to width - kPlotRight (the
// end of the recording); frames are marked in the band kMarkTop..kMarkBottom.
constexpr int kPlotLeft = 64;
constexpr int kPlotRight = 24;
constexpr int kMarkTop = 36;
constexpr int kMarkBottom = 96;
constexpr int kPlotHeight = 660;

// Writes the PNG; samples are mono at 44100 per second.
bool drawPlot(const std::string& path, const std::vector<int16_t>& samples,
              const std::vector<PlotMark>& marks, std::string& error);

}  // namespace quorvel::cli
