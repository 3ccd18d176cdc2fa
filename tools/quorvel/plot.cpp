// The picture of a recording, drawn with cairo into an ARGB image and written as PNG: a header
// with the legend and the colour scale, then one panel per stretch of time.
#include "plot.h"

#include <cairo.h>
#include <quorvel/quorvel.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel::cli {

namespace {

// The parts run from 0 to 1, the range cairo_set_source_rgb takes.
struct Rgb {
  double r, g, b;
};
constexpr Rgb kSenderA{0.10, 0.45, 0.85};
constexpr Rgb kSenderB{0.85, 0.15, 0.65};
constexpr Rgb kUnknownSender{0.25, 0.25, 0.25};
constexpr Rgb kDamaged{0.95, 0.55, 0.05};
constexpr Rgb kNoise{0.65, 0.65, 0.65};

// The kind is tested before the sender, so a noise or damaged mark keeps its own colour even if a
// sender is set.
Rgb colourOf(const PlotMark& m) {
  if (m.kind == FrameClass::kNoise) return kNoise;
  if (m.kind == FrameClass::kDamaged) return kDamaged;
  return m.sender == Sender::kA ? kSenderA : m.sender == Sender::kB ? kSenderB : kUnknownSender;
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

// Bin 100, for example, lies at 100 * 44100 / 512, about 8613 Hz.
double binHz(size_t k) {
  return static_cast<double>(k) * kSampleRate / kPlotFft;
}

}  // namespace

// Half a percent of the power is cut at either end; the band is widened by a tenth of its width.
void plotFrequencyRange(const std::vector<double>& power, double& lo, double& hi) {
  double total = 0;
  for (double p : power) total += p;
  size_t a = 0, b = power.size() - 1;
  if (total > 0) {
    double below = 0, above = 0;
    while (a < b && below + power[a] < 0.005 * total) below += power[a++];
    while (b > a && above + power[b] < 0.005 * total) above += power[b--];
  }
  // Power between 4000 and 8000 Hz gets the least margin, 500 Hz, and after rounding outwards to
  // whole kHz the band is 3000 to 9000 Hz.
  const double margin = std::max(500.0, 0.1 * (binHz(b) - binHz(a)));
  lo = std::max(0.0, std::floor((binHz(a) - margin) / 1000) * 1000);
  hi = std::min(kSampleRate / 2.0, std::ceil((binHz(b) + margin) / 1000) * 1000);
  // A single strong tone can leave a band of only 1 kHz, so the upper end is raised, as far as
  // half the sample rate allows.
  if (hi - lo < 2000) hi = std::min(kSampleRate / 2.0, lo + 2000);
}

namespace {

// The colour scale: from a little below the quietest tenth of what the band shows (the noise
// floor) to the loudest point, in whole 10 dB.
void levelRange(const PlotRecorder& rec, size_t k0, size_t k1, double& floorDb, double& topDb) {
  std::vector<float> all;
  const size_t step = std::max<size_t>(1, rec.columns() / 2000);  // a sample suffices
  for (size_t c = 0; c < rec.columns(); c += step)
    for (size_t k = k0; k <= k1; ++k) all.push_back(rec.column(c)[k]);
  if (all.empty()) {
    floorDb = -120, topDb = 0;
    return;
  }
  // With a quiet tenth of -87 dB and a peak of -12 dB the scale runs from -100 to -10 dB. Digital
  // silence is stored as -300 dB, hence the limit of -150.
  std::sort(all.begin(), all.end());
  const double quiet = all[all.size() / 10], loud = all.back();
  topDb = std::min(0.0, std::ceil(std::max(loud, -150.0) / 10) * 10);
  floorDb = std::floor((std::max(quiet, -150.0) - 10) / 10) * 10;
  // Keeps the span between 30 and 100 dB. The lower limit also keeps heat()'s argument from being
  // divided by zero in panel().
  floorDb = std::clamp(floorDb, topDb - 100, topDb - 30);
}

// Returns the smallest step that cuts the span into at most the given number of intervals; there
// can be one tick more than that. For 25 s and 12 the step is 5, since 2 would make 12.5. The unit
// is the caller's: seconds on the time axis, kHz on the frequency axis.
double niceStep(double span, int ticks) {
  static const double kSteps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1200};
  for (double s : kSteps)
    if (span / s <= ticks) return s;
  return 3600;
}

std::string timeLabel(double t, double step) {
  char s[32];
  // Minutes and seconds only suit whole-second steps: 90 s becomes 1:30, but with a step of 0.5
  // the time 61.5 s keeps its fraction.
  if (t >= 60 && step >= 1) {
    snprintf(s, sizeof s, "%d:%02d", static_cast<int>(t) / 60, static_cast<int>(t) % 60);
  } else {
    snprintf(s, sizeof s, "%g s", t);
  }
  return s;
}

void text(cairo_t* cr, double x, double y, const std::string& s) {
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, s.c_str());
}

