// Two engines hold conversations through the simulated air: opening messages, replies, long
// messages in fragments, ack-mode retransmission over a lossy channel, repeat mode, closing and
// timeouts, in each modulation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.h"
#include "engine.h"
#include "harness.h"
#include "link/config.h"
#include "link/send.h"

namespace quorvel {
namespace {

using sim::Harness;
using sim::HarnessConfig;
using sim::Side;
using test::Bytes;

constexpr uint64_t kSecond = kSampleRate;

using test::bytesOf;

std::string profileName(ReceiverProfile p) {
  return p == ReceiverProfile::kExact ? "Exact" : "Robust";
}
const auto kBothProfiles = ::testing::Values(ReceiverProfile::kExact, ReceiverProfile::kRobust);

// Conversations run in each mode on each receiver profile: the link layer must not be able to tell
// the receivers apart.
class ConversationTest : public ::testing::TestWithParam<std::tuple<int32_t, ReceiverProfile>> {
 protected:
  int32_t mode() const { return std::get<0>(GetParam()); }
  // Real phones hear themselves.
  void start(HarnessConfig config = {}) {
    if (config.selfEchoDb == -INFINITY) config.selfEchoDb = -6.0;
    config.receivers = std::get<1>(GetParam());
    h = std::make_unique<Harness>(config);
    setMode(h->a(), mode());
    setMode(h->b(), mode());
  }
  bool deliveredTo(Side s, size_t n, uint64_t limit = 20 * kSecond) {
    return h->runUntil([&] { return h->host(s).delivered.size() >= n; }, limit);
  }
  std::string transcript() const { return h->transcriptText(); }
  std::unique_ptr<Harness> h;
};

TEST_P(ConversationTest, OpeningMessageIsDeliveredWithoutItsPrefix) {
  start();
  setAppId(h->a(), 4242);
  setAppId(h->b(), 4242);
  h->send(Side::kA, "hello, phone B");
  ASSERT_TRUE(deliveredTo(Side::kB, 1)) << transcript();
  EXPECT_EQ(h->hostB().delivered[0], bytesOf("hello, phone B"));
  const LinkState& b = h->b().link;
  EXPECT_EQ(b.currentId, h->a().link.currentId);
  EXPECT_EQ(b.previousId, 0);
  EXPECT_EQ(b.olderId, 0);
  EXPECT_EQ(b.conversationMode, mode() & kModePulse ? kModePulse : kModePhase);
  EXPECT_EQ(b.conversationOpen, 1);
  EXPECT_EQ(h->b().timer.routine, nullptr);
}

TEST_P(ConversationTest, WrongApplicationIdIsRejected) {
  start();
  setAppId(h->a(), 1);
  setAppId(h->b(), 2);
  h->send(Side::kA, "for another app");
  ASSERT_TRUE(h->runUntil([&] { return !h->hostB().errors.empty(); }, 10 * kSecond))
      << transcript();
  EXPECT_EQ(h->hostB().errors[0], (std::pair<int32_t, std::string>{3, "Invalid appId"}));
  ASSERT_FALSE(h->hostB().systemLines.empty());
  EXPECT_EQ(h->hostB().systemLines[0], (std::pair<int32_t, std::string>{3, "invalid appid"}));
  EXPECT_TRUE(h->hostB().delivered.empty());
  EXPECT_EQ(h->b().link.currentId, 0);
}

TEST_P(ConversationTest, RepliesGoBackAndForthAndACloseEndsBothSides) {
  start();
  h->send(Side::kA, "ping 1");
  ASSERT_TRUE(deliveredTo(Side::kB, 1)) << transcript();
  h->send(Side::kB, "pong 1");
  ASSERT_TRUE(deliveredTo(Side::kA, 1)) << transcript();
  EXPECT_EQ(h->hostA().delivered[0], bytesOf("pong 1"));
  h->send(Side::kA, "ping 2");
  ASSERT_TRUE(deliveredTo(Side::kB, 2)) << transcript();
  h->send(Side::kB, "pong 2, bye", 0, 0, true);
  ASSERT_TRUE(deliveredTo(Side::kA, 2)) << transcript();
  EXPECT_EQ(h->hostA().delivered[1], bytesOf("pong 2, bye"));
  h->runUntilQuiet(10 * kSecond);
  for (Side s : {Side::kA, Side::kB}) {
    EXPECT_EQ(h->engine(s).link.currentId, 0) << sim::sideName(s);
    EXPECT_EQ(h->engine(s).timer.routine, nullptr) << sim::sideName(s);
  }
  EXPECT_TRUE(h->hostA().errors.empty()) << transcript();
  EXPECT_TRUE(h->hostB().errors.empty()) << transcript();
}

TEST_P(ConversationTest, UnansweredConversationTimesOutAfterTheAnswerTimeout) {
  start();
  setAskTimeout(h->a(), 1000);  // 1000 ms by the timer rule: 88200 recorded samples
  h->send(Side::kA, "anyone there?");
  ASSERT_TRUE(deliveredTo(Side::kB, 1)) << transcript();
  // No answer can come while A's own sound plays: the timeout counts from its end.
  ASSERT_TRUE(h->runUntil([&] { return !h->playing(Side::kA); }, 10 * kSecond));
  const uint64_t played = h->events(sim::EventKind::kSoundEnded, Side::kA).at(0).time;
  ASSERT_TRUE(h->runUntil([&] { return !h->hostA().errors.empty(); }, 10 * kSecond));
  EXPECT_EQ(h->hostA().errors[0], (std::pair<int32_t, std::string>{2, "Ask Timeout"}));
  const uint64_t failed = h->events(sim::EventKind::kError, Side::kA).at(0).time;
  EXPECT_GE(failed - played, 88200u);
  EXPECT_LE(failed - played, 88200u + 2 * 1024);
  EXPECT_EQ(h->a().link.currentId, 0);
}

TEST_P(ConversationTest, AckModeGivesUpAfterItsRetriesWithNoPeer) {
  for (const int32_t count : {3, 0}) {
    HarnessConfig config;
    config.aToB.gainDb = -INFINITY;  // nobody hears A
    start(config);
    h->send(Side::kA, "hello?", 500, count);
    ASSERT_TRUE(h->runUntil([&] { return !h->hostA().errors.empty(); }, 30 * kSecond));
    EXPECT_EQ(h->soundsPlayed(Side::kA), static_cast<uint32_t>(1 + count));
    EXPECT_EQ(h->hostA().errors[0].first, 1);
    EXPECT_EQ(h->hostA().errors[0].second, "Exceeded retries (" + std::to_string(count) + ")");
  }
}

TEST_P(ConversationTest, AckModeRecoversFromDroppedSounds) {
  HarnessConfig config;
  config.aToB.dropSounds = {1, 2};  // B misses A's first two playings
  start(config);
  h->send(Side::kA, "are you there?", 700, 5);
  ASSERT_TRUE(deliveredTo(Side::kB, 1, 30 * kSecond)) << transcript();
  // Ack mode retransmits until the conversation moves on, so B's answer closes it.
  h->send(Side::kB, "yes", 700, 5, true);
  ASSERT_TRUE(deliveredTo(Side::kA, 1, 30 * kSecond)) << transcript();
  h->runUntilQuiet(30 * kSecond);
  EXPECT_EQ(h->hostB().delivered.size(), 1u) << transcript();
  EXPECT_EQ(h->hostA().delivered.size(), 1u) << transcript();
  EXPECT_TRUE(h->hostA().errors.empty()) << transcript();
  EXPECT_TRUE(h->hostB().errors.empty()) << transcript();
  EXPECT_EQ(h->soundsPlayed(Side::kA), 3u);
}

TEST_P(ConversationTest, RepeatModeSoundsTheFrameFourTimesAndDeliversOnce) {
  start();
  h->send(Side::kA, "repeat me", 0, 4);
  ASSERT_TRUE(deliveredTo(Side::kB, 1)) << transcript();
  h->runUntilQuiet(20 * kSecond);
  EXPECT_EQ(h->soundsPlayed(Side::kA), 1u);
  EXPECT_EQ(h->hostB().delivered.size(), 1u);
  EXPECT_EQ(h->a().link.repeatCount, 3);
}

TEST_P(ConversationTest, MissedAnswerIsPlayedAgainWhenThePeerRepeats) {
  HarnessConfig config;
  config.bToA.dropSounds = {1};  // A misses B's first answer and retransmits its message
  start(config);
  h->send(Side::kA, "question", 800, 4);
  ASSERT_TRUE(deliveredTo(Side::kB, 1)) << transcript();
  h->send(Side::kB, "answer");
  ASSERT_TRUE(deliveredTo(Side::kA, 1, 30 * kSecond)) << transcript();
  EXPECT_EQ(h->hostA().delivered[0], bytesOf("answer"));
  EXPECT_EQ(h->hostB().delivered.size(), 1u) << "the repeated question is not delivered again";
  const auto answers = h->events(sim::EventKind::kSoundStarted, Side::kB);
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers[1].data, answers[0].data) << "resent byte for byte";
}

TEST_P(ConversationTest, StalledConversationStillTimesOutInBackgroundNoise) {
  // False frames out of steady room noise must not keep a conversation whose peer went quiet
  // alive for ever: each side gives up within two answer timeouts.
  HarnessConfig config;
  config.aToB.noiseDbfs = config.bToA.noiseDbfs = -45.0;
  config.bToA.seed = 2;
  start(config);
  setAskTimeout(h->a(), 2000);
  setAskTimeout(h->b(), 2000);
  h->send(Side::kA, "ping");
  ASSERT_TRUE(deliveredTo(Side::kB, 1)) << transcript();
  h->send(Side::kB, "pong");
  ASSERT_TRUE(deliveredTo(Side::kA, 1)) << transcript();
  const uint64_t replied = h->now();
  ASSERT_TRUE(h->runUntil([&] { return !h->hostA().errors.empty() && !h->hostB().errors.empty(); },
                          20 * kSecond));
  EXPECT_EQ(h->hostA().errors[0].second, "Ask Timeout");
  EXPECT_EQ(h->hostB().errors[0].second, "Ask Timeout");
  EXPECT_LE(h->now() - replied, 2 * 176400u + 2 * kSecond);
}

INSTANTIATE_TEST_SUITE_P(ModesAndProfiles, ConversationTest,
                         ::testing::Combine(::testing::Values(kModePhase, kModePulse,
                                                              kModePhase | kModePulse),
                                            kBothProfiles),
                         [](const auto& info) {
                           const int32_t m = std::get<0>(info.param);
                           return std::string(m == kModePhase   ? "Phase"
                                              : m == kModePulse ? "Pulse"
                                                                : "Both") +
                                  profileName(std::get<1>(info.param));
                         });

// The conversations below run on each receiver profile too.
class ProfileTest : public ::testing::TestWithParam<ReceiverProfile> {};
using LongMessage = ProfileTest;
using LostSound = ProfileTest;
using Timers = ProfileTest;
using PhaseOnly = ProfileTest;
auto profileTestName = [](const auto& info) { return profileName(info.param); };
INSTANTIATE_TEST_SUITE_P(Profiles, LongMessage, kBothProfiles, profileTestName);
INSTANTIATE_TEST_SUITE_P(Profiles, LostSound, kBothProfiles, profileTestName);
INSTANTIATE_TEST_SUITE_P(Profiles, Timers, kBothProfiles, profileTestName);
INSTANTIATE_TEST_SUITE_P(Profiles, PhaseOnly, kBothProfiles, profileTestName);

// A whole conversation as quorvel simulate holds it: A's message (long or short), B's reply, A's
// farewell with a close; every message delivered once, no error on either side.
struct Exchange {
  Bytes message;
  int32_t interval = 0;  // sendMessage's interval and count, for all three messages
  int32_t count = 0;
};

void converse(Harness& h, const Exchange& x, uint64_t limit = 120 * kSecond) {
  const Bytes reply = bytesOf("Hi A, B here."), farewell = bytesOf("Bye!");
  h.send(Side::kA, x.message, x.interval, x.count);
  ASSERT_TRUE(h.runUntil([&] { return !h.hostB().delivered.empty(); }, limit))
      << h.transcriptText();
  h.send(Side::kB, reply, x.interval, x.count);
  ASSERT_TRUE(h.runUntil([&] { return !h.hostA().delivered.empty(); }, limit))
      << h.transcriptText();
  h.send(Side::kA, farewell, x.interval, x.count, true);
  ASSERT_TRUE(h.runUntil([&] { return h.hostB().delivered.size() >= 2; }, limit))
      << h.transcriptText();
  h.runUntilQuiet(limit);
  EXPECT_EQ(h.hostB().delivered, (std::vector<Bytes>{x.message, farewell})) << h.transcriptText();
  EXPECT_EQ(h.hostA().delivered, (std::vector<Bytes>{reply})) << h.transcriptText();
  EXPECT_TRUE(h.hostA().errors.empty()) << h.transcriptText();
  EXPECT_TRUE(h.hostB().errors.empty()) << h.transcriptText();
}

Bytes longMessage(size_t n) {
  Bytes m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>('a' + i % 26);
  return m;
}

// Two phones in one mode, on the receiver profile of the test.
Harness& twoPhones(std::unique_ptr<Harness>& h, int32_t mode, HarnessConfig config) {
  config.receivers = ProfileTest::GetParam();
  h = std::make_unique<Harness>(config);
  setMode(h->a(), mode);
  setMode(h->b(), mode);
  return *h;
}

// Long messages between phones that hear themselves, with no setup: in phase mode 240-byte
// fragments, whose continueRequests the sender hears whatever its expected-length bounds; in
// pulse mode (its receiver takes frames of at most 239 bytes) 233-byte ones.
TEST_P(LongMessage, TravelsInFragmentsCutForTheModeBetweenPhonesThatHearThemselves) {
  struct Case {
    int32_t mode;
    double selfEchoDb;
    std::vector<size_t> fragments;  // payloads of A's first three sounds
  };
  for (const Case& c :
       {Case{kModePhase, -6.0, {240, 240, 122}}, Case{kModePulse, -6.0, {233, 233, 136}},
        Case{kModePhase | kModePulse, -12.0, {233, 233, 136}}}) {
    SCOPED_TRACE(c.mode);
    HarnessConfig config;
    config.selfEchoDb = c.selfEchoDb;
    config.aToB.snrDb = config.bToA.snrDb = 20;
    config.bToA.seed = 2;
    std::unique_ptr<Harness> h;
    converse(twoPhones(h, c.mode, config), {longMessage(600)});
    std::vector<size_t> fragments;
    for (const auto& ev : h->events(sim::EventKind::kSoundStarted, Side::kA)) {
      fragments.push_back(ev.data.size() - kFrameOverhead);
    }
    fragments.resize(3);
    EXPECT_EQ(fragments, c.fragments);
  }
}

// The dispatcher drops copies of one sound and the engine's own sound heard back, and lets a
// genuine retransmission through: A's closing frame lost (B retransmits its reply, A answers with
// the closing frame again), or a long message's first fragment lost; nothing is delivered twice.
TEST_P(LostSound, RetransmissionsGetThroughAndNothingIsDeliveredTwice) {
  struct Case {
    int32_t mode;
    std::vector<uint32_t> dropA;
    size_t length;
  };
  for (const Case& c :
       {Case{kModePulse, {2}, 19}, Case{kModePhase, {2}, 19}, Case{kModePulse, {1}, 600},
        Case{kModePhase, {1}, 600}, Case{kModePhase, {2, 3}, 600}}) {
    SCOPED_TRACE(std::to_string(c.mode) + " length " + std::to_string(c.length));
    HarnessConfig config;
    config.selfEchoDb = -12.0;
    config.aToB.dropSounds = c.dropA;
    std::unique_ptr<Harness> h;
    converse(twoPhones(h, c.mode, config), {longMessage(c.length), 500, 3});
  }
}

// A's reply arrives while A's own retransmission of its opening message is still playing; A then
// sends its closing farewell, which ends the conversation, and hears the rest of that opening
// back. It must not take its own message for a new conversation (delivering it to itself and
// then B's retransmitted reply a second time). Both modes on, ack mode (1000 ms), B's first sound
// lost, as `quorvel simulate --ack 1000 --drop-b 1 --self-echo -12 --mode both` over its seeds
// (3 and 7 failed so, on the robust receivers), and seed 3 at self-echo levels from -30 to +6 dB.
TEST(OwnEcho, OwnOpeningStillPlayingAfterTheCloseIsNotANewConversation) {
  struct Case {
    uint64_t seed;
    double selfEchoDb;
  };
  std::vector<Case> cases;
  for (const uint64_t seed : {1, 2, 3, 4, 7}) cases.push_back({seed, -12.0});
  for (const double db : {-30.0, -18.0, -6.0, 0.0, 6.0}) cases.push_back({3, db});
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", self-echo " + std::to_string(c.selfEchoDb));
    HarnessConfig config;
    config.selfEchoDb = c.selfEchoDb;
    sim::ChannelConfig channel;
    channel.seed = c.seed;
    sim::setSymmetricChannel(config, channel);
    config.bToA.dropSounds = {1};
    Harness h(config);
    setMode(h.a(), kModePhase | kModePulse);
    setMode(h.b(), kModePhase | kModePulse);
    // The identifiers follow the calendar, which the tool moves on with the seed.
    for (const Side side : {Side::kA, Side::kB})
      h.host(side).calendarBase += static_cast<int64_t>(c.seed) * 3600;
    converse(h, {bytesOf("Hello B, this is A."), 500, 3});
  }
}

