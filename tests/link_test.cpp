// Link protocol, one engine at a time: sending, retransmission, and every case of frame
// reception, driven by frames built here as a peer would send them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "frames.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/receive.h"
#include "link/send.h"
#include "modem/phase/phase_tx.h"
#include "test_engine.h"

namespace quorvel {
namespace {

using test::Bytes;
using test::bytesOf;
using test::frameOf;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t = std::make_unique<test::TestEngine>();
    initEngine(e(), 0);
    setMode(e(), kModePhase);
  }
  Engine& e() { return t->engine; }
  LinkState& s() { return t->engine.link; }
  test::RecordingHost& host() { return t->host; }

  void send(const Bytes& data, int32_t interval = 0, int32_t count = 0, int32_t close = 0) {
    sendMessage(e(), data.data(), static_cast<int32_t>(data.size()), interval, count, close);
  }
  void receive(const Bytes& frame, int32_t mode = kModePhase) {
    handleFrame(e(), frame.data(), static_cast<int32_t>(frame.size()), mode);
  }
  Bytes lastSent() const {
    return Bytes(t->engine.link.lastSentFrame,
                 t->engine.link.lastSentFrame + t->engine.link.lastSentLength);
  }
  FrameHeader lastHeader() const { return readFrameHeader(t->engine.link.lastSentFrame); }
  Bytes lastPayload() const {
    const Bytes f = lastSent();
    return Bytes(f.begin() + 4, f.end() - 2);
  }
  // Advances recorded time by ms milliseconds of the timer rule (88.2 samples per ms).
  void elapse(uint32_t ms) {
    std::vector<int16_t> silence(static_cast<size_t>(msToSamples(ms)) + 1, 0);
    feedSamples(e(), silence.data(), static_cast<int32_t>(silence.size()));
    feedSamples(e(), silence.data(), 0);
  }

  std::unique_ptr<test::TestEngine> t;
};

TEST_F(LinkTest, OneFrameOpeningMessage) {
  setAppId(e(), 0x1234);
  send(bytesOf("0123456789"));
  ASSERT_EQ(host().sounds.size(), 1u);
  EXPECT_EQ(host().sounds[0].samples.size(), phaseSoundLength(18, 0));
  EXPECT_EQ(host().sounds[0].playValue, 60);
  const Bytes f = lastSent();
  // The host is told the mode and the frame the sound carries.
  EXPECT_EQ(host().sounds[0].mode, kModePhase);
  EXPECT_EQ(host().sounds[0].frame, f);
  ASSERT_EQ(f.size(), 18u);
  EXPECT_EQ(f[4], 0x34);
  EXPECT_EQ(f[5], 0x12);
  EXPECT_EQ(lastHeader().lastFragment, 1);
  EXPECT_EQ(lastHeader().replyToId, 0);
  EXPECT_EQ(lastHeader().frameId, s().currentId);
  EXPECT_GE(s().currentId, 1);
  EXPECT_LE(s().currentId, kMaxFrameId);
  EXPECT_EQ(s().conversationOpen, 1);
  EXPECT_EQ(e().timer.routine, &answerTimeoutTimer);
  EXPECT_EQ(Bytes(s().resendFrame, s().resendFrame + s().resendFrameLength), f);
}

TEST_F(LinkTest, EmptyOpeningMessageCarriesOnlyThePrefixAndEmptyReplySendsNothing) {
  send({});
  EXPECT_EQ(lastSent().size(), 8u);
  s().closeAfterSend = 1;
  const size_t before = host().sounds.size();
  send({});  // inside the conversation: nothing sent, the pending close used up
  EXPECT_EQ(host().sounds.size(), before);
  EXPECT_EQ(s().closeAfterSend, 0);
}

TEST_F(LinkTest, IdentifiersAreDrawnFromTheSeededGeneratorAndReseededPerConversation) {
  host().seconds = 42;
  send(bytesOf("a"));
  Rand48 expected;
  expected.seed(42);
  EXPECT_EQ(s().currentId, expected.next() % 2040 + 1);
  const int32_t first = s().currentId;
  receive(frameOf(bytesOf("b"), 77, first));  // the peer's reply
  send(bytesOf("c"));                         // the next frame does not reseed
  EXPECT_EQ(lastHeader().replyToId, 77);
  EXPECT_EQ(s().currentId, expected.next() % 2040 + 1);
  resetConversation(e());
  send(bytesOf("d"));
  Rand48 again;
  again.seed(42);
  EXPECT_EQ(s().currentId, again.next() % 2040 + 1);
}

