// The quorvel command line tool, run as a program: round trips through sound files and pipes, the
// simulated conversation, and the messages and exit codes of bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>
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

// What the tool hears is tested on both receiver profiles: decode, listen and simulate get the
// case's --receiver.
class CliHearing : public Cli, public testing::WithParamInterface<const char*> {
 protected:
  std::string withReceiver(const std::string& args) const {
    const std::string command = args.substr(0, args.find(' '));
    if (command != "decode" && command != "listen" && command != "simulate") return args;
    return command + " --receiver " + GetParam() + args.substr(command.size());
  }
  Result quorvel(const std::string& args) const { return Cli::quorvel(withReceiver(args)); }
};

TEST_P(CliHearing, EncodeThenDecodeTextAndBinaryInBothModes) {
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

    // Another application id: heard, rejected, nothing delivered; --openings says it as the
    // receiving engine does.
    Result other = quorvel("decode --app-id 514 " + wav);
    EXPECT_EQ(other.code, 3) << other.output;
    EXPECT_NE(other.output.find("rejected: Invalid appId, opening message, 13 bytes, " + mode +
                                ", frame "),
              std::string::npos)
        << other.output;
    EXPECT_NE(other.output.find("app id 513 rejected (this receiver has 514): Hello, \"room\""),
              std::string::npos)
        << other.output;
    other = quorvel("decode --openings --json --app-id 514 " + wav);
    EXPECT_EQ(other.code, 3) << other.output;
    EXPECT_NE(other.output.find("\"type\":\"rejected\""), std::string::npos) << other.output;
    EXPECT_NE(other.output.find("\"appId\":513,\"receiverAppId\":514}"), std::string::npos)
        << other.output;

    const std::string bin = path(mode + "-bin.flac");
    enc = quorvel("encode -f " + path("message.bin") + " --mode " + mode + " -o " + bin);
    ASSERT_EQ(enc.code, 0) << enc.output;
    dec = quorvel("decode --frames " + bin);
    EXPECT_EQ(dec.code, 0) << dec.output;
    EXPECT_NE(dec.output.find("opening message, 10 bytes, " + mode + ", frame "), std::string::npos)
        << dec.output;
    EXPECT_NE(dec.output.find(", app id 0 accepted (hex): 0001ff807f1b097b0ac3"), std::string::npos)
        << dec.output;
    EXPECT_NE(dec.output.find("frame: " + mode + ", good CRC, "), std::string::npos) << dec.output;
    EXPECT_NE(dec.output.find(" ppm: 18 B frame id"), std::string::npos) << dec.output;
    dec = quorvel("decode --openings " + bin);
    EXPECT_NE(dec.output.find("message, 10 bytes (hex): 0001ff807f1b097b0ac3"), std::string::npos)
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

TEST_P(CliHearing, DecodesA48kHzStereoFileAndRawPipes) {
  const std::string wav = path("stereo48k.wav");
  Result enc = quorvel("encode 'at another rate' --mode phase --rate 48000 --channels 2 -o " + wav);
  ASSERT_EQ(enc.code, 0) << enc.output;
  const std::vector<uint8_t> header = readFile("stereo48k.wav");
  ASSERT_GE(header.size(), 44u);
  EXPECT_EQ(header[22] | header[23] << 8, 2);  // channels
  EXPECT_EQ(header[24] | header[25] << 8 | header[26] << 16 | header[27] << 24, 48000);
  Result dec = quorvel("decode " + wav);
  EXPECT_EQ(dec.code, 0) << dec.output;
  EXPECT_NE(dec.output.find("message, 15 bytes, phase, frame "), std::string::npos) << dec.output;
  EXPECT_NE(dec.output.find("accepted: at another rate"), std::string::npos) << dec.output;

  // A sound file through a pipe (read once, from its first byte).
  Result pipe = run("cat '" + wav + "' | '" + kTool + "' " + withReceiver("decode /dev/stdin"));
  EXPECT_EQ(pipe.code, 0) << pipe.output;
  EXPECT_NE(pipe.output.find("accepted: at another rate"), std::string::npos) << pipe.output;

  // Raw 16-bit PCM through pipes, as with aplay and arecord.
  for (const std::string reader : {"decode -", "listen -"}) {
    Result piped = run("'" + kTool + "' encode piped --mode pulse -o - | '" + kTool + "' " +
                       withReceiver(reader + " --json"));
    EXPECT_EQ(piped.code, 0) << reader << ": " << piped.output;
    EXPECT_NE(piped.output.find("\"text\":\"piped\""), std::string::npos)
        << reader << ": " << piped.output;
  }

  // Raw PCM of other layouts, made by sox from the 48 kHz stereo file.
  struct RawCase {
    std::string soxType, options;
  };
  for (const RawCase& c : {RawCase{"-e signed -b 32", "--format s32"},
                           RawCase{"-e floating-point -b 32", "--format f32"}}) {
    Result raw = run("sox '" + wav + "' -t raw " + c.soxType + " - | '" + kTool +
                     "' decode - --rate 48000 --channels 2 " + c.options);
    EXPECT_EQ(raw.code, 0) << c.options << ": " << raw.output;
    EXPECT_NE(raw.output.find("accepted: at another rate"), std::string::npos)
        << c.options << ": " << raw.output;
  }
}

// The "time" of the JSON line in which what first occurs; -1 when it does not.
double timeOfLine(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  if (at == std::string::npos) return -1.0;
  const size_t line = text.rfind("\"time\":", at);
  return line == std::string::npos ? -1.0 : strtod(text.c_str() + line + 7, nullptr);
}

// The numbers that follow every occurrence of key (e.g. "\"ppm\":") in JSON lines.
std::vector<double> numbersAfter(const std::string& text, const std::string& key) {
  std::vector<double> v;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    v.push_back(strtod(text.c_str() + at + key.size(), nullptr));
  }
  return v;
}

