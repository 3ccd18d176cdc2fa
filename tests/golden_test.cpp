// The golden verdict corpus: every recording of tests/golden, fed to fresh engines set up as a
// pure listener in each receiver mode and as each phone of the recorded conversation, gives the
// event stream stored in tests/golden/expected (frames heard, deliveries, errors, timer firings
// and sounds, each at its sample) at block sizes 1, 128 and 4096, with the exact receivers, and
// the one stored in tests/golden/expected_robust with the robust receivers (the default profile).
// A sound is handed over between blocks, so with 4096-sample blocks an answer or retransmission
// starts later and can cover the start of the next frame: the block sizes' streams differ there
// (tests/golden/expected*/phase_long_* and others), and each block size is held to its own.
//
// QUORVEL_GOLDEN_BLOCKS=1,4096 checks only those block sizes (for a quick look while working).
// QUORVEL_GOLDEN_UPDATE=1 writes the expected files from the code as it stands instead of
// checking them (tools/golden/make_corpus.sh): only for a change of behaviour that is meant.
#include "golden.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "link/link_state.h"

namespace quorvel::test {
namespace {

const std::string kCorpus = QUORVEL_GOLDEN_DIR;

// One receiver profile's expectations: where they are kept and at which block sizes.
struct Profile {
  ReceiverProfile profile;
  const char* expected;  // directory under tests/golden
  std::vector<uint32_t> blockSizes;
};
const Profile kExactProfile{ReceiverProfile::kExact, "expected", {1, 128, 4096}};
const Profile kRobustProfile{ReceiverProfile::kRobust, "expected_robust", {1, 128, 4096}};

bool updating() {
  const char* v = std::getenv("QUORVEL_GOLDEN_UPDATE");
  return v != nullptr && std::string(v) == "1";
}

// --- The manifest: tests/golden/corpus.txt ------------------------------------------------------

struct Recording {
  std::string name;
  int channels = 0;
  std::vector<std::string> options;  // as quorvel simulate takes them
};

std::vector<Recording> readManifest() {
  std::vector<Recording> out;
  std::ifstream in(kCorpus + "/corpus.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Recording r;
    if (!(words >> r.name >> r.channels)) continue;
    for (std::string w; words >> w;) r.options.push_back(w);
    out.push_back(std::move(r));
  }
  return out;
}

// What quorvel simulate did on each phone, read from its options (the tool's defaults where an
// option is absent), so that a phone's part can be played again against the other's sounds. Every
// option but --no-close takes one value.
cli::SimulateOptions readOptions(const std::vector<std::string>& words) {
  cli::SimulateOptions o;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& k = words[i];
    if (k == "--no-close") {
      o.noClose = true;
      continue;
    }
    if (++i >= words.size()) break;
    const std::string& v = words[i];
    const int32_t n = static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 10));
    if (k == "--mode") o.mode = v;
    if (k == "--message") o.message = v;
    if (k == "--reply") o.reply = v;
    if (k == "--farewell") o.farewell = v;
    if (k == "--long") o.longMessage = n;
    if (k == "--ack") o.ackMs = n;
    if (k == "--retries") o.retries = n;
    if (k == "--repeat") o.repeat = n;
    if (k == "--app-id") o.appId = n;
    if (k == "--peer-app-id") o.peerAppId = n;
    if (k == "--seed") o.seed = std::strtoull(v.c_str(), nullptr, 10);
  }
  return o;
}

int32_t modeOf(const std::string& name) {
  return name == "phase" ? kModePhase : name == "both" ? kModePulse | kModePhase : kModePulse;
}

std::vector<uint8_t> bytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

// --- The cases --------------------------------------------------------------------------------

struct Case {
  std::string name;  // also the expected file's name
  std::string recording;
  int channel = 0;  // 0: B's microphone, 1: A's
  GoldenScenario scenario;
};