TEST_F(LinkTest, SendingModesFromIntervalAndCount) {
  struct Case {
    int32_t interval, count, ackMode, repeatCount, maxRetries;
    bool answerTimeout;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, true},  {0, 4, 0, 3, 0, true},    {0, 1, 0, 0, 0, true},
      {-1, 5, 0, 0, 0, true}, {500, 3, 1, 0, 3, false},
  };
  for (const Case& c : cases) {
    SetUp();
    send(bytesOf("hey"), c.interval, c.count);
    EXPECT_EQ(s().ackMode, c.ackMode) << c.interval << "," << c.count;
    EXPECT_EQ(s().repeatCount, c.repeatCount);
    EXPECT_EQ(s().maxRetries, c.maxRetries);
    EXPECT_EQ(e().timer.routine == &answerTimeoutTimer, c.answerTimeout);
    ASSERT_EQ(host().sounds.size(), 1u);
    EXPECT_EQ(host().sounds[0].samples.size(), phaseSoundLength(11, c.repeatCount));
  }
}

TEST_F(LinkTest, AckModeRetransmitsAfterEachPlayingUntilTheLimit) {
  send(bytesOf("ping"), 500, 3);
  const Bytes frame = lastSent();
  for (int retry = 1; retry <= 3; ++retry) {
    onSoundPlayed(e());
    EXPECT_EQ(e().timer.routine, &retransmitTimer);
    elapse(500);
    ASSERT_EQ(host().sounds.size(), static_cast<size_t>(1 + retry));
    EXPECT_EQ(host().sounds.back().samples, host().sounds[0].samples);
    EXPECT_EQ(lastSent(), frame);
  }
  EXPECT_TRUE(host().errors.empty());
  onSoundPlayed(e());
  elapse(500);
  EXPECT_EQ(host().sounds.size(), 4u);
  ASSERT_EQ(host().errors.size(), 1u);
  EXPECT_EQ(host().errors[0], (std::pair<int32_t, std::string>{1, "Exceeded retries (3)"}));
  EXPECT_EQ(s().currentId, 0);
}

TEST_F(LinkTest, AckModeWithCountZeroFailsAtTheFirstExpiryAndDefersWhileBusy) {
  send(bytesOf("ping"), 500, 0);
  onSoundPlayed(e());
  e().front.rxBusy = true;
  retransmitTimer(e());  // a receiver is busy: put off by 400 ms, not counted
  EXPECT_EQ(e().timer.routine, &retransmitTimer);
  EXPECT_EQ(e().timer.deadline, e().front.sampleClock + 35280);
  EXPECT_EQ(s().retryCount, 0);
  EXPECT_TRUE(host().errors.empty());
  e().front.rxBusy = false;
  retransmitTimer(e());
  ASSERT_EQ(host().errors.size(), 1u);
  EXPECT_EQ(host().errors[0].second, "Exceeded retries (0)");
  EXPECT_EQ(host().sounds.size(), 1u);
}

TEST_F(LinkTest, AnswerTimeoutResetsAndReportsAfterItsRecordedTime) {
  setAskTimeout(e(), 200);
  send(bytesOf("anyone?"));
  elapse(100);
  EXPECT_TRUE(host().errors.empty());
  elapse(101);
  ASSERT_EQ(host().errors.size(), 1u);
  EXPECT_EQ(host().errors[0], (std::pair<int32_t, std::string>{2, "Ask Timeout"}));
  EXPECT_EQ(s().currentId, 0);
}

TEST_F(LinkTest, CloseOnAOneFrameMessageEndsTheConversationAtOnce) {
  receive(frameOf(bytesOf(std::string("\0\0hi", 4)), 300, 0));
  const int32_t cur = s().currentId, prev = s().previousId;
  send(bytesOf("bye"), 0, 0, 1);
  EXPECT_EQ(lastHeader().closeConversation, 1);
  EXPECT_EQ(s().currentId + s().previousId + s().olderId, 0);
  EXPECT_EQ(e().timer.routine, nullptr);
  EXPECT_EQ(s().closedCurrentId, cur);
  EXPECT_EQ(s().closedPreviousId, prev);
}

TEST_F(LinkTest, PlayValueFromTheConfigurationText) {
  const std::pair<std::string, int32_t> cases[] = {{"", 60},   {"0", 60},       {"abc", 60},
                                                   {"75", 75}, {"  -12x", -12}, {"+8 9", 8}};
  for (const auto& c : cases) EXPECT_EQ(playValueFromText(c.first), c.second) << c.first;
  host().confText = "75";
  send(bytesOf("x"));
  EXPECT_EQ(host().sounds.back().playValue, 75);
}

TEST_F(LinkTest, MessagesThatDoNotFitTheSendBufferAreRefused) {
  const Bytes big(4095, 'a');
  send(big);  // opening: 4095 + 2 > 4096
  send(Bytes{}, 0, 0, 0);
  EXPECT_EQ(host().sounds.size(), 1u);  // only the empty opening message went out
  sendMessage(e(), big.data(), -1, 0, 0, 0);
  sendMessage(e(), nullptr, 5, 0, 0, 0);
  EXPECT_EQ(host().sounds.size(), 1u);
  EXPECT_FALSE(host().debugLines.empty());
  send(Bytes(4096, 'b'));  // inside the conversation the whole buffer is usable
  EXPECT_EQ(host().sounds.size(), 2u);
  EXPECT_EQ(s().sendTotal, 4096);
}

