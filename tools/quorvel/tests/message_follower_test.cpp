// The tool's message follower: repeats are dropped only within the span a retransmission comes
// in, its memory of frames stays bounded over a long recording, and a reply to a frame that was
// never heard is marked unanchored.
#include "../message_follower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <quorvel/quorvel.h>

namespace quorvel::cli {
namespace {

std::vector<uint8_t> frame(const std::string& payload, int32_t id, int32_t replyTo,
                           FrameFlags flags = kLastFragment) {
  std::vector<uint8_t> f(payload.size() + 6);
  buildFrame(f.data(), reinterpret_cast<const uint8_t*>(payload.data()),
             static_cast<int32_t>(payload.size()), id, replyTo, flags);
  return f;
}

TEST(MessageFollower, RepeatsAreRepeatsOnlyWithinTheRetransmissionSpan) {
  MessageFollower follower;
  std::vector<FollowedMessage> done;
  const std::vector<uint8_t> opening = frame(std::string("\0\0hello", 7), 100, 0);
  struct Step {
    double time;
    FrameRole role;
  };
  // The same opening: a retransmission 3 s on, another 14 s after that (each copy heard counts),
  // then the same text half a minute later, a new message.
  for (const Step s : {Step{0, FrameRole::kMessage}, Step{3, FrameRole::kRepeat},
                       Step{17, FrameRole::kRepeat}, Step{47, FrameRole::kMessage}}) {
    EXPECT_EQ(follower.take({1, s.time, opening}, done), s.role) << s.time;
  }
  EXPECT_EQ(done.size(), 2u);
}

TEST(MessageFollower, RemembersABoundedNumberOfFramesOverALongRecording) {
  MessageFollower follower;
  std::vector<FollowedMessage> done;
  // A day of frames, one every two seconds, each different.
  for (int i = 0; i < 43200; ++i) {
    follower.take({1, i * 2.0, frame("m" + std::to_string(i), 1 + i % 2040, 0)}, done);
    ASSERT_LE(follower.remembered(), 300u) << i;
  }
  EXPECT_EQ(done.size(), 43200u);
}

TEST(MessageFollower, AReplyToAFrameNeverHeardIsUnanchored) {
  MessageFollower follower;
  std::vector<FollowedMessage> done;
  follower.take({1, 0, frame(std::string("\0\0hi", 4), 100, 0)}, done);
  follower.take({1, 2, frame("answer", 200, 100)}, done);  // answers the opening heard
  follower.take({1, 4, frame("noise", 300, 1234)}, done);  // answers nothing heard
  follower.take({1, 6, frame("and on", 400, 300)}, done);  // answers the one before
  ASSERT_EQ(done.size(), 4u);
  EXPECT_TRUE(done[0].anchored);
  EXPECT_TRUE(done[1].anchored);
  EXPECT_FALSE(done[2].anchored);
  EXPECT_TRUE(done[3].anchored);
}

}  // namespace
}  // namespace quorvel::cli
