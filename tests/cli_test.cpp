// The quorvel command line tool, run as a program: round trips through sound files and pipes, the
// simulated conversation, and the messages and exit codes of bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

#ifdef QUORVEL_CLI
const std::string kTool = QUORVEL_CLI;
#else
const std::string kTool;
#endif

struct Result {
  int code;
  std::string output;  // standard output and standard error together
};

Result run(const std::string& command) {
  Result r{-1, ""};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    if (kTool.empty()) GTEST_SKIP() << "the quorvel tool is not built (QUORVEL_TOOLS=OFF)";
    std::string pattern = testing::TempDir() + "quorvel_cli_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override {
    if (!dir_.empty()) run("rm -rf '" + dir_ + "'");
  }

  std::string path(const std::string& name) const { return dir_ + name; }
  Result quorvel(const std::string& args) const { return run("'" + kTool + "' " + args); }
  void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> readFile(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string dir_;
};

TEST_F(Cli, EncodeThenDecodeTextAndBinaryInBothModes) {
  const std::vector<uint8_t> binary = {0x00, 0x01, 0xFF, 0x80, 0x7F, 0x1B, 0x09, 0x7B, 0x0A, 0xC3};
  writeFile("message.bin", binary);
  for (const std::string mode : {"pulse", "phase"}) {
    SCOPED_TRACE(mode);
    const std::string wav = path(mode + ".wav");
    Result enc = quorvel("encode 'Hello, \"room\"' --app-id 513 --mode " + mode + " -o " + wav);
    ASSERT_EQ(enc.code, 0) << enc.output;
    Result dec = quorvel("decode --json --app-id 513 " + wav);
    EXPECT_EQ(dec.code, 0) << dec.output;
    EXPECT_NE(dec.output.find("\"length\":13,\"text\":\"Hello, \\\"room\\\"\"}"), std::string::npos)
        << dec.output;

    // Another application id: heard, rejected, nothing delivered.
    Result other = quorvel("decode --app-id 514 " + wav);
    EXPECT_EQ(other.code, 3) << other.output;
    EXPECT_NE(other.output.find("rejected: Invalid appId (the message is for app id 513"),
              std::string::npos)
        << other.output;

    const std::string bin = path(mode + "-bin.flac");
    enc = quorvel("encode -f " + path("message.bin") + " --mode " + mode + " -o " + bin);
    ASSERT_EQ(enc.code, 0) << enc.output;
    dec = quorvel("decode --frames " + bin);
    EXPECT_EQ(dec.code, 0) << dec.output;
    EXPECT_NE(dec.output.find("message, 10 bytes (hex): 0001ff807f1b097b0ac3"), std::string::npos)
        << dec.output;
    EXPECT_NE(dec.output.find("frame: " + mode + ", good CRC, 18 B frame id"), std::string::npos)
        << dec.output;
  }

  // Bytes that are nearly text: a UTF-16 surrogate and a C1 control are not UTF-8 a JSON reader or
  // a terminal should get, so they come as hex; real UTF-8 comes as text.
  writeFile("nearly.bin", {'a', 0xED, 0xA0, 0x80, 'b', 0xC2, 0x9B, 'c'});
  writeFile("utf8.bin", {'h', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80});
  ASSERT_EQ(quorvel("encode -f " + path("nearly.bin") + " -o " + path("nearly.wav")).code, 0);
  ASSERT_EQ(quorvel("encode -f " + path("utf8.bin") + " -o " + path("utf8.wav")).code, 0);
  Result dec = quorvel("decode --json " + path("nearly.wav"));
  EXPECT_NE(dec.output.find("\"hex\":\"61eda08062c29b63\""), std::string::npos) << dec.output;
  dec = quorvel("decode --json " + path("utf8.wav"));
  EXPECT_NE(dec.output.find("\"text\":\"h\xC3\xA9\xF0\x9F\x98\x80\""), std::string::npos)
      << dec.output;
}

