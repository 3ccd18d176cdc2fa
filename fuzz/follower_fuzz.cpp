// Fuzz target for the tool's message follower: any sequence of good frames a recording might hold
// (whoever sent them, in any order, at any times), followed as quorvel decode follows them. Its
// memory of frames must stay bounded and every message it puts together must fit a send buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <quorvel/quorvel.h>

#include "message_follower.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::cli;
  MessageFollower follower;
  std::vector<FollowedMessage> done;
  // Input: records [step][length][length bytes]. The step moves the time on by step / 8 seconds
  // (0 to 32: copies at once, retransmissions, and frames heard long after), bit 0 of the length
  // picks the mode; the bytes are the frame.
  double time = 0;
  size_t pos = 0;
  while (pos + 2 <= size) {
    time += data[pos] / 8.0;
    const size_t length = data[pos + 1];
    pos += 2;
    const size_t n = length < size - pos ? length : size - pos;
    const std::vector<uint8_t> frame(data + pos, data + pos + n);
    pos += n;
    follower.take({1 + static_cast<int32_t>(length & 1), time, frame}, done);
    if (follower.remembered() > 4096) abort();
  }
  for (const FollowedMessage& m : follower.unfinished()) done.push_back(m);
  for (const FollowedMessage& m : done) {
    if (m.data.size() > static_cast<size_t>(quorvel::kMaxMessageLength) + 240) abort();
  }
  return 0;
}
