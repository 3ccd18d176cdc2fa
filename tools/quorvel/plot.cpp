// The picture of a recording, drawn with cairo into an ARGB image and written as PNG.
#include "plot.h"

#include <cairo.h>
#include <quorvel/quorvel.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace quorvel::cli {

namespace {

constexpr int kFft = 512;  // 86 Hz per bin, 11.6 ms per column of samples
constexpr int kSpectrumTop = kMarkBottom + 8;
constexpr int kSpectrumBottom = kSpectrumTop + 380;
constexpr int kLevelTop = kSpectrumBottom + 16;
constexpr int kLevelBottom = kLevelTop + 110;
constexpr double kFloorDb = -110.0;  // spectrogram: dB of a bin against a full-scale sine
constexpr double kTopDb = -20.0;
constexpr double kLevelFloorDbfs = -90.0;

void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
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

// Dark blue through red to pale yellow, for 0 (quiet) to 1 (loud).
uint32_t heat(double v) {
  v = std::clamp(v, 0.0, 1.0);
  const double r = std::clamp(1.8 * v - 0.2, 0.0, 1.0);
  const double g = std::clamp(2.0 * v - 1.0, 0.0, 1.0);
  const double b = std::clamp(v < 0.4 ? 0.25 + v : 1.3 - 2 * v, 0.0, 1.0);
  return 0xFF000000u | static_cast<uint32_t>(r * 255) << 16 | static_cast<uint32_t>(g * 255) << 8 |
         static_cast<uint32_t>(b * 255);
}

void colourOf(FrameClass k, double& r, double& g, double& b) {
  switch (k) {
    case FrameClass::kGood:
      r = 0.15, g = 0.7, b = 0.25;
      return;
    case FrameClass::kDamaged:
      r = 0.95, g = 0.55, b = 0.1;
      return;
    case FrameClass::kNoise:
      r = 0.6, g = 0.6, b = 0.6;
      return;
  }
}

}  // namespace