// transmitFrame is exported on its own: a null payload with a length must not be read.
TEST_F(LinkTest, TransmitFrameWithoutAPayloadToReadSendsNothing) {
  send(bytesOf("hi"));
  const int32_t current = s().currentId;
  const TimerRoutine pending = e().timer.routine;
  transmitFrame(e(), nullptr, 5, kLastFragment);
  EXPECT_EQ(host().sounds.size(), 1u);
  EXPECT_EQ(s().currentId, current);
  EXPECT_EQ(e().timer.routine, pending);
  EXPECT_FALSE(host().debugLines.empty());
  transmitFrame(e(), nullptr, 0, kLastFragment);  // nothing to read: an empty frame goes out
  ASSERT_EQ(host().sounds.size(), 2u);
  EXPECT_EQ(lastSent().size(), 6u);
}
// ---- reception ----

TEST_F(LinkTest, OpeningMessageIsDeliveredWithoutItsPrefix) {
  setAppId(e(), 0x1234);
  receive(frameOf(bytesOf("\x34\x12hello"), 999, 0), kModePulse);
  ASSERT_EQ(host().delivered.size(), 1u);
  EXPECT_EQ(host().delivered[0], bytesOf("hello"));
  EXPECT_EQ(s().currentId, 999);
  EXPECT_EQ(s().previousId, 0);
  EXPECT_EQ(s().olderId, 0);
  EXPECT_EQ(s().conversationMode, kModePulse);
  EXPECT_EQ(s().conversationOpen, 1);
  EXPECT_EQ(e().timer.routine, nullptr);
}

TEST_F(LinkTest, WrongApplicationIdIsReportedAndNothingDelivered) {
  for (const int32_t appId : {0x1234, 40000}) {
    SetUp();
    setAppId(e(), appId);
    const Bytes prefix = {static_cast<uint8_t>(appId & 0xFF), static_cast<uint8_t>(appId >> 8)};
    Bytes payload = appId == 40000 ? prefix : bytesOf("\x35\x12");
    payload.push_back('x');
    receive(frameOf(payload, 5, 0));
    EXPECT_TRUE(host().delivered.empty()) << appId;
    ASSERT_EQ(host().errors.size(), 1u);
    EXPECT_EQ(host().errors[0], (std::pair<int32_t, std::string>{3, "Invalid appId"}));
    ASSERT_EQ(host().systemLines.size(), 1u);
    EXPECT_EQ(host().systemLines[0], (std::pair<int32_t, std::string>{3, "invalid appid"}));
    EXPECT_EQ(s().currentId + s().previousId + s().olderId, 0);
  }
}

TEST_F(LinkTest, ReplyToOwnMessageIsDeliveredWholeAndArmsTheAnswerTimeout) {
  send(bytesOf("question"));
  const int32_t mine = s().currentId;
  receive(frameOf(bytesOf("\x01\x02"
                          "answer"),
                  1500, mine));
  ASSERT_EQ(host().delivered.size(), 1u);
  EXPECT_EQ(host().delivered[0], bytesOf("\x01\x02"
                                         "answer"));
  EXPECT_EQ(e().timer.routine, &answerTimeoutTimer);
  EXPECT_EQ(s().olderId, 0);
  EXPECT_EQ(s().previousId, mine);
  EXPECT_EQ(s().currentId, 1500);
}

TEST_F(LinkTest, ReplyOutsideAnOpenConversationUpdatesIdentifiersOnly) {
  send(bytesOf("q"));
  s().conversationOpen = 0;
  receive(frameOf(bytesOf("r"), 1501, s().currentId));
  EXPECT_TRUE(host().delivered.empty());
  EXPECT_EQ(s().currentId, 1501);
}

TEST_F(LinkTest, LongMessageTravelsAsFragmentsFetchedByContinueRequests) {
  Bytes message(600);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7);
  send(message, 0, 0, 1);  // 602 bytes with the prefix; close after the last fragment
  EXPECT_EQ(lastPayload().size(), 240u);
  EXPECT_EQ(lastHeader().lastFragment, 0);
  EXPECT_EQ(s().closeAfterSend, 1);
  Bytes sent = lastPayload();
  int32_t peerId = 100;
  for (const size_t expected : {240u, 122u}) {
    receive(frameOf({kContinueRequestByte}, ++peerId, s().currentId));
    const Bytes fragment = lastPayload();
    EXPECT_EQ(fragment.size(), expected);
    sent.insert(sent.end(), fragment.begin(), fragment.end());
  }
  EXPECT_EQ(lastHeader().lastFragment, 1);
  EXPECT_EQ(lastHeader().closeConversation, 1);
  EXPECT_EQ(s().currentId, 0);
  EXPECT_EQ(Bytes(sent.begin() + 2, sent.end()), message);
  EXPECT_TRUE(host().delivered.empty());
}