// Measures with the font size set in cr at that moment, so set the size before measuring. The
// advance counts trailing spaces too, which the ink width would not.
double textWidth(cairo_t* cr, const std::string& s) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  return e.x_advance;
}

// The longest start of s (whole UTF-8 characters) that fits width with an ellipsis after it.
std::string fitted(cairo_t* cr, const std::string& s, double width) {
  if (textWidth(cr, s) <= width) return s;
  std::string cut = s;
  while (!cut.empty()) {
    do {
      cut.pop_back();
    } while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80);
    if (!cut.empty()) cut.pop_back();  // the lead byte of the character cut
    // An ellipsis with no text before it says nothing, so the result is then empty, which panel()
    // takes as no label for the frame.
    if (textWidth(cr, cut + "\u2026") <= width) return cut.empty() ? "" : cut + "\u2026";
  }
  return "";
}

// Noise marks don't get here, since panel() filters them out. Any mode other than kModePhase is
// called pulse.
std::string markLabel(const PlotMark& m) {
  const std::string mode = m.mode == kModePhase ? "phase" : "pulse";
  if (m.kind == FrameClass::kDamaged) return "damaged " + mode + " frame";
  const std::string who = m.sender == Sender::kA ? "A " : m.sender == Sender::kB ? "B " : "";
  return who + mode + (m.label.empty() ? "" : ": " + m.label);
}

}  // namespace

int markRow(const PlotMark& m) {
  if (m.kind != FrameClass::kGood) return 2;
  return m.sender == Sender::kA ? 0 : m.sender == Sender::kB ? 1 : 2;
}

namespace {

// Holds the cairo context and the scales shared by the header and the panels. It keeps references
// to the recorder and the geometry, so both must outlive it. drawPlot() must fill in the
// frequency, colour and level ranges before header() or panel() runs, because both divide by their
// widths.
struct Painter {
  cairo_t* cr;
  cairo_surface_t* surface;
  const PlotRecorder& rec;
  const PlotGeometry& g;
  double seconds;
  double fLo = 0, fHi = 0, floorDb = 0, topDb = 0, levelLo = 0, levelHi = 0;

  // At the base hop a full panel lasts 1500 * 441 / 44100 = 15 s, and each merge doubles that.
  double panelSeconds() const {
    return static_cast<double>(kPanelColumns) * static_cast<double>(g.hop) / kSampleRate;
  }

