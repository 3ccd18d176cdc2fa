// What the tool tells its user, run as a program: the help fits its columns and names every exit
// code, application ids are taken as receivers read them, completion offers an option's values,
// and the clock figure is shown only with an uncertainty that holds the true offset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "run_command.h"

namespace {

using Result = quorvel::test::CommandResult;
using quorvel::test::runCommand;
Result run(const std::string& command) {
  return runCommand(command);
}

// The text with every run of white space made one space: wrapped help read as one line.
std::string flat(const std::string& text) {
  std::string s;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (!space || (!s.empty() && s.back() != ' ')) s += space ? ' ' : c;
  }
  return s;
}

class ToolText : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "quorvel_text_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override { run("rm -rf '" + dir_ + "'"); }
  Result tool(const std::string& args) const {
    return run(std::string("'") + QUORVEL_CLI + "' " + args);
  }
  std::string dir_;
};

TEST_F(ToolText, HelpFitsSeventyTwoColumnsAndNamesEveryExitCode) {
  const char* commands[] = {"",         "encode",     "decode",  "listen", "plot", "simulate",
                            "compress", "uncompress", "devices", "send",   "chat", "help"};
  for (const char* c : commands) {
    const Result r = tool(std::string("help ") + c);
    ASSERT_EQ(r.code, 0) << c << "\n" << r.output;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
      EXPECT_LE(line.size(), 72u) << "help " << c << ":\n" << line;
  }
  // The footer, wrapped: every command that exits 3 is named.
  const std::string footer = flat(tool("--help").output);
  for (const char* words : {"(decode, listen)", "no answer (send)", "(chat)", "(simulate)"})
    EXPECT_NE(footer.find(words), std::string::npos) << words << "\n" << footer;
  const std::string listen = flat(tool("help listen").output);
  EXPECT_NE(listen.find("of the raw input (-), or the rate to run the devices at"),
            std::string::npos)
      << listen;
}