void addConversationCases(const Recording& r, std::vector<Case>& out) {
  const cli::SimulateOptions s = readOptions(r.options);
  const int32_t mode = modeOf(s.mode);
  const int32_t appIdB = s.peerAppId >= 0 ? s.peerAppId : s.appId;
  const char* names[] = {"", "listen_pulse", "listen_phase", "listen_both"};
  for (int32_t mode = 1; mode <= 3; ++mode) {
    Case c{r.name + "_" + names[mode], r.name, 0, {}};
    c.scenario.mode = mode;
    c.scenario.appId = appIdB;
    out.push_back(c);
  }
  if (r.channels < 2) return;

  // As quorvel simulate drives its phones: the same sendMessage arguments, and calendars that
  // draw the same identifiers for a conversation that phone opens.
  const int32_t interval = s.ackMs > 0 ? cli::engineTimerUnits(s.ackMs) : 0;
  const int32_t count = s.ackMs > 0 ? s.retries : (s.repeat > 1 ? s.repeat : 0);
  const int64_t calendar = 1700000000 + static_cast<int64_t>(s.seed % 100000) * 3600;

  Case b{r.name + "_b_answers", r.name, 0, {}};
  b.scenario.mode = mode;
  b.scenario.appId = appIdB;
  b.scenario.calendarSeconds = calendar + 7919;
  b.scenario.onDelivery.push_back({bytesOf(s.reply), interval, count, false});
  out.push_back(b);

  Case a{r.name + "_a_opens", r.name, 1, {}};
  a.scenario.mode = mode;
  a.scenario.appId = s.appId;
  a.scenario.calendarSeconds = calendar;
  if (s.longMessage > 0 && mode == kModePhase) {
    // The sender of a long phase-mode message hears the 7-byte continueRequests.
    a.scenario.setExpectedLength = true;
    a.scenario.expectedMin = -1;
    a.scenario.expectedMax = 232;
  }
  a.scenario.atStart =
      GoldenSend{s.longMessage > 0 ? cli::simulatedLongMessage(s.longMessage) : bytesOf(s.message),
                 interval, count, false};
  if (!s.noClose) a.scenario.onDelivery.push_back({bytesOf(s.farewell), interval, count, true});
  out.push_back(a);
}

std::vector<Case> corpusCases() {
  std::vector<Case> out;
  for (const Recording& r : readManifest()) addConversationCases(r, out);

  // Parts that no recorded phone played: a message nobody answers, in ack mode (retransmitted
  // until the retries run out, or put off while a receiver is busy) and without (the answer
  // timeout, restarted by false frames out of the noise); and a listener whose application id
  // differs from the sender's.
  const GoldenSend unanswered{bytesOf("Anyone there?"), 300, 2, false};
  Case ack{"noise_white_open_ack_unanswered", "noise_white", 0, {}};
  ack.scenario.mode = kModePulse;
  ack.scenario.atStart = unanswered;
  out.push_back(ack);

  // Retransmissions come due while the phase-mode receiver hears the long fragments: each waits
  // until the receiver is no longer busy.
  Case busy{"phase_long_open_ack_busy", "phase_long", 0, {}};
  busy.scenario.mode = kModePulse | kModePhase;
  busy.scenario.atStart = GoldenSend{bytesOf("Anyone there?"), 100, 4, false};
  out.push_back(busy);

  Case timeout{"noise_pink_open_ask_timeout", "noise_pink", 0, {}};
  timeout.scenario.mode = 3;
  timeout.scenario.askTimeoutMs = 1500;
  timeout.scenario.confText = "75";
  timeout.scenario.atStart = GoldenSend{bytesOf("Anyone there?"), 0, 0, false};
  out.push_back(timeout);

  Case app{"pulse_white_listen_wrong_app", "pulse_white", 0, {}};
  app.scenario.mode = 3;
  app.scenario.appId = 5;
  out.push_back(app);
  return out;
}

// --- Recordings and expected files ----------------------------------------------------------

// One channel of a 16-bit 44100 Hz recording of the corpus; empty with error set on failure.
std::vector<int16_t> readChannel(const std::string& name, int channel, std::string& error) {
  const std::string path = kCorpus + "/" + name + ".flac";
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    error = "cannot read " + path + ": " + sf_strerror(nullptr) +
            " (run tools/golden/make_corpus.sh to make the corpus)";
    return {};
  }
  std::vector<int16_t> all(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_short(f, all.data(), info.frames);
  sf_close(f);
  if (info.samplerate != 44100 || channel >= info.channels || got != info.frames) {
    error = path + ": expected 44100 Hz with at least " + std::to_string(channel + 1) +
            " channel(s), found " + std::to_string(info.samplerate) + " Hz, " +
            std::to_string(info.channels) + " channel(s)";
    return {};
  }
  std::vector<int16_t> out(static_cast<size_t>(info.frames));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = all[i * static_cast<size_t>(info.channels) + static_cast<size_t>(channel)];
  }
  return out;
}

std::string expectedPath(const Profile& p, const Case& c) {
  return kCorpus + "/" + p.expected + "/" + c.name + ".txt";
}

// An expected file: sections "blocks B..." ... "end", each the event list at those block sizes.
using Sections = std::map<uint32_t, std::vector<std::string>>;

bool readExpected(const std::string& path, Sections& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::vector<uint32_t> blocks;
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("blocks ", 0) == 0) {
      std::istringstream words(line.substr(7));
      blocks.clear();
      events.clear();
      for (uint32_t b; words >> b;) blocks.push_back(b);
    } else if (line == "end") {
      for (uint32_t b : blocks) out[b] = events;
    } else {
      events.push_back(line);
    }
  }
  return true;
}