  void header(const std::vector<PlotMark>& marks) {
    cairo_set_font_size(cr, 12);
    cairo_set_source_rgb(cr, 0, 0, 0);
    char line[160];
    snprintf(line, sizeof line, "%.1f s recorded; spectrogram %.0f to %.0f kHz; level in dBFS",
             seconds, fLo / 1000, fHi / 1000);
    text(cr, kPlotLeft, 18, line);
    // The legend: which colour is which phone, and the bad frames.
    struct Entry {
      Rgb c;
      const char* name;
    };
    const Entry entries[] = {{kSenderA, "A: opened the conversation"},
                             {kSenderB, "B: answered"},
                             {kUnknownSender, "sender not known"},
                             {kDamaged, "damaged (bad CRC)"},
                             {kNoise, "false start in noise"}};
    double x = kPlotLeft;
    cairo_set_font_size(cr, 11);
    for (const Entry& e : entries) {
      // The noise entry is recognised by its red part alone, 0.65, and is left out if there are no
      // noise marks. A new entry with the same red part would vanish along with it.
      if (e.c.r == kNoise.r && std::none_of(marks.begin(), marks.end(), [](const PlotMark& m) {
            return m.kind == FrameClass::kNoise;
          }))
        continue;
      cairo_set_source_rgb(cr, e.c.r, e.c.g, e.c.b);
      cairo_rectangle(cr, x, 30, 14, 10);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 0, 0, 0);
      text(cr, x + 18, 39, e.name);
      x += 18 + textWidth(cr, e.name) + 16;
    }
    // The colour scale of the spectrogram, in dB against a full-scale sine.
    const double barWidth = 240, barX = std::max(x + 20, g.width - kPlotRight - barWidth - 40);
    uint8_t* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // cairo wants pending drawing flushed before its pixels are written directly, and to be told
    // afterwards that they changed.
    cairo_surface_flush(surface);
    for (int i = 0; i < static_cast<int>(barWidth); ++i) {
      for (int y = 28; y < 42; ++y) {
        auto* px = reinterpret_cast<uint32_t*>(data + y * stride) + static_cast<int>(barX) + i;
        *px = heat(i / (barWidth - 1));
      }
    }
    cairo_surface_mark_dirty(surface);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // Labels count up from the floor, so the top may go without one: a scale from -80 to -10 dB is
    // labelled at -80, -60, -40 and -20.
    const double dbStep = topDb - floorDb > 60 ? 20 : 10;
    for (double db = floorDb; db <= topDb + 1e-9; db += dbStep) {
      // Divides the bar by its width less one, as the colour loop does, so each label sits under
      // the colour of its level.
      const double bx = barX + (db - floorDb) / (topDb - floorDb) * (barWidth - 1);
      const std::string s = std::to_string(static_cast<int>(db));
      text(cr, bx - textWidth(cr, s) / 2, 55, s);
    }
    text(cr, barX + barWidth + 6, 39, "dB");
  }