// Ack mode over lost sounds, as `quorvel simulate --ack MS --mode MODE` holds it over its seeds
// (the tool's MS are twice the engine's timer units). Each repeat of A's that B hears is answered
// as soon as A's sound is over; a retransmission of B's that falls due while its answer is still
// on the air waits for that playing. Before, B answered each repeat 400 ms late (its receiver was
// still marked busy by the repeat itself), into A's next retransmission, and was put off again
// until A had used its retries (phase, --ack 500 --drop-a 1 --drop-b 1: 0 of 100 seeds
// completed); or B's retransmission timer, pending while its answer played, counted a retry and
// gave up while that answer was on its way (both modes, --ack 700 --drop-b 1 --drop-b 2: seeds 3
// to 6 failed). Phase mode, --ack 1000 --drop-b 1 lost seeds 13 and 24 on the robust receiver of
// 74678d4, which held B's answer while it read a frame out of the tail of A's.
TEST(AckMode, RepeatsAreAnsweredOnceThePeersSoundIsOver) {
  struct Case {
    int32_t mode;
    int32_t interval;  // engine timer units
    std::vector<uint32_t> dropA, dropB;
    uint64_t seed;
  };
  const int32_t both = kModePhase | kModePulse;
  for (const Case& c : {Case{kModePhase, 250, {1}, {1}, 1}, Case{kModePhase, 250, {1}, {1}, 2},
                        Case{both, 350, {}, {1, 2}, 3}, Case{both, 350, {}, {1, 2}, 4},
                        Case{kModePhase, 500, {}, {1}, 13}, Case{kModePhase, 500, {}, {1}, 24}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", interval " + std::to_string(c.interval) +
                 ", seed " + std::to_string(c.seed));
    HarnessConfig config;
    sim::ChannelConfig channel;
    channel.seed = c.seed;
    sim::setSymmetricChannel(config, channel);
    config.aToB.dropSounds = c.dropA;
    config.bToA.dropSounds = c.dropB;
    Harness h(config);
    setMode(h.a(), c.mode);
    setMode(h.b(), c.mode);
    for (const Side side : {Side::kA, Side::kB})
      h.host(side).calendarBase += static_cast<int64_t>(c.seed) * 3600;
    converse(h, {bytesOf("Hello B, this is A."), c.interval, 3}, 30 * kSecond);
  }
}

