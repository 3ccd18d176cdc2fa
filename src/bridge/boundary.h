// Rules of the Java boundary: how the arguments of the native methods become engine arguments.
#pragma once

#include <algorithm>
#include <cstdint>

#include "quorvel/protocol.h"

namespace quorvel::bridge {

// Bits of libSend's flags.
constexpr int32_t kSendAck = 0x1;     // retransmit every retryInterval ms, up to count times
constexpr int32_t kSendClose = 0x2;   // the message closes the conversation
constexpr int32_t kSendRepeat = 0x4;  // play the frame count times within one sound, no retries

struct SendArguments {
  int32_t interval;
  int32_t count;
  int32_t close;
};

// flags & 0x5: 0 plays once (interval 0, count 0); 0x1 passes retryInterval and count; 0x4 and
// 0x5 pass count with interval 0. Bits other than 0x1, 0x2 and 0x4 are ignored.
inline SendArguments decodeSendFlags(int32_t flags, int32_t retryInterval, int32_t count) {
  SendArguments a{0, 0, (flags & kSendClose) != 0 ? 1 : 0};
  if (flags & kSendRepeat) {
    a.count = count;
  } else if (flags & kSendAck) {
    a.interval = retryInterval;
    a.count = count;
  }
  return a;
}

// A count or length that the host passes with a Java array, cut to the array's length so that the
// engine never reads past the elements it was given. A negative value is passed on unchanged:
// every routine behind the native methods reads nothing for it.
inline int32_t clampToArray(int32_t n, int32_t arrayLength) {
  return std::min(n, arrayLength);
}

// hz as a fraction of the engine's 44100 samples per second, less one: 0.0 at 44100, 1.0 at 88200.
inline double flagHz(int32_t hz) {
  return hz / static_cast<double>(kSampleRate) - 1.0;
}

}  // namespace quorvel::bridge