TEST_P(CliHearing, SimulatedConversationDeliversOnBothSidesAndRecordsTheAir) {
  const std::string air = path("air.wav");
  Result sim = quorvel(
      "simulate --mode phase --snr 25 --ppm 60 --echo 8:-12 --drop-a 1 --ack 600 "
      "--record " +
      air);
  EXPECT_EQ(sim.code, 0) << sim.output;
  for (const char* line :
       {"A sound lost on its way to B", "(retransmission)",
        "B delivers 19 B \"Hello B, this is A.\"", "A delivers 13 B \"Hi A, B here.\"",
        "B delivers 4 B \"Bye!\"", "outcome: A->B delivered, B->A delivered, closed, 0 errors"}) {
    EXPECT_NE(sim.output.find(line), std::string::npos) << line << "\n" << sim.output;
  }
  // Both phones' messages in the recording of the air, in order, each answering the one before.
  Result dec = quorvel("decode " + air);
  EXPECT_EQ(dec.code, 0) << dec.output;
  std::cout << "decode of the recorded conversation:\n" << dec.output;
  const size_t opening = dec.output.find("opening message, 19 bytes, phase, frame ");
  const size_t reply = dec.output.find("reply message, 13 bytes, phase, frame ");
  const size_t closing = dec.output.find("closing message, 4 bytes, phase, frame ");
  ASSERT_NE(opening, std::string::npos) << dec.output;
  EXPECT_NE(dec.output.find("app id 0 accepted: Hello B, this is A."), std::string::npos);
  ASSERT_NE(reply, std::string::npos) << dec.output;
  ASSERT_NE(closing, std::string::npos) << dec.output;
  EXPECT_LT(opening, reply);
  EXPECT_LT(reply, closing);
  EXPECT_NE(dec.output.find(": Bye!"), std::string::npos) << dec.output;
  Result frames = quorvel("decode --frames --json " + air);
  const std::vector<double> ids = numbersAfter(frames.output, "\"frameIds\":[");
  const std::vector<double> answers = numbersAfter(frames.output, "\"replyToId\":");
  ASSERT_EQ(ids.size(), 3u) << frames.output;
  EXPECT_NE(frames.output.find("\"replyToId\":" + std::to_string(static_cast<int>(ids[1]))),
            std::string::npos)
      << "the closing message answers the reply\n"
      << frames.output;

  // A long message in phase mode: two fragments, the second fetched with a 7-byte continue request,
  // put together again.
  Result frag = quorvel("simulate --mode phase --long 300 --record " + air);
  EXPECT_EQ(frag.code, 0) << frag.output;
  EXPECT_NE(frag.output.find("B delivers 300 B \"The quick brown fox"), std::string::npos)
      << frag.output;
  dec = quorvel("decode --frames " + air);
  EXPECT_NE(dec.output.find("(2 fragments), app id 0 accepted: The quick brown fox"),
            std::string::npos)
      << dec.output;
  EXPECT_NE(dec.output.find("7 B frame id"), std::string::npos) << dec.output;
  EXPECT_NE(dec.output.find("(continue request)"), std::string::npos) << dec.output;
  // One engine at the bounds of load hears the continue request and refuses it for its length.
  dec = quorvel("decode --openings --frames " + air);
  EXPECT_NE(dec.output.find("frame: phase, "), std::string::npos) << dec.output;
  EXPECT_NE(dec.output.find("length byte 7, outside the 9 to 248 that this receiver takes"),
            std::string::npos)
      << dec.output;

  // Without a close the peers' answer timeouts end the conversation: --timeout is in
  // milliseconds of sound.
  Result open = quorvel("simulate --mode pulse --no-close --timeout 3000 --json");
  EXPECT_EQ(open.code, 0) << open.output;
  // B's answer timeout counts from the end of its reply's sound.
  const double replied = timeOfLine(open.output, "\"phone\":\"B\",\"event\":\"soundEnded\"");
  const double timedOut = timeOfLine(
      open.output, "\"phone\":\"B\",\"event\":\"error\",\"code\":2,\"text\":\"Ask Timeout\"");
  ASSERT_GT(replied, 0) << open.output;
  ASSERT_GT(timedOut, 0) << open.output;
  EXPECT_NEAR(timedOut - replied, 3.0, 0.1) << open.output;
  EXPECT_NE(open.output.find("{\"type\":\"outcome\",\"seed\":1,\"aToB\":true,\"bToA\":true"),
            std::string::npos)
      << open.output;

  Result tries = quorvel("simulate --tries 3 --snr 30 --quiet");
  EXPECT_EQ(tries.code, 0) << tries.output;
  EXPECT_NE(tries.output.find("delivered A->B 3/3, B->A 3/3, whole conversation 3/3"),
            std::string::npos)
      << tries.output;
}

