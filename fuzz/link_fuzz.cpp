// Fuzz target for frame reception: any sequence of frames a stranger might play, each taken as if
// its CRC had checked, against an engine in the middle of its own conversations.
#include <cstdint>
#include <memory>

#include "engine.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/frame.h"
#include "link/receive.h"
#include "link/send.h"
#include "null_host.h"

namespace {

// The identifier generator is seeded from the calendar; a fixed calendar makes every run of an
// input draw the same identifiers, so a crash reproduces.
class FixedClockHost : public quorvel::test::NullHost {
 public:
  int64_t calendarSeconds() override { return 1700000000; }
};

// Random identifiers almost never fit the chain, so most records name it on purpose: bits 4-5 of
// the control byte rebuild the frame as the next frame in sequence, a repeat of the frame this
// engine answered last, or a repeat of the peer's latest frame (flags and payload kept).
void placeInChain(const quorvel::LinkState& s, uint8_t* frame, int32_t n, int32_t how) {
  if (n < 6 || how == 0) return;
  quorvel::FrameHeader h = quorvel::readFrameHeader(frame);
  if (how == 1) {
    h.replyToId = s.currentId;
  } else if (how == 2) {
    h.replyToId = s.olderId;
    h.frameId = s.previousId;
  } else {
    h.replyToId = s.previousId;
    h.frameId = s.currentId;
  }
  uint8_t payload[256];
  for (int32_t i = 0; i < n - 6; ++i) payload[i] = frame[4 + i];
  quorvel::buildFrame(frame, payload, n - 6, h.frameId, h.replyToId,
                      quorvel::FrameFlags{h.lastFragment, h.closeConversation});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  FixedClockHost host;
  auto e = std::make_unique<Engine>(host);
  initEngine(*e, 0);
  setMode(*e, kModePhase);
  // Input: a stream of records [control][length][length bytes]. Control bit 0 sends a message of
  // the engine's own first (so continueRequests find something), bit 1 picks ack mode, bit 2 the
  // mode the frame came on, bit 3 a close request, bits 4-5 the place in the chain (above), bit 6
  // runs the pending timer routine, bit 7 reports the end of playing.
  uint8_t frame[256];
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t control = data[pos];
    const size_t length = data[pos + 1];
    pos += 2;
    const size_t n = length <= size - pos ? length : size - pos;
    if (control & 1) {
      sendMessage(*e, data + pos, static_cast<int32_t>(n), (control & 2) ? 300 : 0,
                  (control >> 4) & 3, (control >> 3) & 1);
    }
    for (size_t i = 0; i < n; ++i) frame[i] = data[pos + i];
    placeInChain(e->link, frame, static_cast<int32_t>(n), (control >> 4) & 3);
    handleFrame(*e, frame, static_cast<int32_t>(n), (control & 4) ? kModePulse : kModePhase);
    if ((control & 0x40) && e->timer.routine != nullptr) {
      const TimerRoutine routine = e->timer.routine;
      cancelTimer(*e);
      routine(*e);
    }
    if (control & 0x80) onSoundPlayed(*e);
    pos += n;
  }
  return 0;
}