TEST_F(LinkTest, ContinueRequestWithNothingLeftSendsNothing) {
  send(bytesOf("short"));
  s().retryCount = 2;
  const size_t before = host().sounds.size();
  receive(frameOf({kContinueRequestByte}, 9, s().currentId));
  EXPECT_EQ(host().sounds.size(), before);
  EXPECT_EQ(s().retryCount, 0);
  EXPECT_EQ(s().reassemblyLength, 0);
}

TEST_F(LinkTest, FragmentsAreCollectedAndEachAnsweredWithAContinueRequest) {
  // A reply of 241 bytes starting with "{": its 1-byte last frame looks like a continueRequest.
  send(bytesOf("q"));
  Bytes reply(241, 'z');
  reply[0] = kContinueRequestByte;
  receive(frameOf(Bytes(reply.begin(), reply.begin() + 240), 200, s().currentId, kMoreFragments));
  EXPECT_EQ(lastPayload(), Bytes{kContinueRequestByte});
  EXPECT_EQ(lastHeader().replyToId, 200);
  EXPECT_TRUE(host().delivered.empty());
  receive(frameOf(Bytes(reply.begin() + 240, reply.end()), 201, s().currentId));
  EXPECT_TRUE(host().delivered.empty());  // taken as a continueRequest, as the format implies

  SetUp();
  send(bytesOf("q"));
  reply[0] = 'y';
  receive(frameOf(Bytes(reply.begin(), reply.begin() + 240), 200, s().currentId, kMoreFragments));
  receive(frameOf(Bytes(reply.begin() + 240, reply.end()), 201, s().currentId));
  ASSERT_EQ(host().delivered.size(), 1u);
  EXPECT_EQ(host().delivered[0], reply);
}

TEST_F(LinkTest, AReceiverLeftWaitingForTheNextFragmentGivesUpAfterTheAnswerTimeout) {
  // The sender may never hear the continueRequest (with its load bounds a phase-mode receiver
  // drops 7-byte frames) and give up; the receiver must not wait inside the message for ever,
  // deaf to every later conversation.
  // The fragment awaited takes as long to play as the one before, which the timeout allows on top;
  // when it runs out the continueRequest goes out once more, and only the next expiry gives up.
  setAskTimeout(e(), 200);
  receive(frameOf(Bytes(240, 0), 50, 0, kMoreFragments));
  ASSERT_EQ(lastPayload(), Bytes{kContinueRequestByte});
  EXPECT_EQ(e().timer.routine, &answerTimeoutTimer);
  const uint32_t airtimeMs = static_cast<uint32_t>(phaseSoundLength(246, 0) * 1000 / 88200);
  elapse(201);
  EXPECT_TRUE(host().errors.empty());
  const size_t sounds = host().sounds.size();
  elapse(airtimeMs);
  EXPECT_TRUE(host().errors.empty());
  ASSERT_EQ(host().sounds.size(), sounds + 1);
  EXPECT_EQ(host().sounds.back().samples, host().sounds[sounds - 1].samples);
  elapse(201 + airtimeMs);
  ASSERT_EQ(host().errors.size(), 1u);
  EXPECT_EQ(host().errors[0], (std::pair<int32_t, std::string>{2, "Ask Timeout"}));
  EXPECT_EQ(s().reassemblyLength, 0);
  receive(frameOf(bytesOf(std::string("\0\0next", 6)), 60, 0));
  ASSERT_EQ(host().delivered.size(), 1u);
  EXPECT_EQ(host().delivered[0], bytesOf("next"));

  // In ack mode the continueRequest itself is retransmitted instead (after each playing).
  SetUp();
  send(bytesOf("q"), 500, 2);
  receive(frameOf(Bytes(240, 1), 70, s().currentId, kMoreFragments));
  EXPECT_EQ(e().timer.routine, nullptr);
}

TEST_F(LinkTest, RepeatedFramesAreAnsweredByResendingTheLastFrame) {
  receive(frameOf(bytesOf(std::string("\0\0hi", 4)), 300, 0));
  send(bytesOf("hello back"));
  const Bytes answer = lastSent();
  const size_t sounds = host().sounds.size();
  // A repeat heard while the answer is still playing is answered by that sound.
  receive(frameOf(bytesOf(std::string("\0\0hi", 4)), 300, 0));
  EXPECT_EQ(host().sounds.size(), sounds);
  // The peer missed the answer and repeats its frame after it was played.
  onSoundPlayed(e());
  receive(frameOf(bytesOf(std::string("\0\0hi", 4)), 300, 0));
  ASSERT_EQ(host().sounds.size(), sounds + 1);
  EXPECT_EQ(host().sounds.back().samples, host().sounds[sounds - 1].samples);
  EXPECT_EQ(lastSent(), answer);
  EXPECT_EQ(host().delivered.size(), 1u);
  EXPECT_EQ(e().timer.routine, &answerTimeoutTimer);
}

