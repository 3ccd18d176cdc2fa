// Pulse-mode round trips of every frame length the receiver accepts, 6 to 239 bytes, each
// published exactly once as a good frame. Kept apart from pulse_rx_test for its run time.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "round_trip.h"

namespace quorvel {
namespace {

using test::Bytes;
using test::randomFrame;
using test::Receiver;
using test::receptionPart;
using test::seedOr;
using test::Sender;

TEST(PulseRoundTrip, EveryFrameLengthIsPublishedOnceAsAGoodFrame) {
  const uint32_t seed = seedOr(20240601);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Sender tx;
  Receiver rx(kModePulse);
  for (int32_t len = kFrameOverhead; len <= kMaxPulseFrame; ++len) {
    const Bytes frame = randomFrame(rng, len);
    rx.feed(receptionPart(tx.sound(frame)));  // pulse_rx_test feeds whole sounds
    ASSERT_EQ(rx.count(kRxGoodFrame, frame), 1) << "length " << len;
  }
  // Every good verdict is one of the frames sent: false candidates end as bad frames.
  EXPECT_EQ(rx.goodVerdicts(), kMaxPulseFrame - kFrameOverhead + 1);
}

}  // namespace
}  // namespace quorvel
