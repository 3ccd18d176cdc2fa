// Pulse-mode round trips of every frame length the receiver accepts, 6 to 239 bytes, each
// published exactly once as a good frame. Kept apart from pulse_rx_test for its run time.
#include <gtest/gtest.h>

#include <string>

#include "round_trip.h"

namespace quorvel {
namespace {

TEST(PulseRoundTrip, EveryFrameLengthIsPublishedOnceAsAGoodFrame) {
  const uint32_t seed = test::seedOr(20240601);
  SCOPED_TRACE("seed " + std::to_string(seed));
  test::Random rng(seed);
  test::Sender tx;
  test::Receiver rx(kModePulse);
  for (int32_t len = kFrameOverhead; len <= kMaxPulseFrame; ++len) {
    const test::Bytes frame = test::randomFrame(rng, len);
    rx.feed(test::receptionPart(tx.sound(frame)));  // pulse_rx_test feeds whole sounds
    ASSERT_EQ(rx.count(kRxGoodFrame, frame), 1) << "length " << len;
  }
  // Every good verdict is one of the frames sent: false candidates end as bad frames.
  EXPECT_EQ(rx.goodVerdicts(), kMaxPulseFrame - kFrameOverhead + 1);
}

}  // namespace
}  // namespace quorvel
