// The picture of a recording: what the recorder keeps stays bounded, the band fits the sound, and
// the PNG that `quorvel decode --plot` writes, read back pixel by pixel, marks every frame over its
// own time in the colour of the phone that sent it, and nothing where no frame was.
#include "../plot.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "run_command.h"

namespace quorvel::cli {
namespace {

std::string run(const std::string& command, int* code = nullptr) {
  const test::CommandResult r = test::runCommand(command);
  if (code) *code = r.code;
  return r.output;
}

// The number after key on every JSON line of the frames heard.
std::vector<double> frameField(const std::string& json, const std::string& key) {
  std::vector<double> v;
  for (size_t begin = 0, end; begin < json.size(); begin = end + 1) {
    end = json.find('\n', begin);
    if (end == std::string::npos) end = json.size();
    const std::string line = json.substr(begin, end - begin);
    const size_t at = line.find("\"" + key + "\":");
    if (line.find("\"type\":\"frame\"") == std::string::npos || at == std::string::npos) continue;
    v.push_back(strtod(line.c_str() + at + key.size() + 3, nullptr));
  }
  return v;
}

TEST(PlotRecorder, LongRecordingsKeepNoMoreColumnsThanThePanelsShow) {
  PlotRecorder rec;
  std::vector<int16_t> block(44100);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 7919 % 2001 - 1000);
  for (int s = 0; s < 150; ++s) rec.add(block.data(), block.size());
  rec.finish();
  const PlotGeometry g = plotGeometry(rec.samples());
  EXPECT_EQ(rec.columns(), g.columns);
  EXPECT_EQ(rec.hop(), g.hop);
  EXPECT_LE(g.columns, static_cast<uint64_t>(kPanelColumns) * kMaxPanels);
  // 150 s at 10 ms a column are 15000 columns: merged once, 20 ms a column.
  EXPECT_EQ(g.hop, 2 * kBaseHop);
  EXPECT_EQ(g.panels, 5);
}

TEST(PlotRecorder, TheBandShownFitsWhereThePowerIs) {
  struct Case {
    double hz;
    double lo, hi;  // the band must lie within these
  } cases[] = {{13092.1875, 11000, 16000}, {1000, 0, 3000}};
  for (const Case& c : cases) {
    PlotRecorder rec;
    std::vector<int16_t> tone(44100);
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * c.hz * i / 44100.0));
    rec.add(tone.data(), tone.size());
    rec.finish();
    double lo = 0, hi = 0;
    plotFrequencyRange(rec.binPower(), lo, hi);
    EXPECT_LT(lo, c.hz) << c.hz;
    EXPECT_GT(hi, c.hz) << c.hz;
    EXPECT_GE(lo, c.lo) << c.hz;
    EXPECT_LE(hi, c.hi) << c.hz;
  }
}

class Picture : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "quorvel_plot_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override { run("rm -rf '" + dir_ + "'"); }
  std::string tool(const std::string& args, int* code = nullptr) {
    return run(std::string("'") + QUORVEL_CLI + "' " + args, code);
  }

  // The PNG and its colour at a time, in one row of a panel.
  struct Png {
    cairo_surface_t* s = nullptr;
    PlotGeometry g;
    ~Png() {
      if (s) cairo_surface_destroy(s);
    }
    uint32_t at(double seconds, int row) const {
      const int y = kHeaderHeight + g.panelOf(seconds) * kPanelHeight + row;
      const int x = static_cast<int>(g.xOf(seconds));
      const uint8_t* line = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
      return reinterpret_cast<const uint32_t*>(line)[x] & 0xFFFFFF;
    }
  };
  void load(Png& png, const std::string& file, uint64_t samples) {
    png.s = cairo_image_surface_create_from_png(file.c_str());
    ASSERT_EQ(cairo_surface_status(png.s), CAIRO_STATUS_SUCCESS) << file;
    png.g = plotGeometry(samples);
    EXPECT_EQ(cairo_image_surface_get_width(png.s), png.g.width);
    EXPECT_EQ(cairo_image_surface_get_height(png.s), png.g.height);
  }
  static int markRowY(int row) { return kMarkBarTop + row * kMarkRowHeight + kMarkRowHeight / 2; }

  std::string dir_;
};