  // Paints one panel from the bottom layer up: spectrogram pixels, axes and level curve, then bars
  // and outlines, and the labels last. Columns come from the recorder but times are placed by the
  // geometry, so the two must agree on the samples per column.
  void panel(int p, const std::vector<PlotMark>& marks) {
    const int top = kHeaderHeight + p * kPanelHeight;
    const double t0 = p * panelSeconds();
    const double t1 = std::min(seconds, (p + 1) * panelSeconds());
    const uint64_t c0 = static_cast<uint64_t>(p) * kPanelColumns;
    const uint64_t c1 =
        std::min<uint64_t>(rec.columns(), c0 + static_cast<uint64_t>(kPanelColumns));
    const int specTop = top + kSpectrumTop;
    const size_t k0 = static_cast<size_t>(std::floor(fLo * kPlotFft / kSampleRate));
    const size_t k1 = std::min(kPlotBins - 1, static_cast<size_t>(fHi * kPlotFft / kSampleRate));

    // The spectrogram, straight into the image.
    cairo_surface_flush(surface);
    uint8_t* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (uint64_t c = c0; c < c1; ++c) {
      const float* col = rec.column(c);
      for (int y = 0; y < kSpectrumHeight; ++y) {
        // Takes the frequency at the middle of the pixel row, with the highest at the top. For a
        // band of 3000 to 9000 Hz a row covers 25 Hz, so row 0 stands for 8987.5 Hz and shows bin
        // 104.
        const double f = fLo + (fHi - fLo) * (kSpectrumHeight - 0.5 - y) / kSpectrumHeight;
        const size_t k =
            std::clamp(static_cast<size_t>(std::lround(f * kPlotFft / kSampleRate)), k0, k1);
        const uint32_t colour = heat((col[k] - floorDb) / (topDb - floorDb));
        // The stride is in bytes, so it is added before the cast to 32-bit pixels.
        auto* row = reinterpret_cast<uint32_t*>(data + (specTop + y) * stride);
        const int x = kPlotLeft + static_cast<int>(c - c0) * g.pixelsPerColumn;
        for (int i = 0; i < g.pixelsPerColumn; ++i) row[x + i] = colour;
      }
    }
    cairo_surface_mark_dirty(surface);

    cairo_set_font_size(cr, 11);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // Frequency axis.
    const double fStep = niceStep((fHi - fLo) / 1000, 6) * 1000;
    // Starts at the first multiple of the step inside the band; the small allowance keeps rounding
    // from losing the label at the upper edge.
    for (double f = std::ceil(fLo / fStep) * fStep; f <= fHi + 1e-6; f += fStep) {
      const double y = specTop + kSpectrumHeight - (f - fLo) / (fHi - fLo) * kSpectrumHeight;
      char s[32];
      snprintf(s, sizeof s, "%g kHz", f / 1000);
      text(cr, kPlotLeft - 6 - textWidth(cr, s), y + 4, s);
    }
    // The level over time.
    const int levelTop = top + kLevelTop;
    cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
    cairo_rectangle(cr, kPlotLeft, levelTop, g.plotWidth, kLevelHeight);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.1, 0.2, 0.6);
    cairo_set_line_width(cr, 1);
    for (uint64_t c = c0; c < c1; ++c) {
      const double e = rec.level()[c];
      // The level is a mean square, hence the factor 10 and not 20. Zero has no logarithm and goes
      // to the bottom of the axis.
      const double db = e > 0 ? 10 * std::log10(e) : levelLo;
      const double v = std::clamp((db - levelLo) / (levelHi - levelLo), 0.0, 1.0);
      const double x = kPlotLeft + (static_cast<double>(c - c0) + 0.5) * g.pixelsPerColumn;
      const double y = levelTop + kLevelHeight - v * kLevelHeight;
      if (c == c0)
        cairo_move_to(cr, x, y);
      else
        cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    const double range = levelHi - levelLo;
    const double dbStep = range >= 80 ? 40 : range >= 40 ? 20 : 10;
    for (double db = levelHi; db >= levelLo - 1e-9; db -= dbStep) {
      const double y =
          levelTop + kLevelHeight - (db - levelLo) / (levelHi - levelLo) * kLevelHeight;
      const std::string s = std::to_string(static_cast<int>(db)) + " dBFS";
      text(cr, kPlotLeft - 4 - textWidth(cr, s), y + 4, s);
    }
    // Time axis.
    const double step = niceStep(g.panels == 1 ? seconds : panelSeconds(), 12);
    for (double t = std::ceil(t0 / step) * step; t <= t1 + 1e-9; t += step) {
      const double x = g.xOf(t + 1e-9);
      // A tick on the border between two panels belongs to the later one. With 30 s panels the
      // tick at 30 s is reached in both loops but drawn only at the left edge of the second. The
      // tiny offset keeps rounding from putting it in the first.
      if (g.panelOf(t + 1e-9) != p) continue;
      cairo_move_to(cr, x + 0.5, levelTop + kLevelHeight);
      cairo_line_to(cr, x + 0.5, levelTop + kLevelHeight + 4);
      cairo_stroke(cr);
      const std::string s = timeLabel(t, step);
      text(cr, x - textWidth(cr, s) / 2, levelTop + kLevelHeight + 16, s);
    }

    // The frames: a bar over the time of each sound, an outline over the spectrogram, a label in
    // the first lane where it overlaps no other. Noise starts get a low, pale bar and no label;
    // good frames are drawn last, over everything else.
    std::vector<const PlotMark*> order;
    // A frame that crosses a panel border passes the time test in both panels and is drawn in
    // each, cut at the edge.
    for (FrameClass k : {FrameClass::kNoise, FrameClass::kDamaged, FrameClass::kGood})
      for (const PlotMark& m : marks)
        if (m.kind == k && m.end > t0 && m.start < t1) order.push_back(&m);
    const double left = kPlotLeft, right = kPlotLeft + g.plotWidth;
    // xOf() gives the position within whichever panel the time falls in, so times outside this
    // panel must be caught first. In the panel from 15 to 30 s, a start at 14 s would otherwise
    // land near the right edge instead of the left.
    const auto clampX = [&](double t) {
      if (t <= t0) return left;
      if (t >= t1) return right;
      return std::clamp(g.xOf(t), left, right);
    };
    for (const PlotMark* m : order) {
      const Rgb c = colourOf(*m);
      // Even a very short sound stays visible, at least 2 pixels wide.
      const double x0 = clampX(m->start), x1 = std::max(clampX(m->end), x0 + 2);
      cairo_set_source_rgb(cr, c.r, c.g, c.b);
      cairo_rectangle(cr, x0, top + kMarkBarTop + markRow(*m) * kMarkRowHeight, x1 - x0,
                      kMarkRowHeight - 1);
      cairo_fill(cr);
      if (m->kind == FrameClass::kNoise) continue;
      cairo_set_line_width(cr, 1.5);
      if (m->kind == FrameClass::kDamaged) {
        const double dash[] = {4, 3};
        cairo_set_dash(cr, dash, 2, 0);
      }
      // The inset of half the line width keeps the outline inside the frame's span.
      cairo_rectangle(cr, x0 + 0.75, specTop + 0.75, x1 - x0 - 1.5, kSpectrumHeight - 1.5);
      cairo_stroke(cr);
      // The dash pattern stays set in the context, so it is cleared before the next outline or
      // axis is drawn.
      cairo_set_dash(cr, nullptr, 0, 0);
    }
    // Labels, left to right.
    std::vector<const PlotMark*> labelled;
    for (const PlotMark* m : order)
      if (m->kind != FrameClass::kNoise) labelled.push_back(m);
    // Each lane remembers only where its last label ended, which works only if labels arrive in
    // order of start.
    std::stable_sort(labelled.begin(), labelled.end(),
                     [](const PlotMark* a, const PlotMark* b) { return a->start < b->start; });
    double laneEnd[kLabelLanes];
    // Far to the left, so that the first label fits any lane.
    std::fill(laneEnd, laneEnd + kLabelLanes, -1e9);
    constexpr double kGap = 8, kMinLabel = 40, kMaxLabel = 420;
    for (const PlotMark* m : labelled) {
      const double x0 = clampX(m->start);
      for (int lane = 0; lane < kLabelLanes; ++lane) {
        // If the last label in lane 0 ended at 300, a frame starting at 250 tries lane 1, while
        // one at 308 can use lane 0. When no lane is free the frame gets no label.
        if (x0 < laneEnd[lane] + kGap) continue;
        const std::string s = fitted(cr, markLabel(*m), std::min(kMaxLabel, right - x0));
        // Stops instead of trying the next lane, because the width available is the same in each.
        if (s.empty() || textWidth(cr, s) < std::min(kMinLabel, right - x0 - 1)) break;
        const Rgb c = colourOf(*m);
        cairo_set_source_rgb(cr, c.r * 0.8, c.g * 0.8, c.b * 0.8);
        text(cr, x0, top + (lane + 1) * kLaneHeight - 3, s);
        laneEnd[lane] = x0 + textWidth(cr, s);
        break;
      }
    }
  }
};

}  // namespace