void writeExpected(const Profile& p, const Case& c, const Sections& streams) {
  std::ofstream out(expectedPath(p, c));
  // The exact profile's files came first and name no profile.
  const char* profile = p.profile == ReceiverProfile::kExact ? "" : ", receiver profile robust";
  out << "# Golden event stream of " << c.recording << ".flac, channel " << c.channel + 1 << profile
      << ", as the engine gave it when tools/golden/make_corpus.sh wrote this file.\n"
      << "# Each line: the sample, then the event (tests/support/golden.h lists them).\n";
  // Block sizes with the same stream share a section.
  const std::vector<uint32_t>& sizes = p.blockSizes;
  std::vector<bool> done(sizes.size(), false);
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (done[i]) continue;
    const std::vector<std::string>& events = streams.at(sizes[i]);
    out << "blocks";
    for (size_t j = i; j < sizes.size(); ++j) {
      if (!done[j] && streams.at(sizes[j]) == events) {
        out << " " << sizes[j];
        done[j] = true;
      }
    }
    out << "\n";
    for (const std::string& e : events) out << e << "\n";
    out << "end\n";
  }
}

std::vector<std::string> verdictsOf(const std::vector<std::string>& events) {
  std::vector<std::string> v;
  for (const std::string& e : events) {
    if (e.find(" verdict ") != std::string::npos) v.push_back(e);
  }
  return v;
}

std::vector<uint32_t> blockSizes(const Profile& p) {
  if (const char* v = std::getenv("QUORVEL_GOLDEN_BLOCKS")) {
    std::vector<uint32_t> out;
    std::istringstream words(v);
    for (std::string w; std::getline(words, w, ',');) {
      out.push_back(static_cast<uint32_t>(std::strtoul(w.c_str(), nullptr, 10)));
    }
    return out;
  }
  return p.blockSizes;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = corpusCases();
  return all;
}

void reproduce(const Profile& p, size_t index) {
  Case c = cases()[index];
  c.scenario.profile = p.profile;
  std::string error;
  const std::vector<int16_t> samples = readChannel(c.recording, c.channel, error);
  ASSERT_TRUE(error.empty()) << error;

  if (updating()) {
    Sections streams;
    for (uint32_t b : p.blockSizes) {
      streams[b] = goldenStream(c.scenario, samples.data(), samples.size(), b);
    }
    writeExpected(p, c, streams);
    bool sameVerdicts = true;
    for (uint32_t b : p.blockSizes) {
      sameVerdicts = sameVerdicts && verdictsOf(streams[b]) == verdictsOf(streams[1]);
    }
    printf("%s (%s): %zu events; verdicts %s at every block size\n", c.name.c_str(), p.expected,
           streams[1].size(), sameVerdicts ? "the same" : "DIFFER");
    return;
  }

  Sections expected;
  ASSERT_TRUE(readExpected(expectedPath(p, c), expected))
      << "no expected file " << expectedPath(p, c) << " (tools/golden/make_corpus.sh writes it)";
  for (uint32_t b : blockSizes(p)) {
    SCOPED_TRACE(testing::Message()
                 << c.name << ", channel " << c.channel + 1 << ", " << p.expected << ", block size "
                 << b << " (each event begins with its sample)");
    const auto want = expected.find(b);
    ASSERT_NE(want, expected.end()) << "no expectation for block size " << b;
    EXPECT_TRUE(
        sameEvents(want->second, goldenStream(c.scenario, samples.data(), samples.size(), b)));
  }
}

std::string caseName(const testing::TestParamInfo<size_t>& p) {
  return cases()[p.param].name;
}

class Golden : public testing::TestWithParam<size_t> {};
TEST_P(Golden, ReproducesTheStoredEventStream) {
  reproduce(kExactProfile, GetParam());
}
INSTANTIATE_TEST_SUITE_P(Corpus, Golden, testing::Range<size_t>(0, cases().size()), caseName);

class GoldenRobust : public testing::TestWithParam<size_t> {};
TEST_P(GoldenRobust, ReproducesTheStoredEventStream) {
  reproduce(kRobustProfile, GetParam());
}
INSTANTIATE_TEST_SUITE_P(Corpus, GoldenRobust, testing::Range<size_t>(0, cases().size()), caseName);

// An empty or unreadable manifest would leave nothing to check, and an expected file that no
// case reads would check nothing.
TEST(GoldenCorpus, ListsItsRecordingsAndEveryExpectedFileHasItsCase) {
  const std::vector<Recording> recordings = readManifest();
  ASSERT_FALSE(recordings.empty()) << "no recordings listed in " << kCorpus << "/corpus.txt";
  for (const Recording& r : recordings) {
    std::string error;
    EXPECT_FALSE(readChannel(r.name, r.channels - 1, error).empty()) << error;
  }
  std::set<std::string> names;
  for (const Case& c : cases()) names.insert(c.name + ".txt");
  for (const Profile* p : {&kExactProfile, &kRobustProfile}) {
    for (const auto& f : std::filesystem::directory_iterator(kCorpus + "/" + p->expected)) {
      EXPECT_EQ(names.count(f.path().filename().string()), 1u)
          << f.path() << " belongs to no case (tools/golden/make_corpus.sh removes it)";
    }
  }
}

}  // namespace
}  // namespace quorvel::test