bool drawPlot(const std::string& path, const std::vector<int16_t>& samples,
              const std::vector<PlotMark>& marks, std::string& error) {
  const double seconds = std::max(1.0, static_cast<double>(samples.size())) / kSampleRate;
  const int width = std::clamp(static_cast<int>(seconds * 160) + kPlotLeft + kPlotRight, 800, 4000);
  const int plotWidth = width - kPlotLeft - kPlotRight;
  const auto xOf = [&](double t) { return kPlotLeft + t / seconds * plotWidth; };

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, kPlotHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  // The spectrogram, column by column straight into the image.
  cairo_surface_flush(surface);
  uint8_t* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::vector<double> window(kFft);
  for (int i = 0; i < kFft; ++i) window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / kFft);
  // A full-scale sine through the window gives this bin magnitude.
  const double fullScale = 32768.0 * kFft / 4;
  std::vector<std::complex<double>> bins(kFft);
  std::vector<double> level(static_cast<size_t>(plotWidth), kLevelFloorDbfs);
  for (int x = 0; x < plotWidth; ++x) {
    const double t0 = static_cast<double>(x) / plotWidth * seconds;
    const double t1 = static_cast<double>(x + 1) / plotWidth * seconds;
    const int64_t c = static_cast<int64_t>((t0 + t1) / 2 * kSampleRate);
    for (int i = 0; i < kFft; ++i) {
      const int64_t j = c - kFft / 2 + i;
      const double v = j >= 0 && j < static_cast<int64_t>(samples.size())
                           ? samples[static_cast<size_t>(j)]
                           : 0.0;
      bins[static_cast<size_t>(i)] = v * window[static_cast<size_t>(i)];
    }
    fft(bins);
    for (int y = kSpectrumTop; y < kSpectrumBottom; ++y) {
      const double f =
          static_cast<double>(kSpectrumBottom - 1 - y) / (kSpectrumBottom - kSpectrumTop);
      const size_t k = static_cast<size_t>(f * (kFft / 2 - 1));
      const double db = 20 * std::log10(std::abs(bins[k]) / fullScale + 1e-12);
      auto* px = reinterpret_cast<uint32_t*>(data + y * stride) + kPlotLeft + x;
      *px = heat((db - kFloorDb) / (kTopDb - kFloorDb));
    }
    // Level: RMS of the samples under this column.
    const size_t a = std::min(samples.size(), static_cast<size_t>(t0 * kSampleRate));
    const size_t b =
        std::min(samples.size(), std::max(a + 1, static_cast<size_t>(t1 * kSampleRate)));
    double e = 0;
    for (size_t i = a; i < b; ++i) e += static_cast<double>(samples[i]) * samples[i];
    if (b > a && e > 0)
      level[static_cast<size_t>(x)] =
          std::max(kLevelFloorDbfs, 10 * std::log10(e / (b - a) / (32767.0 * 32767.0)));
  }
  cairo_surface_mark_dirty(surface);

  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 11);
  cairo_set_source_rgb(cr, 0, 0, 0);
  // Frequency scale and the modes' band.
  for (int khz = 0; khz <= 22; khz += 5) {
    const double y =
        kSpectrumBottom - khz * 1000.0 / (kSampleRate / 2.0) * (kSpectrumBottom - kSpectrumTop);
    cairo_move_to(cr, 8, y + 4);
    cairo_show_text(cr, (std::to_string(khz) + " kHz").c_str());
  }
  // The level over time.
  cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
  cairo_rectangle(cr, kPlotLeft, kLevelTop, plotWidth, kLevelBottom - kLevelTop);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.1, 0.2, 0.6);
  cairo_set_line_width(cr, 1);
  for (int x = 0; x < plotWidth; ++x) {
    const double v = (level[static_cast<size_t>(x)] - kLevelFloorDbfs) / -kLevelFloorDbfs;
    const double y = kLevelBottom - v * (kLevelBottom - kLevelTop);
    if (x == 0)
      cairo_move_to(cr, kPlotLeft + x + 0.5, y);
    else
      cairo_line_to(cr, kPlotLeft + x + 0.5, y);
  }
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (int db = 0; db >= kLevelFloorDbfs; db -= 30) {
    const double y =
        kLevelBottom - (db - kLevelFloorDbfs) / -kLevelFloorDbfs * (kLevelBottom - kLevelTop);
    cairo_move_to(cr, 8, y + 4);
    cairo_show_text(cr, (std::to_string(db) + " dBFS").c_str());
  }
  // Time axis.
  const double step = seconds > 60 ? 10 : seconds > 20 ? 5 : seconds > 5 ? 1 : 0.5;
  for (double t = 0; t <= seconds + 1e-9; t += step) {
    char label[16];
    snprintf(label, sizeof label, "%g s", t);
    cairo_move_to(cr, xOf(t) - 8, kLevelBottom + 16);
    cairo_show_text(cr, label);
  }
  cairo_move_to(cr, kPlotLeft, 20);
  cairo_show_text(
      cr,
      "frames heard (green good, orange damaged, grey low bars: false starts in noise); "
      "spectrogram 0 to 22 kHz; level in dBFS");

  // The frames: a bar over the time of each, an outline over the spectrogram, a label. Noise
  // starts get a low bar and no outline; good frames are drawn last, over everything else.
  std::vector<const PlotMark*> order;
  for (FrameClass k : {FrameClass::kNoise, FrameClass::kDamaged, FrameClass::kGood}) {
    for (const PlotMark& m : marks)
      if (m.kind == k) order.push_back(&m);
  }
  for (const PlotMark* mark : order) {
    const PlotMark& m = *mark;
    double r = 0, g = 0, b = 0;
    colourOf(m.kind, r, g, b);
    const double x0 = xOf(m.start), x1 = std::max(xOf(m.end), x0 + 2);
    cairo_set_source_rgb(cr, r, g, b);
    if (m.kind == FrameClass::kNoise) {
      cairo_rectangle(cr, x0, kMarkBottom - 12, x1 - x0, 12);
      cairo_fill(cr);
      continue;
    }
    cairo_rectangle(cr, x0, kMarkTop, x1 - x0, kMarkBottom - kMarkTop);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, r, g, b, 0.9);
    cairo_set_line_width(cr, 1.5);
    cairo_rectangle(cr, x0, kSpectrumTop, x1 - x0, kSpectrumBottom - kSpectrumTop);
    cairo_stroke(cr);
    cairo_save(cr);
    cairo_rectangle(cr, x0, kMarkTop, x1 - x0, kMarkBottom - kMarkTop);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, x0 + 3, kMarkTop + 16);
    cairo_show_text(
        cr, (std::string(m.mode == kModePhase ? "phase " : "pulse ") + className(m.kind)).c_str());
    cairo_move_to(cr, x0 + 3, kMarkTop + 34);
    cairo_show_text(cr, m.label.substr(0, 80).c_str());
    cairo_restore(cr);
  }

  cairo_destroy(cr);
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    error = "cannot write " + path + ": " + cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace quorvel::cli