// A conversation of three frames, A B A, each marked in its row and its phone's colour over the
// time its sound has in the recording; the mark bar is empty before the first and after the last.
TEST_F(Picture, EveryFrameIsMarkedOverItsSoundInItsSendersColour) {
  const std::string air = dir_ + "air.wav", picture = dir_ + "air.png";
  int code = -1;
  std::string out = tool("simulate --mode phase --snr 25 --record " + air, &code);
  ASSERT_EQ(code, 0) << out;
  const std::string frames = tool("decode --frames --json " + air);
  out = tool("decode " + air + " --plot " + picture, &code);
  ASSERT_EQ(code, 0) << out;
  const std::string info = run("soxi -s " + air);
  const uint64_t samples = std::stoull(info.empty() ? "0" : info);
  ASSERT_GT(samples, 0u) << "soxi (sox) is needed to read the recording's length: " << info;
  Png png;
  load(png, picture, samples);

  const std::vector<double> starts = frameField(frames, "time");
  const std::vector<double> lengths = frameField(frames, "duration");
  const std::vector<double> answers = frameField(frames, "replyToId");
  ASSERT_EQ(starts.size(), 3u) << frames;
  ASSERT_EQ(lengths.size(), 3u);
  const uint32_t senderColour[2] = {png.at(starts[0] + lengths[0] / 2, markRowY(0)),
                                    png.at(starts[1] + lengths[1] / 2, markRowY(1))};
  EXPECT_NE(senderColour[0], 0xFFFFFFu) << "no mark for A's opening frame";
  EXPECT_NE(senderColour[1], 0xFFFFFFu) << "no mark for B's reply";
  EXPECT_NE(senderColour[0], senderColour[1]) << "A and B in one colour";
  for (size_t i = 0; i < starts.size(); ++i) {
    const int row = i == 1 ? 1 : 0;  // A opens, B replies, A closes
    EXPECT_EQ(answers[i] == 0, i == 0);
    SCOPED_TRACE("frame at " + std::to_string(starts[i]) + " s");
    // Inside the sound, at both ends, in the sender's row; not in the other phone's row.
    for (double f : {0.05, 0.5, 0.95})
      EXPECT_EQ(png.at(starts[i] + f * lengths[i], markRowY(row)), senderColour[row]) << f;
    EXPECT_EQ(png.at(starts[i] + lengths[i] / 2, markRowY(1 - row)), 0xFFFFFFu);
  }
  for (int row = 0; row < kMarkRows; ++row) {
    EXPECT_EQ(png.at(starts[0] / 2, markRowY(row)), 0xFFFFFFu) << "a mark before the first frame";
    const double end = starts[2] + lengths[2], last = samples / 44100.0;
    EXPECT_EQ(png.at((end + last) / 2, markRowY(row)), 0xFFFFFFu) << "a mark after the last";
  }
}

// 20 s with one frame 16 s in: two panels of 15 s, the frame marked in the second only.
TEST_F(Picture, ALongRecordingIsSplitIntoPanels) {
  const std::string frame = dir_ + "frame.wav", air = dir_ + "long.wav",
                    picture = dir_ + "long.png";
  int code = -1;
  std::string out = tool("encode 'in the middle' --seed 5 -o " + frame, &code);
  ASSERT_EQ(code, 0) << out;
  out = run("sox " + frame + " " + air + " pad 16 2.6", &code);
  ASSERT_EQ(code, 0) << "sox is needed to make the recording: " << out;
  const std::string frames = tool("decode --frames --json " + air);
  out = tool("plot " + air + " -o " + picture, &code);
  ASSERT_EQ(code, 0) << out;
  const uint64_t samples = std::stoull(run("soxi -s " + air));
  Png png;
  load(png, picture, samples);
  EXPECT_EQ(png.g.panels, 2);
  const std::vector<double> starts = frameField(frames, "time");
  const std::vector<double> lengths = frameField(frames, "duration");
  ASSERT_EQ(starts.size(), 1u) << frames;
  EXPECT_NEAR(starts[0], 16.05, 0.05);
  EXPECT_EQ(png.g.panelOf(starts[0] + lengths[0] / 2), 1);
  EXPECT_NE(png.at(starts[0] + lengths[0] / 2, markRowY(0)), 0xFFFFFFu);
  for (double t : {5.0, 14.0, 19.0}) EXPECT_EQ(png.at(t, markRowY(0)), 0xFFFFFFu) << t;
}

}  // namespace
}  // namespace quorvel::cli