// --ack is in milliseconds of sound: the retransmission comes that long after the sound before it
// ended.
TEST_F(Cli, TimeOptionsAreMillisecondsOfSound) {
  Result r = quorvel("simulate --mode phase --drop-a 1 --ack 1000 --json --seconds 5");
  const double ended = timeOfLine(r.output, "\"phone\":\"A\",\"event\":\"soundEnded\"");
  const double again = timeOfLine(r.output, "\"retransmission\":true");
  ASSERT_GT(ended, 0) << r.output;
  ASSERT_GT(again, 0) << r.output;
  EXPECT_GE(again - ended, 1.0) << r.output;
  EXPECT_LT(again - ended, 1.1) << r.output;
  // The JSON events carry what the transcript lines say.
  EXPECT_NE(r.output.find("\"event\":\"plays\",\"mode\":\"phase\",\"samples\":21632,"
                          "\"retransmission\":false,\"frame\":{\"length\":27,\"frameId\":"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\"last\":true,\"close\":false,\"appId\":0,\"hex\":\"1b"),
            std::string::npos)
      << r.output;
}

// Per frame: the clock offset of the recorder against the sender, and the SNR, measured in
// recordings of one direction of a simulated conversation at known settings.
TEST_F(Cli, FrameFiguresMatchTheSimulatedRoom) {
  for (const std::string mode : {"phase", "pulse"}) {
    SCOPED_TRACE(mode);
    const std::string air = path(mode + ".wav"), toB = path(mode + "-b.wav");
    ASSERT_EQ(
        quorvel("simulate --quiet --mode " + mode + " --snr 12 --ppm 400 --record " + air).code, 0);
    ASSERT_EQ(run("sox '" + air + "' '" + toB + "' remix 1").code, 0) << "sox is needed";
    Result dec = quorvel("decode --frames --json " + toB);
    const std::vector<double> ppm = numbersAfter(dec.output, "\"ppm\":");
    const std::vector<double> snr = numbersAfter(dec.output, "\"snrDb\":");
    ASSERT_EQ(ppm.size(), 2u) << "A's two frames reach B\n" << dec.output;
    for (size_t i = 0; i < ppm.size(); ++i) {
      EXPECT_NEAR(ppm[i], 400, 25) << dec.output;
      // The noise is 12 dB below the sound's RMS, silences included; over the sound alone the
      // ratio is up to 1.5 dB better.
      EXPECT_NEAR(snr[i], 13, 2) << dec.output;
    }
  }
}