// Settles the layout and all scales first, then paints the header and each panel, and writes the
// image last. The recording must be finished, or its last samples have no column.
bool drawPlot(const std::string& path, const PlotRecorder& rec, const std::vector<PlotMark>& marks,
              std::string& error) {
  const PlotGeometry g = plotGeometry(rec.samples());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, g.width, g.height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  Painter p{cr, surface, rec, g, static_cast<double>(rec.samples()) / kSampleRate};
  plotFrequencyRange(rec.binPower(), p.fLo, p.fHi);
  // The same bins as in panel(), so the colour scale fits what is shown.
  const size_t k0 = static_cast<size_t>(std::floor(p.fLo * kPlotFft / kSampleRate));
  const size_t k1 = std::min(kPlotBins - 1, static_cast<size_t>(p.fHi * kPlotFft / kSampleRate));
  levelRange(rec, k0, k1, p.floorDb, p.topDb);
  // The level axis: whole 10 dB around what the recording holds.
  double lo = 0, hi = -200;
  for (double e : rec.level()) {
    const double db = e > 0 ? 10 * std::log10(e) : -120;
    lo = std::min(lo, db);
    hi = std::max(hi, db);
  }
  // Levels between -73 and -18 dB give an axis from -80 to -10.
  p.levelHi = std::min(0.0, std::ceil(hi / 10) * 10);
  p.levelLo = std::max(-120.0, std::floor(lo / 10) * 10);
  // For pure silence both ends are -120, and this lowers the bottom to -140 so that the axis has a
  // height to divide by.
  if (p.levelHi - p.levelLo < 20) p.levelLo = p.levelHi - 20;

  p.header(marks);
  for (int i = 0; i < g.panels; ++i) p.panel(i, marks);

  // The surface holds its own reference, so it outlives the context and can still be written.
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