TEST_F(Cli, DecodesA48kHzStereoFileAndRawPipes) {
  const std::string wav = path("stereo48k.wav");
  Result enc = quorvel("encode 'at another rate' --mode phase --rate 48000 --channels 2 -o " + wav);
  ASSERT_EQ(enc.code, 0) << enc.output;
  const std::vector<uint8_t> header = readFile("stereo48k.wav");
  ASSERT_GE(header.size(), 44u);
  EXPECT_EQ(header[22] | header[23] << 8, 2);  // channels
  EXPECT_EQ(header[24] | header[25] << 8 | header[26] << 16 | header[27] << 24, 48000);
  Result dec = quorvel("decode " + wav);
  EXPECT_EQ(dec.code, 0) << dec.output;
  EXPECT_NE(dec.output.find("message, 15 bytes: at another rate"), std::string::npos) << dec.output;

  // A sound file through a pipe (read once, from its first byte).
  Result pipe = run("cat '" + wav + "' | '" + kTool + "' decode /dev/stdin");
  EXPECT_EQ(pipe.code, 0) << pipe.output;
  EXPECT_NE(pipe.output.find("message, 15 bytes: at another rate"), std::string::npos)
      << pipe.output;

  // Raw 16-bit PCM through pipes, as with aplay and arecord.
  for (const std::string reader : {"decode -", "listen -"}) {
    Result piped = run("'" + kTool + "' encode piped --mode pulse -o - | '" + kTool + "' " +
                       reader + " --json");
    EXPECT_EQ(piped.code, 0) << reader << ": " << piped.output;
    EXPECT_NE(piped.output.find("\"text\":\"piped\""), std::string::npos)
        << reader << ": " << piped.output;
  }
}

TEST_F(Cli, SimulatedConversationDeliversOnBothSidesAndRecordsTheAir) {
  const std::string air = path("air.wav");
  Result sim = quorvel(
      "simulate --mode phase --snr 25 --ppm 60 --echo 8:-12 --drop-a 1 --ack 300 "
      "--record " +
      air);
  EXPECT_EQ(sim.code, 0) << sim.output;
  for (const char* line :
       {"A sound lost on its way to B", "(retransmission)",
        "B delivers 19 B \"Hello B, this is A.\"", "A delivers 13 B \"Hi A, B here.\"",
        "B delivers 4 B \"Bye!\"", "outcome: A->B delivered, B->A delivered, closed, 0 error(s)"}) {
    EXPECT_NE(sim.output.find(line), std::string::npos) << line << "\n" << sim.output;
  }
  Result dec = quorvel("decode --frames " + air);
  EXPECT_NE(dec.output.find("message, 19 bytes: Hello B, this is A."), std::string::npos)
      << dec.output;

  // A long message in phase mode: two fragments, the second fetched with a 7-byte continue request
  // that a listener at the bounds of load hears and rejects for its length.
  Result frag = quorvel("simulate --mode phase --long 300 --record " + air);
  EXPECT_EQ(frag.code, 0) << frag.output;
  EXPECT_NE(frag.output.find("B delivers 300 B \"The quick brown fox"), std::string::npos)
      << frag.output;
  dec = quorvel("decode --frames " + air);
  EXPECT_NE(dec.output.find("frame: phase, bad, length byte 7, outside the 9 to 248 that this "
                            "receiver takes"),
            std::string::npos)
      << dec.output;

  // Without a close the peers' answer timeouts end the conversation.
  Result open = quorvel("simulate --mode pulse --no-close");
  EXPECT_EQ(open.code, 0) << open.output;
  EXPECT_NE(open.output.find("error 2 \"Ask Timeout\""), std::string::npos) << open.output;

  Result tries = quorvel("simulate --tries 3 --snr 30 --quiet");
  EXPECT_EQ(tries.code, 0) << tries.output;
  EXPECT_NE(tries.output.find("delivered A->B 3/3, B->A 3/3, whole conversation 3/3"),
            std::string::npos)
      << tries.output;
}