TEST_F(LinkTest, RepeatAfterACloseIsAnsweredWithTheClosingFrame) {
  send(bytesOf("q"));
  const Bytes reply = frameOf(bytesOf("r"), 400, s().currentId);
  receive(reply);
  send(bytesOf("bye"), 0, 0, 1);
  const size_t sounds = host().sounds.size();
  for (size_t i = 0; i < sounds; ++i) onSoundPlayed(e());
  receive(reply);  // the peer missed the closing frame
  ASSERT_EQ(host().sounds.size(), sounds + 1);
  EXPECT_EQ(host().sounds.back().samples, host().sounds[sounds - 1].samples);
  EXPECT_EQ(e().timer.routine, nullptr);
  EXPECT_EQ(s().currentId, 0);
  // Any other frame naming the closed conversation is ignored.
  receive(frameOf(bytesOf("zz"), 401, 400));
  EXPECT_EQ(host().sounds.size(), sounds + 1);
  EXPECT_EQ(host().delivered.size(), 1u);
}

TEST_F(LinkTest, RepeatOfThePeersLastFragmentIsDeliveredAgain) {
  send(bytesOf("q"));
  const Bytes reply = frameOf(bytesOf("answer"), 400, s().currentId);
  receive(reply);
  receive(reply);
  EXPECT_EQ(host().delivered.size(), 2u);
}

TEST_F(LinkTest, RepeatOfTheLastFragmentOfALongMessageIsNotDeliveredAsAMessage) {
  // The 1-byte last fragment of a 241-byte reply, repeated before this engine answered, is not a
  // message by itself: the whole reply was delivered once and its tail alone must not follow.
  send(bytesOf("q"));
  const Bytes reply(241, 'r');
  receive(frameOf(Bytes(reply.begin(), reply.begin() + 240), 200, s().currentId, kMoreFragments));
  const Bytes tail = frameOf(Bytes(reply.begin() + 240, reply.end()), 201, s().currentId);
  receive(tail);
  ASSERT_EQ(host().delivered.size(), 1u);
  EXPECT_EQ(host().delivered[0], reply);
  const size_t sounds = host().sounds.size();
  receive(tail);
  EXPECT_EQ(host().delivered.size(), 1u);
  EXPECT_EQ(host().sounds.size(), sounds);
  EXPECT_EQ(s().currentId, 201);

  // A frame that merely carries the identifiers of this engine's own last frame is no repeat.
  send(bytesOf("answer"));
  const FrameHeader mine = lastHeader();
  receive(frameOf(bytesOf("forged"), mine.frameId, mine.replyToId));
  EXPECT_EQ(host().delivered.size(), 1u);
}

TEST_F(LinkTest, FrameWithIdentifierZeroIsIgnored) {
  // 0 means "no frame" in the chain and is never drawn; taking it would empty the chain in the
  // middle of a conversation, so the next reply would go out as an opening frame without prefix.
  send(bytesOf("q"));
  const int32_t mine = s().currentId;
  receive(frameOf(bytesOf("r"), 0, mine));
  EXPECT_EQ(s().currentId, mine);
  EXPECT_TRUE(host().delivered.empty());
}

TEST_F(LinkTest, CloseFromThePeerDeliversAndResets) {
  send(bytesOf("q"));
  receive(frameOf(bytesOf("done"), 401, s().currentId, kClosingFragment));
  EXPECT_EQ(host().delivered.size(), 1u);
  EXPECT_EQ(s().currentId, 0);
  EXPECT_EQ(e().timer.routine, nullptr);
}

TEST_F(LinkTest, OtherFramesAreIgnoredDuringAConversation) {
  send(bytesOf("q"));
  const int32_t cur = s().currentId;
  receive(frameOf(bytesOf(std::string("\0\0x", 3)), 1000, 0));  // another opener
  receive(frameOf(bytesOf("x"), 1001, 2000));
  EXPECT_EQ(s().currentId, cur);
  EXPECT_TRUE(host().delivered.empty());
}

// ---- what a stranger may play ----