// Receivers read the two bytes of the id as a signed number: 40000 would never be accepted.
TEST_F(ToolText, AppIdsAreTakenAsReceiversReadThem) {
  const std::string wav = dir_ + "id.wav";
  struct Case {
    std::string args;
    int code;
    std::string message;
  } cases[] = {
      {"encode x -o " + wav + " --app-id 40000", 2,
       "app id 40000 is never accepted: receivers read the id as a signed 16-bit number "
       "(-32768..32767); -25536 sends the same two bytes"},
      {"encode x -o " + wav + " --app-id -32769", 2, "app id -32769 is outside -32768..32767"},
      {"decode " + wav + " --app-id 65535", 2, "-1 sends the same two bytes"},
      {"simulate --quiet --peer-app-id 32768", 2, "-32768 sends the same two bytes"},
      {"encode x -o " + wav + " --app-id -25536", 0, "1 byte in pulse mode"},
      {"decode " + wav + " --app-id -25536", 0, "app id -25536 accepted: x"},
      {"decode " + wav + " --app-id 25536", 3, "app id -25536 rejected (this receiver has 25536)"},
      {"simulate --quiet --app-id -7", 0, "A->B delivered, B->A delivered"},
      {"simulate --quiet --app-id 5 --peer-app-id -5", 3, "A->B NOT delivered"},
  };
  for (const Case& c : cases) {
    const Result r = tool(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
  }
}

// Phase mode's run limit: four zero bytes may already be too many for the exact receivers, and a
// sound written with --force all the same is heard by the default ones.
TEST_F(ToolText, TheRunLimitIsTheExactReceiversOwn) {
  const std::string bin = dir_ + "zeros.bin", wav = dir_ + "zeros.wav";
  ASSERT_EQ(run("printf 'ab\\0\\0\\0\\0cd' > '" + bin + "'").code, 0);
  struct Case {
    std::string args;
    int code;
    std::string message;
  } cases[] = {
      {"encode -f " + bin + " --mode phase -o " + wav, 1,
       "(four equal bytes 0x00 or 0xFF may be enough)"},
      {"encode -f " + bin + " --mode phase --force -o " + wav, 0, "written because of --force"},
      {"decode " + wav, 0, "opening message, 8 bytes, phase"},
      {"decode --receiver exact " + wav, 3, "no message found"},
  };
  for (const Case& c : cases) {
    const Result r = tool(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
  }
}

TEST_F(ToolText, CompletionOffersAnOptionsValuesAndNoFileNamesAfterIt) {
  const std::string tool = QUORVEL_CLI;
  const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/tools/quorvel/quorvel.bash";
  run("touch '" + dir_ + "pfile.wav'");
  struct Case {
    const char* words;
    const char* offered;
  } cases[] = {
      {"quorvel decode --mode \"\"", "pulse phase both"},
      {"quorvel encode --mode p", "pulse phase"},
      {"quorvel decode --receiver \"\"", "robust exact"},
      {"quorvel simulate --noise \"\"", "white pink"},
      {"quorvel encode --rate \"\"", ""},
      {"quorvel send --device \"\"", ""},
      {"quorvel encode -o pf", "pfile.wav"},
      {"quorvel decode --frames pf", "pfile.wav"},
      {"quorvel si", "simulate"},
  };
  for (const Case& c : cases) {
    const Result r =
        run("cd '" + dir_ + "' && PATH='" + tool.substr(0, tool.rfind('/')) +
            "':$PATH bash -c 'source " + script + "; COMP_WORDS=(" + c.words +
            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quorvel; echo \"${COMPREPLY[*]}\"'");
    EXPECT_EQ(r.output, std::string(c.offered) + "\n") << c.words;
  }
}

// Sound files made with sox at a known clock offset: a recorder whose clock runs fast by x ppm
// stretches the sound by 1 + x/1e6 (sox speed 1/(1 + x/1e6)). The figure, when shown, holds the
// truth within three standard errors; a phase-mode frame's is always shown, a file without offset
// never reads "-0", and the line shows the figure with its error.
TEST_F(ToolText, TheClockFigureIsShownWithAnUncertaintyThatHoldsTheTruth) {
  const std::string kShort = "ab", kLong = "a message of forty bytes, give or take.";
  struct Case {
    const char* mode;
    std::string text;
    double ppm;
  } cases[] = {{"pulse", kLong, 0},  {"pulse", kLong, 200},   {"pulse", kShort, -300},
               {"phase", kShort, 0}, {"phase", kShort, -300}, {"phase", kLong, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " '" + c.text + "' " + std::to_string(c.ppm) + " ppm");
    const std::string wav = dir_ + "m.wav", shifted = dir_ + "s.wav";
    ASSERT_EQ(tool("encode '" + c.text + "' --seed 4 --mode " + c.mode + " -o " + wav).code, 0);
    char speed[32];
    snprintf(speed, sizeof speed, "%.9f", 1 / (1 + c.ppm * 1e-6));
    const Result sox = run("sox -D " + wav + " " + shifted + " speed " + speed);
    ASSERT_EQ(sox.code, 0) << "sox is needed to make the files: " << sox.output;
    const Result json = tool("decode --frames --json " + shifted);
    ASSERT_EQ(json.code, 0) << json.output;
    EXPECT_EQ(json.output.find("\"ppm\":-0"), std::string::npos) << json.output;
    const size_t at = json.output.find("\"ppm\":");
    ASSERT_NE(at, std::string::npos) << json.output;
    if (json.output.compare(at, 10, "\"ppm\":null") == 0) {
      EXPECT_STREQ(c.mode, "pulse") << "a phase-mode frame's figure is always reliable";
      continue;
    }
    const double shown = strtod(json.output.c_str() + at + 6, nullptr);
    const size_t e = json.output.find("\"ppmError\":");
    const double error = strtod(json.output.c_str() + e + 11, nullptr);
    EXPECT_LE(error, 20.0);
    EXPECT_LE(std::fabs(shown - c.ppm), 3 * error + 1) << json.output;
    if (c.ppm == 200) {
      const Result line = tool("decode --frames " + shifted);
      char expected[64];
      snprintf(expected, sizeof expected, "clock %+.0f \u00b1 ", shown);
      EXPECT_NE(line.output.find(expected), std::string::npos) << line.output;
    }
  }
}

}  // namespace
