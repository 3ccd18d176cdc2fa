// Fuzz target for frame reception: any sequence of frames a stranger might play, each taken as if
// its CRC had checked, against an engine in the middle of its own conversations.
#include <cstdint>
#include <memory>

#include "engine.h"
#include "link/config.h"
#include "link/receive.h"
#include "link/send.h"
#include "null_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  test::NullHost host;
  auto e = std::make_unique<Engine>(host);
  initEngine(*e, 0);
  setMode(*e, kModePhase);
  // Input: a stream of records [control][length][length bytes]. Control bit 0 sends a message of
  // the engine's own first (so continueRequests find something), bit 1 picks ack mode, bit 2 the
  // mode the frame came on.
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t control = data[pos];
    const size_t length = data[pos + 1];
    pos += 2;
    const size_t n = length <= size - pos ? length : size - pos;
    if (control & 1) {
      sendMessage(*e, data + pos, static_cast<int32_t>(n), (control & 2) ? 300 : 0, control >> 4,
                  (control >> 3) & 1);
    }
    handleFrame(*e, data + pos, static_cast<int32_t>(n), (control & 4) ? kModePulse : kModePhase);
    if (control & 0x80) retransmitTimer(*e);
    pos += n;
  }
  return 0;
}