TEST_F(LinkTest, ShortFramesAndOversizedMessagesAreDroppedWithoutOverflow) {
  const Bytes tiny = {3, 0, 0};
  receive(tiny);
  receive(Bytes{});
  EXPECT_EQ(s().currentId, 0);

  // An endless chain of full fragments: the 4096-byte buffer must not overflow, and the
  // conversation must not stay wedged.
  int32_t id = 10;
  int32_t reply = 0;
  const Bytes chunk(240, 0x55);
  for (int i = 0; i < 20 && (i == 0 || s().currentId != 0); ++i) {
    receive(frameOf(chunk, ++id, reply, kMoreFragments));
    reply = s().currentId;
  }
  EXPECT_EQ(s().currentId, 0);
  EXPECT_EQ(s().reassemblyLength, 0);
  receive(frameOf(bytesOf(std::string("\0\0ok", 4)), 900, 0));
  ASSERT_EQ(host().delivered.size(), 1u);
  EXPECT_EQ(host().delivered[0], bytesOf("ok"));
}

TEST_F(LinkTest, OpeningMessageShorterThanItsPrefixIsDropped) {
  for (const Bytes& payload : {Bytes{}, Bytes{0}}) {
    SetUp();
    receive(frameOf(payload, 77, 0));
    EXPECT_TRUE(host().delivered.empty());
    EXPECT_TRUE(host().errors.empty());
    EXPECT_EQ(s().currentId, 0) << "the engine stays free for the next conversation";
  }
}

TEST_F(LinkTest, MultiFrameOpeningMessageIsCheckedAndDeliveredWithoutItsPrefix) {
  setAppId(e(), 7);
  Bytes message(300);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
  Bytes wire = {7, 0};
  wire.insert(wire.end(), message.begin(), message.end());
  receive(frameOf(Bytes(wire.begin(), wire.begin() + 240), 50, 0, kMoreFragments));
  EXPECT_EQ(lastPayload(), Bytes{kContinueRequestByte});
  receive(frameOf(Bytes(wire.begin() + 240, wire.end()), 51, s().currentId));
  ASSERT_EQ(host().delivered.size(), 1u);
  EXPECT_EQ(host().delivered[0], message);
  EXPECT_EQ(s().conversationOpen, 1);

  SetUp();
  setAppId(e(), 8);
  receive(frameOf(Bytes(wire.begin(), wire.begin() + 240), 50, 0, kMoreFragments));
  receive(frameOf(Bytes(wire.begin() + 240, wire.end()), 51, s().currentId));
  EXPECT_TRUE(host().delivered.empty());
  ASSERT_EQ(host().errors.size(), 1u);
  EXPECT_EQ(host().errors[0].first, 3);
}

TEST_F(LinkTest, ConversationFramesGoOutInTheModeTheOpeningFrameTravelledOn) {
  // Opener in phase mode: its later frames stay in phase mode, whatever the load value said.
  send(bytesOf("q"));
  EXPECT_EQ(s().conversationMode, kModePhase);
  receive(frameOf(bytesOf("r"), 600, s().currentId), kModePhase);
  send(bytesOf("next"));
  EXPECT_EQ(host().sounds.back().samples.size(), phaseSoundLength(10, 0));

  // The receiver of a multi-frame opening message answers its first fragment in its mode.
  SetUp();
  setMode(e(), kModePhase | kModePulse);
  s().conversationMode = kModePulse;
  receive(frameOf(Bytes(240, 0), 50, 0, kMoreFragments), kModePhase);
  EXPECT_EQ(s().conversationMode, kModePhase);
  EXPECT_EQ(host().sounds.back().samples.size(), phaseSoundLength(7, 0));
  EXPECT_EQ(host().sounds.back().mode, kModePhase);

  // An opener with both mode bits sends in pulse mode, and says so.
  SetUp();
  setMode(e(), kModePhase | kModePulse);
  send(bytesOf("p"));
  EXPECT_EQ(host().sounds.back().mode, kModePulse);
  EXPECT_EQ(host().sounds.back().frame, lastSent());
}

TEST_F(LinkTest, PhaseModeFramesAvoidIdentifiersThatMakeUnreceivableRuns) {
  // With appId 0 an opening frame's prefix and replyToId give long zero runs; some identifiers
  // make them longer than the receiver can take, so they are drawn again.
  for (int64_t seconds = 0; seconds < 3000; ++seconds) {
    auto h = std::make_unique<test::TestEngine>();
    initEngine(h->engine, 0);
    setMode(h->engine, kModePhase);
    h->host.seconds = seconds;
    const uint8_t one = 1;
    sendMessage(h->engine, &one, 1, 0, 0, 0);
    const LinkState& ls = h->engine.link;
    ASSERT_TRUE(phaseFrameReceivable(ls.lastSentFrame, ls.lastSentLength)) << seconds;
  }
  // A payload that itself holds such a run cannot be helped: sent as it is, with a trace.
  const Bytes zeros(6, 0);
  send(zeros);
  EXPECT_FALSE(phaseFrameReceivable(s().lastSentFrame, s().lastSentLength));
  EXPECT_FALSE(host().debugLines.empty());
}