// A false start in noise is classed noise and hidden; a real frame with bytes overwritten is
// damaged. The exact receivers are the ones that start on noise often (the robust ones a dozen
// times an hour), so they show the classing here.
TEST_F(Cli, BadFramesAreDamagedOrNoise) {
  ASSERT_EQ(
      run("sox -n -r 44100 -c 1 -b 16 '" + path("pink.wav") + "' synth 20 pinknoise vol 0.3").code,
      0)
      << "sox is needed";
  Result pink = quorvel("decode --receiver exact --frames " + path("pink.wav"));
  EXPECT_EQ(pink.code, 3) << pink.output;
  EXPECT_EQ(pink.output.find("frame:"), std::string::npos) << pink.output;
  pink = quorvel("decode --receiver exact --frames --all " + path("pink.wav"));
  EXPECT_NE(pink.output.find("frame: pulse, noise, bad CRC"), std::string::npos) << pink.output;
  EXPECT_EQ(pink.output.find("damaged"), std::string::npos) << pink.output;

  for (const std::string mode : {"phase", "pulse"}) {
    ASSERT_EQ(
        quorvel("encode 'a message that will be damaged' --mode " + mode + " -o " + path("d.wav"))
            .code,
        0);
    std::vector<uint8_t> wav = readFile("d.wav");
    // Loud noise over a stretch in the middle of the frame's bits (16-bit samples behind a 44-byte
    // header); the phase-mode bits begin 3712 samples in, the pulse-mode ones after the intro.
    const size_t from = mode == "phase" ? 8000 : 34000;
    uint32_t x = 99;
    for (size_t i = 44 + 2 * from; i < 44 + 2 * (from + 1500); ++i)
      wav[i] = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    writeFile("d.wav", wav);
    Result dec = quorvel("decode --receiver exact --frames " + path("d.wav"));
    EXPECT_NE(dec.output.find("frame: " + mode + ", damaged, bad CRC"), std::string::npos)
        << mode << "\n"
        << dec.output;
  }
}

// A frame whose pulse train drowns in loud noise just after its sync: the robust receiver follows
// it, then gives it up. --frames --all lists that attempt (when its sync came, how far it got,
// why it stopped), so that nothing at all under --all means nothing reached the receiver.
TEST_F(Cli, AttemptsGivenUpAreListedUnderAll) {
  ASSERT_EQ(quorvel("encode 'a message that will drown' --mode pulse -o " + path("a.wav")).code, 0);
  std::vector<uint8_t> wav = readFile("a.wav");
  uint32_t x = 7;
  for (size_t i = 44 + 2 * 32000; i < 44 + 2 * 60000 && i < wav.size(); ++i)
    wav[i] = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  writeFile("a.wav", wav);
  const Result frames = quorvel("decode --frames " + path("a.wav"));
  EXPECT_EQ(frames.output.find("attempt"), std::string::npos) << frames.output;
  const Result all = quorvel("decode --frames --all " + path("a.wav"));
  EXPECT_NE(all.output.find("attempt: pulse, given up after"), std::string::npos) << all.output;
  const Result json = quorvel("decode --frames --all --json " + path("a.wav"));
  EXPECT_NE(json.output.find("{\"type\":\"attempt\",\"time\":"), std::string::npos) << json.output;
}