TEST_F(Cli, BadInputGivesItsMessageAndANonZeroExitCode) {
  std::vector<uint8_t> noise(5000);
  uint32_t x = 12345;
  for (uint8_t& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  writeFile("noise.wav", noise);
  writeFile("empty.wav", {});
  ASSERT_EQ(quorvel("encode 'cut short' --mode phase -o " + path("whole.wav")).code, 0);
  std::vector<uint8_t> whole = readFile("whole.wav");
  // A WAV header that promises more than the file holds, then the rest of the data overwritten.
  std::vector<uint8_t> corrupt(whole.begin(),
                               whole.begin() + static_cast<ptrdiff_t>(whole.size() / 3));
  for (size_t i = 44; i < corrupt.size(); i += 7) corrupt[i] ^= 0x5A;
  writeFile("corrupt.wav", corrupt);
  std::vector<uint8_t> headerOnly(whole.begin(), whole.begin() + 44);
  writeFile("header.wav", headerOnly);
  const std::string tooLong(239, 'x');
  // A header that declares 1 sample per second, a rate no converter brings to 44100.
  std::vector<uint8_t> slow = whole;
  for (int i = 0; i < 8; ++i) slow[24 + i] = i == 0 ? 1 : i == 4 ? 2 : 0;  // rate 1, 2 bytes/s
  writeFile("slow.wav", slow);

  struct Case {
    std::string args;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"decode " + path("missing.wav"), 1, "cannot open " + path("missing.wav")},
      {"decode " + path("noise.wav"), 1, "is not a sound file that can be read"},
      {"decode " + path("empty.wav"), 1, "empty input: " + path("empty.wav") + " is an empty file"},
      {"decode " + path("header.wav"), 1, "holds no samples"},
      {"decode " + path("corrupt.wav"), 3, "no message found"},
      {"decode " + path("slow.wav"), 1,
       "declares a sample rate of 1 Hz, which cannot be converted"},
      {"decode " + dir_, 1, "it is a directory"},
      {"decode - < /dev/null", 1, "empty input: standard input held no samples"},
      {"encode '' -o " + path("x.wav"), 1, "empty input: there is no message to encode"},
      {"encode " + tooLong + " --mode phase -o " + path("x.wav"), 1,
       "at most 238 bytes in phase mode"},
      {"encode " + tooLong.substr(0, 232) + " -o " + path("x.wav"), 1,
       "at most 231 bytes in pulse mode"},
      {"encode hi -o " + path("x.mp4"), 1, "cannot tell the sound format"},
      {"encode hi -o /nonexistent/dir/x.wav", 1, "cannot write /nonexistent/dir/x.wav"},
      {"encode -f " + path("missing.txt") + " -o " + path("x.wav"), 1, "cannot open"},
      {"encode -f " + dir_ + " -o " + path("x.wav"), 1, "cannot read " + dir_},
      {"encode -f /dev/zero -o " + path("x.wav"), 1, "message too long: more than 4096 bytes"},
      {"encode hi --rate 8000 -o " + path("x.wav"), 0,
       "warning: at 8000 Hz a file holds nothing above 4000 Hz"},
      {"encode hi --mode loud -o " + path("x.wav"), 2, "--mode"},
      {"encode hi", 2, "--output is required"},
      {"encode -o " + path("x.wav"), 2, "encode needs a TEXT or -f FILE"},
      {"decode x.wav --app-id 70000", 2, "--app-id"},
      {"simulate --echo 12", 2, "expected DELAY_MS:GAIN_DB"},
      {"simulate --snr nan", 2, "--snr: not a finite number of dB"},
      {"simulate --message " + std::string(4095, 'm'), 1,
       "message too long: --message has 4095 bytes"},
      {"simulate --quiet --seconds 1 --message " + tooLong.substr(0, 232), 3,
       "warning: --message: 232 bytes travel in 240-byte frames, which the pulse-mode receiver"},
      {"simulate --record -", 2, "--record -: name a sound file"},
      {"simulate --snr -20 --seconds 3 --quiet", 3, "A->B NOT delivered"},
      {"simulate --snr -20 --seconds 3 --quiet", 3, "stopped at the 3 s limit (--seconds)"},
      {"uncompress 1b0g", 1, "not a hex string"},
      {"frobnicate", 2, "unknown command frobnicate: use encode, decode, listen, simulate"},
  };
  for (const Case& c : cases) {
    const Result r = quorvel(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
  }

  // Five equal bytes 0x00 cannot travel in phase mode: written, with a warning.
  writeFile("zeros.bin", {'a', 0, 0, 0, 0, 0, 'b'});
  const Result warned =
      quorvel("encode -f " + path("zeros.bin") + " --mode phase -o " + path("z.wav"));
  EXPECT_EQ(warned.code, 0) << warned.output;
  EXPECT_NE(warned.output.find("warning: the frame holds more than 32 equal bits in a row"),
            std::string::npos)
      << warned.output;
}

TEST_F(Cli, CompressAndUncompressRoundTrip) {
  const Result packed = quorvel("compress 'key 0123456789abcdef0123456789ABCDEF end'");
  ASSERT_EQ(packed.code, 0) << packed.output;
  const std::string hex = packed.output.substr(0, packed.output.find('\n'));
  EXPECT_LT(hex.size() / 2, 40u) << "32 hex digits pack into 16 bytes behind their escape";
  const Result restored = quorvel("uncompress " + hex);
  EXPECT_EQ(restored.code, 0) << restored.output;
  EXPECT_EQ(restored.output, "key 0123456789ABCDEF0123456789ABCDEF end\n");
}

}  // namespace