// What each delivery and error tells the host: one conversation opened by the peer with a message
// of two fragments, answered, replied to and closed; then a second conversation, opened here.
TEST_F(LinkTest, EveryDeliveryTellsWhatTheMessageIsInItsConversation) {
  setAppId(e(), 7);
  Bytes opening = {7, 0};
  opening.resize(300, 'o');
  receive(frameOf(Bytes(opening.begin(), opening.begin() + 240), 50, 0, kMoreFragments),
          kModePulse);
  receive(frameOf(Bytes(opening.begin() + 240, opening.end()), 51, s().currentId), kModePulse);
  send(bytesOf("answer"));
  const int32_t answer = s().currentId;
  receive(frameOf(bytesOf("more"), 60, answer), kModePulse);
  send(bytesOf("again"));
  receive(frameOf(bytesOf("bye"), 70, s().currentId, kClosingFragment), kModePulse);
  send(bytesOf("new"));  // opens the next conversation
  receive(frameOf(bytesOf("hi"), 80, s().currentId), kModePhase);

  ASSERT_EQ(host().messages.size(), 4u);
  struct Expected {
    MessageKind kind;
    bool opens;
    int32_t mode, first, last, replyTo, fragments, conversation, appId;
  };
  const int32_t second = host().messages[3].openingFrameId;
  const Expected expected[] = {
      {MessageKind::kOpening, true, kModePulse, 50, 51, 0, 2, 1, 7},
      {MessageKind::kReply, false, kModePulse, 60, 60, answer, 1, 1, 0},
      {MessageKind::kClosing, false, kModePulse, 70, 70, host().messages[2].replyToId, 1, 1, 0},
      {MessageKind::kReply, false, kModePhase, 80, 80, second, 1, 2, 0},
  };
  for (size_t i = 0; i < 4; ++i) {
    const MessageInfo& m = host().messages[i];
    const Expected& x = expected[i];
    EXPECT_EQ(m.kind, x.kind) << i;
    EXPECT_EQ(m.opensConversation, x.opens) << i;
    EXPECT_EQ(m.mode, x.mode) << i;
    EXPECT_EQ(m.firstFrameId, x.first) << i;
    EXPECT_EQ(m.lastFrameId, x.last) << i;
    EXPECT_EQ(m.replyToId, x.replyTo) << i;
    EXPECT_EQ(m.fragmentCount, x.fragments) << i;
    EXPECT_EQ(m.conversation, x.conversation) << i;
    EXPECT_EQ(m.appId, x.appId) << i;
  }
  EXPECT_EQ(host().messages[0].openingFrameId, 50);
  EXPECT_EQ(host().messages[2].openingFrameId, 50);
  EXPECT_NE(host().messages[2].replyToId, 0);
  EXPECT_NE(second, 0);
  // Sounds name their conversation too: the continueRequest and answers the first, "new" the
  // second.
  ASSERT_GE(host().sounds.size(), 4u);
  EXPECT_EQ(host().sounds.front().conversation, 1);
  EXPECT_EQ(host().sounds.back().conversation, 2);
  // A message that opens and closes its conversation in one is a closing one that opens.
  SetUp();
  receive(frameOf(bytesOf(std::string("\0\0x", 3)), 90, 0, kClosingFragment));
  ASSERT_EQ(host().messages.size(), 1u);
  EXPECT_EQ(host().messages[0].kind, MessageKind::kClosing);
  EXPECT_TRUE(host().messages[0].opensConversation);
}

TEST_F(LinkTest, EveryErrorTellsTheConversationItEnded) {
  // An opening message with another application id: the id it carried.
  setAppId(e(), 7);
  receive(frameOf(bytesOf(std::string("\x09\0x", 3)), 40, 0));
  // An answer timeout after a frame each way.
  setAskTimeout(e(), 200);
  send(bytesOf("q"));
  const int32_t question = s().currentId;
  receive(frameOf(bytesOf("a"), 41, question));
  elapse(201);
  // Retries that run out.
  send(bytesOf("ping"), 500, 1);
  const int32_t ping = s().currentId;
  for (int i = 0; i < 2; ++i) {
    onSoundPlayed(e());
    elapse(500);
  }
  ASSERT_EQ(host().errorInfos.size(), 3u);
  const ErrorInfo& appId = host().errorInfos[0];
  EXPECT_EQ(appId.code, kErrorInvalidAppId);
  EXPECT_EQ(appId.appId, 9);
  EXPECT_EQ(appId.conversation, 1);
  EXPECT_EQ(appId.openingFrameId, 40);
  EXPECT_EQ(appId.lastHeardFrameId, 40);
  EXPECT_EQ(appId.lastSentFrameId, 0);
  const ErrorInfo& timeout = host().errorInfos[1];
  EXPECT_EQ(timeout.code, kErrorAskTimeout);
  EXPECT_EQ(timeout.conversation, 2);
  EXPECT_EQ(timeout.openingFrameId, question);
  EXPECT_EQ(timeout.lastSentFrameId, question);
  EXPECT_EQ(timeout.lastHeardFrameId, 41);
  EXPECT_EQ(timeout.mode, kModePhase);
  const ErrorInfo& retries = host().errorInfos[2];
  EXPECT_EQ(retries.code, kErrorExceededRetries);
  EXPECT_EQ(retries.retries, 1);
  EXPECT_EQ(retries.conversation, 3);
  EXPECT_EQ(retries.lastSentFrameId, ping);
  EXPECT_EQ(retries.lastHeardFrameId, 0);
  // The host that overrides only the plain calls gets the same code and text.
  EXPECT_EQ(host().errors[2], (std::pair<int32_t, std::string>{1, "Exceeded retries (1)"}));
}