// --jobs runs the tries in parallel with the results of a serial run, in seed order.
TEST_F(Cli, ParallelTriesGiveTheSerialResults) {
  const std::string tries = "simulate --tries 6 --snr -1 --seconds 5 --seed 40";
  const Result serial = quorvel(tries);
  const Result parallel = quorvel(tries + " --jobs 3");
  EXPECT_EQ(serial.output, parallel.output);
  EXPECT_EQ(serial.code, parallel.code);
  EXPECT_NE(serial.output.find("try 6 (seed 45)"), std::string::npos) << serial.output;
  const Result json = quorvel(tries + " --jobs 2 --json --quiet");
  EXPECT_NE(json.output.find("{\"type\":\"summary\",\"tries\":6,"), std::string::npos)
      << json.output;
}

INSTANTIATE_TEST_SUITE_P(BothProfiles, CliHearing, testing::Values("exact", "robust"),
                         [](const auto& info) { return std::string(info.param); });

// WAV headers as streaming writers leave them (the data size 0 or all ones, or the data chunk
// before the format chunk) are read as streams, with no warning about a length nobody declared;
// rates that libsndfile only calls an incomplete header get the tool's own message.
// listen - stops where --seconds and --once say, also on a stream that never ends, and refuses
// the options that need a sound card instead of ignoring them.
TEST_F(Cli, ListenOnAPipeHonoursItsStopsAndRefusesSoundCardOptions) {
  ASSERT_EQ(quorvel("encode first -o - > " + path("a.raw")).code, 0);
  ASSERT_EQ(quorvel("encode second -o - > " + path("b.raw")).code, 0);
  std::vector<uint8_t> two = readFile("a.raw");
  two.resize(two.size() + 2 * 2 * 44100, 0);  // 2 s of silence at 44100 Hz
  const std::vector<uint8_t> b = readFile("b.raw");
  two.insert(two.end(), b.begin(), b.end());
  writeFile("two.raw", two);
  const std::string endless =
      "(cat " + path("two.raw") + "; cat /dev/zero) | timeout 120 '" + kTool + "' listen - ";
  struct Case {
    std::string command;
    int code;
    bool first, second;  // which messages are printed
  };
  for (const Case& c : {Case{"listen - < " + path("two.raw"), 0, true, true},
                        Case{"listen - --once < " + path("two.raw"), 0, true, false},
                        Case{"listen - --seconds 2 < " + path("two.raw"), 0, true, false},
                        Case{"listen - --seconds 0.5 < " + path("two.raw"), 3, false, false}}) {
    const Result r = quorvel(c.command);
    EXPECT_EQ(r.code, c.code) << c.command << "\n" << r.output;
    EXPECT_EQ(r.output.find(": first") != std::string::npos, c.first) << c.command << r.output;
    EXPECT_EQ(r.output.find(": second") != std::string::npos, c.second) << c.command << r.output;
  }
  for (const auto& [options, code, message] :
       {std::tuple<std::string, int, std::string>{"--once", 0, ": first"},
        {"--seconds 6", 0, ": second"}}) {
    const Result r = run(endless + options);
    EXPECT_EQ(r.code, code) << options << "\n" << r.output;
    EXPECT_NE(r.output.find(message), std::string::npos) << options << "\n" << r.output;
  }
  for (const std::string option :
       {"--device 0", "--input 0", "--output 0", "--channel 2", "--volume -6", "--reply hi"}) {
    const Result r = quorvel("listen - " + option + " < " + path("two.raw"));
    EXPECT_EQ(r.code, 2) << option << "\n" << r.output;
    EXPECT_NE(r.output.find(option.substr(0, option.find(' ')) + ": listen - "), std::string::npos)
        << option << "\n"
        << r.output;
  }
}