// The receiver of a long message, outside ack mode, waits for the sender's ack-mode retries: two
// lost playings of a fragment take three fragments' airtime and two intervals, more than the
// answer timeout alone allows. So does a phone whose answer timeout would run out while the
// peer is still playing a long repeat-mode sound.
TEST_P(Timers, FitTheSendersRetriesAndARepeatedSound) {
  HarnessConfig config;
  config.aToB.dropSounds = {2, 3};
  std::unique_ptr<Harness> h;
  Harness& lossy = twoPhones(h, kModePulse, config);
  lossy.send(Side::kA, longMessage(600), 500, 3);
  ASSERT_TRUE(lossy.runUntil([&] { return !lossy.hostB().delivered.empty(); }, 60 * kSecond))
      << lossy.transcriptText();
  EXPECT_TRUE(lossy.hostB().errors.empty()) << lossy.transcriptText();

  // Fifty copies of each message: A's sound plays for 17 s, B's for 13 s, both longer than the
  // answer timeout of 10 s.
  for (const int32_t mode : {kModePulse, kModePhase}) {
    SCOPED_TRACE(mode);
    std::unique_ptr<Harness> h2;
    converse(twoPhones(h2, mode, {}), {bytesOf("Hello B, this is A."), 0, 50});
  }
}