// A host written before message facts existed still gets every message and error.
TEST(PlainHost, GetsMessagesAndErrorsThroughTheOriginalCalls) {
  struct PlainHost : Host {
    std::vector<Bytes> delivered;
    std::vector<int32_t> codes;
    void deliverData(const uint8_t* data, int32_t length) override {
      delivered.emplace_back(data, data + length);
    }
    void reportError(int32_t code, const char*) override { codes.push_back(code); }
    void playSound(const SoundBuffer&, int32_t, const SoundInfo&) override {}
    std::string readConfText() override { return ""; }
  };
  auto host = std::make_unique<PlainHost>();
  EnginePtr e = createEngine(*host);
  initEngine(*e, 0);
  const Bytes opening = frameOf(bytesOf(std::string("\0\0hello", 7)), 12, 0);
  handleFrame(*e, opening.data(), static_cast<int32_t>(opening.size()), kModePulse);
  const Bytes wrong = frameOf(bytesOf(std::string("\x01\0x", 3)), 13, 0);
  resetConversation(*e);
  handleFrame(*e, wrong.data(), static_cast<int32_t>(wrong.size()), kModePulse);
  ASSERT_EQ(host->delivered.size(), 1u);
  EXPECT_EQ(host->delivered[0], bytesOf("hello"));
  EXPECT_EQ(host->codes, std::vector<int32_t>{kErrorInvalidAppId});
}

// A host that stops recording while it waits to play (as phones do) still gets its held answer,
// within the hold's bound by its own clock.
TEST(HeldAnswer, LeavesOnTheHostsClockWhenNoSamplesCome) {
  struct AnsweringHost : test::RecordingHost {
    Engine* engine = nullptr;
    void deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info) override {
      RecordingHost::deliverMessage(data, length, info);
      const uint8_t answer[] = {'o', 'k'};
      sendMessage(*engine, answer, 2, 0, 0, 0);
    }
  };
  auto a = std::make_unique<test::TestEngine>();
  auto bHost = std::make_unique<AnsweringHost>();
  auto b = std::make_unique<Engine>(*bHost);
  bHost->engine = b.get();
  for (Engine* e : {&a->engine, b.get()}) {
    initEngine(*e, 0);
    setMode(*e, kModePhase);
  }
  const Bytes hello = bytesOf("hello");
  sendMessage(a->engine, hello.data(), static_cast<int32_t>(hello.size()), 0, 0, 0);
  ASSERT_EQ(a->host.sounds.size(), 1u);
  // B records A's sound up to the moment it delivers; the rest of the sound is still playing, so
  // the answer waits. Then B records nothing more.
  const std::vector<int16_t>& sound = a->host.sounds[0].samples;
  for (size_t at = 0; at < sound.size() && bHost->delivered.empty(); at += 256)
    feedSamples(*b, sound.data() + at,
                static_cast<int32_t>(std::min<size_t>(256, sound.size() - at)));
  ASSERT_EQ(bHost->delivered.size(), 1u);
  ASSERT_TRUE(bHost->sounds.empty());
  const EngineStatus held = engineStatus(*b);
  ASSERT_TRUE(held.soundHeld);
  // A quarter of the 5000 ms answer timeout by the timer rule: 2.5 s of sound.
  EXPECT_EQ(held.heldSoundDueMs, 2500);
  bHost->clockMs += 2499;
  serviceEngine(*b);
  EXPECT_TRUE(bHost->sounds.empty());
  EXPECT_EQ(engineStatus(*b).heldSoundDueMs, 1);
  bHost->clockMs += 1;
  serviceEngine(*b);
  ASSERT_EQ(bHost->sounds.size(), 1u);
  EXPECT_FALSE(engineStatus(*b).soundHeld);
  EXPECT_EQ(engineStatus(*b).heldSoundDueMs, -1);
  // The answer is the reply to A's message.
  EXPECT_EQ(readFrameHeader(bHost->sounds[0].frame.data()).replyToId,
            readFrameHeader(a->host.sounds[0].frame.data()).frameId);
}

}  // namespace
}  // namespace quorvel