TEST_F(Cli, UnusualWavHeadersAreReadAsStreamsOrRefusedInTheToolsWords) {
  ASSERT_EQ(quorvel("encode 'streamed' -o " + path("whole.wav")).code, 0);
  const std::vector<uint8_t> whole = readFile("whole.wav");
  ASSERT_GT(whole.size(), 44u);
  const std::vector<uint8_t> fmt(whole.begin() + 12, whole.begin() + 36);
  const std::vector<uint8_t> samples(whole.begin() + 44, whole.end());
  const auto le32 = [](uint32_t v) {
    return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  };
  const auto chunk = [&](const char* id, const std::vector<uint8_t>& body, uint32_t size) {
    std::vector<uint8_t> c(id, id + 4);
    const std::vector<uint8_t> n = le32(size);
    c.insert(c.end(), n.begin(), n.end());
    c.insert(c.end(), body.begin(), body.end());
    return c;
  };
  const auto wav = [&](const std::vector<std::vector<uint8_t>>& chunks, uint32_t riffSize) {
    std::vector<uint8_t> body{'W', 'A', 'V', 'E'};
    for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
    return chunk("RIFF", body, riffSize);
  };
  const auto withRate = [&](uint32_t rate) {
    std::vector<uint8_t> f = fmt;
    const std::vector<uint8_t> r = le32(rate);
    std::copy(r.begin(), r.end(), f.begin() + 12);
    return chunk("fmt ", std::vector<uint8_t>(f.begin() + 8, f.end()), 16);
  };
  const std::vector<uint8_t> format =
      chunk("fmt ", std::vector<uint8_t>(fmt.begin() + 8, fmt.end()), 16);
  const uint32_t n = static_cast<uint32_t>(samples.size());
  writeFile("all-ones.wav", wav({format, chunk("data", samples, 0xFFFFFFFFu)}, 0xFFFFFFFFu));
  writeFile("zero.wav", wav({format, chunk("data", samples, 0)}, 0));
  writeFile("data-first.wav", wav({chunk("data", samples, n), format}, 0));
  writeFile("rate0.wav", wav({withRate(0), chunk("data", samples, n)}, 0));
  writeFile("rate2g.wav", wav({withRate(0x80000000u), chunk("data", samples, n)}, 0));
  struct Case {
    std::string file;
    int code;
    std::string message;
  };
  for (const Case& c :
       {Case{"all-ones.wav", 0, "accepted: streamed"}, Case{"zero.wav", 0, "accepted: streamed"},
        Case{"data-first.wav", 0, "accepted: streamed"},
        Case{"rate0.wav", 1, "rate0.wav declares no channels or no sample rate"},
        Case{"rate2g.wav", 1,
             "declares a sample rate of 2147483648 Hz, which cannot be converted to 44100 Hz"}}) {
    const Result r = quorvel("decode " + path(c.file));
    EXPECT_EQ(r.code, c.code) << c.file << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.file << "\n" << r.output;
    EXPECT_EQ(r.output.find("declared"), std::string::npos) << c.file << "\n" << r.output;
    EXPECT_EQ(r.output.find("Internal error"), std::string::npos) << c.file << "\n" << r.output;
  }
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
  // Half of a file, its header unchanged.
  writeFile("half.wav",
            std::vector<uint8_t>(whole.begin(), whole.begin() + 44 + (whole.size() - 44) / 2));
  writeFile("zeros.bin", {'a', 0, 0, 0, 0, 0, 'b'});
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
       "declares a sample rate of 1 Hz: at 1 Hz a file holds nothing above 0 Hz, but both modes "
       "sound between 11 and 20 kHz"},
      {"decode " + path("half.wav"), 3,
       "warning: " + path("half.wav") + ": file ends at 0.19 s of 0.37 s declared"},
      {"decode - < " + path("whole.wav"), 1,
       "standard input starts with a RIFF/WAVE (WAV) header: it is a sound file, not raw PCM"},
      {"decode - --rate 8000 < " + path("noise.wav"), 1,
       "--rate 8000: at 8000 Hz a file holds nothing above 4000 Hz"},
      {"decode - --format s24 < " + path("noise.wav"), 2, "--format"},
      {"listen - < " + path("noise.wav"), 3, "no message heard"},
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
      {"decode --receiver 1 " + path("whole.wav"), 2, "not robust or exact: 1"},
      {"simulate --receiver fast", 2, "not robust or exact: fast"},
      {"encode hi", 2, "--output is required"},
      {"encode -o " + path("x.wav"), 2, "encode needs a TEXT or -f FILE"},
      {"decode x.wav --app-id 70000", 2, "--app-id"},
      {"simulate --echo 12", 2, "expected DELAY_MS:GAIN_DB"},
      {"simulate --room 0:2", 2, "expected DECAY_MS:DRR_DB"},
      {"simulate --snr nan", 2, "--snr: not a finite number of dB"},
      {"simulate --message " + std::string(4095, 'm'), 1,
       "message too long: --message has 4095 bytes"},
      // Pulse mode carries frames of at most 239 bytes: longer messages go in 233-byte fragments.
      {"simulate --quiet --message " + tooLong.substr(0, 232), 0, "A->B delivered, B->A delivered"},
      {"simulate --quiet --mode both --long 300", 0, "A->B delivered, B->A delivered, closed"},
      {"simulate --record -", 2, "--record -: name a sound file"},
      {"simulate --snr 3 --noise-dbfs -40", 2, "--snr excludes --noise-dbfs"},
      {"simulate --noise pink", 2,
       "--noise sets the colour of the noise that --snr or --noise-dbfs adds"},
      {"simulate --retries 2", 2, "--retries requires --ack"},
      {"simulate --ack 500 --repeat 2", 2, "--ack excludes --repeat"},
      {"simulate --seed -1", 2, "--seed"},
      {"simulate --message ''", 1, "empty input: --message is empty"},
      {"simulate --quiet --debug", 2, "--quiet excludes --debug"},
      {"encode -f " + path("zeros.bin") + " --mode phase -o " + path("z.wav"), 1,
       "the exact phase-mode receivers, which every engine has, cannot take it; use pulse mode "
       "(or --force"},
      {"encode -f " + path("zeros.bin") + " --mode phase --force -o " + path("z.wav"), 0,
       "warning: the frame holds more than 32 equal bits in a row"},
      {"encode x -o " + path("x.wav"), 0, "1 byte in pulse mode"},
      {"--version", 0, "quorvel 0.3.0"},
      {"help", 0, "Usage: quorvel [OPTIONS] SUBCOMMAND"},
      {"help simulate", 0, "--ack INT"},
      {"help frobnicate", 2, "help frobnicate: no such command"},
      {"simulate --snr -20 --seconds 3 --quiet", 3, "A->B NOT delivered"},
      {"simulate --snr -20 --seconds 3 --quiet", 3, "stopped at the 3 s limit (--seconds)"},
      {"uncompress 1b0g", 1, "not a hex string"},
      {"frobnicate", 2, "unknown command frobnicate: use encode, decode, listen, plot, simulate"},
  };
  for (const Case& c : cases) {
    const Result r = quorvel(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
  }

  // No help text shows a flag's default as "{false}"; usage names the program quorvel.
  for (const std::string command : {"encode", "decode", "listen", "plot", "simulate"}) {
    const Result help = quorvel(command + " --help");
    EXPECT_EQ(help.code, 0) << help.output;
    EXPECT_EQ(help.output.find("{false}"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("Usage: quorvel " + command + " [OPTIONS]"), std::string::npos)
        << help.output;
  }
}

// The bash completion offers the commands and each command's options, read from the help.
TEST_F(Cli, BashCompletionOffersCommandsAndOptions) {
  const std::string dir = kTool.substr(0, kTool.rfind('/'));
#ifdef QUORVEL_SOURCE_DIR
  const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/tools/quorvel/quorvel.bash";
#else
  const std::string script;
#endif
  const Result r =
      run("PATH='" + dir + "':$PATH bash -c 'source " + script +
          "; COMP_WORDS=(quorvel si); COMP_CWORD=1; _quorvel; echo ${COMPREPLY[*]}; "
          "COMP_WORDS=(quorvel decode --pl); COMP_CWORD=2; _quorvel; echo ${COMPREPLY[*]}'");
  EXPECT_EQ(r.output, "simulate\n--plot\n");
}

// The same seed makes the same sound, byte for byte; another seed another frame identifier.
TEST_F(Cli, EncodeWithASeedIsReproducible) {
  for (const char* name : {"a.wav", "b.wav"})
    ASSERT_EQ(quorvel("encode golden --seed 7 -o " + path(name)).code, 0);
  ASSERT_EQ(quorvel("encode golden --seed 8 -o " + path("c.wav")).code, 0);
  EXPECT_EQ(readFile("a.wav"), readFile("b.wav"));
  EXPECT_NE(readFile("a.wav"), readFile("c.wav"));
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