// A phone built to the original timing (answers at once, answer timeout from the moment a frame
// is handed over) converses with one that has the new timing, in either role and either mode,
// with long messages in ack mode and each phone hearing itself.
TEST_P(Timers, NewTimingConversesWithTheOriginalTiming) {
  for (const int32_t mode : {kModePhase, kModePulse}) {
    for (const Side old : {Side::kA, Side::kB}) {
      SCOPED_TRACE(std::to_string(mode) + (old == Side::kA ? " A original" : " B original"));
      HarnessConfig config;
      config.selfEchoDb = -12.0;
      config.aToB.dropSounds = {2};
      std::unique_ptr<Harness> h;
      Harness& pair = twoPhones(h, mode, config);
      pair.engine(old).air.originalTiming = true;
      converse(pair, {longMessage(600), 500, 3});
    }
  }
}

// Both engines in phase mode only: every frame of the conversation, the opener's included, must go
// out in phase mode. (Messages of at least 3 bytes: with the load bounds the phase-mode receiver
// takes frames of 9 bytes and more.)
TEST_P(PhaseOnly, SixFrameConversationAndAMultiFrameOpening) {
  HarnessConfig config;
  config.selfEchoDb = -6.0;
  config.receivers = GetParam();
  Harness h(config);
  setMode(h.a(), kModePhase);
  setMode(h.b(), kModePhase);
  for (int i = 0; i < 3; ++i) {
    h.send(Side::kA, "from A #" + std::to_string(i));
    ASSERT_TRUE(
        h.runUntil([&] { return h.hostB().delivered.size() == size_t(i + 1); }, 20 * kSecond))
        << h.transcriptText();
    h.send(Side::kB, "from B #" + std::to_string(i));
    ASSERT_TRUE(
        h.runUntil([&] { return h.hostA().delivered.size() == size_t(i + 1); }, 20 * kSecond))
        << h.transcriptText();
  }
  for (Side s : {Side::kA, Side::kB})
    for (const auto& ev : h.events(sim::EventKind::kSoundStarted, s))
      EXPECT_EQ(ev.mode, kModePhase);

  // A 300-byte opening message: two fragments and a continueRequest, all in phase mode, with no
  // setup of the expected lengths.
  Harness h2(config);
  setMode(h2.a(), kModePhase);
  setMode(h2.b(), kModePhase);
  const Bytes message(300, 'm');
  h2.send(Side::kA, message);
  ASSERT_TRUE(h2.runUntil([&] { return !h2.hostB().delivered.empty(); }, 30 * kSecond))
      << h2.transcriptText();
  EXPECT_EQ(h2.hostB().delivered[0], message);
  for (Side s : {Side::kA, Side::kB})
    for (const auto& ev : h2.events(sim::EventKind::kSoundStarted, s))
      EXPECT_EQ(ev.mode, kModePhase);
}

}  // namespace
}  // namespace quorvel
