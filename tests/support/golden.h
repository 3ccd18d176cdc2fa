// The golden verdict corpus: what a fresh engine does with a fixed recording, written as one text
// line per event, so that a later version of the engine can be held to the very same behaviour
// (the same frames heard at the same sample, the same deliveries, errors, timer firings and
// sounds). The corpus itself lives in tests/golden/; tools/golden/make_corpus.sh writes it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/quorvel.h"

namespace quorvel::test {

// FNV-1a, 64 bits. Samples are hashed as two bytes each, low byte first, so that a digest is the
// same on every architecture.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
uint64_t fnv1a64(const uint8_t* data, size_t count, uint64_t hash = kFnvOffset);
uint64_t fnv1a64(const int16_t* samples, size_t count);
std::string hex64(uint64_t value);

// One sendMessage call of the engine under test.
struct GoldenSend {
  std::vector<uint8_t> data;
  int32_t interval = 0;  // ms between ack-mode retransmissions; 0: no ack mode
  int32_t count = 0;     // ack mode: retransmissions allowed; otherwise playings in one sound
  bool close = false;
};

// How the engine under test is set up and what it sends: nothing (a pure listener), a message of
// its own at the first sample, and answers to the messages it delivers.
struct GoldenScenario {
  ReceiverProfile profile = ReceiverProfile::kExact;
  int32_t mode = 3;  // mode bits: 1 pulse, 2 phase, 3 both
  int32_t appId = 0;
  bool setExpectedLength = false;  // then setExpectedLength(expectedMin, expectedMax)
  int32_t expectedMin = 0;
  int32_t expectedMax = 0;
  int32_t askTimeoutMs = -1;             // -1: the 5000 ms that initEngine sets
  std::string confText;                  // the host's configuration text (the play value)
  int64_t calendarSeconds = 1700000000;  // seeds the identifiers of a conversation it opens
  std::optional<GoldenSend> atStart;
  // The k-th message the engine delivers is answered with onDelivery[k], sent once the block in
  // which it was delivered has been fed.
  std::vector<GoldenSend> onDelivery;
};

// Feeds the recording to a fresh engine in blocks of blockSize samples and returns its events in
// order, each line starting with the sample at which it happened (the sample being processed, or
// between blocks the number of samples processed so far):
//   S verdict pulse|phase good|bad len N head HEX fnv HASH   a verdict the dispatcher acts on
//   S deliver N fnv HASH                                     deliverData
//   S error CODE TEXT                                        reportError
//   S log PRIORITY TEXT                                      the system log
//   S sound N play V fnv HASH                                playSound (N samples)
//   S timer retransmit|askTimeout due D                      the timer routine feedSamples fires
//   S busy 1|0            a receiver reports a frame in progress (or no longer), seen between
//                         blocks: what puts off an ack-mode retransmission
// The host's clock stands still during feedSamples, so the receive budget never cuts processing.
// Each sound plays from when it is handed over (or when the one before it ends), and the engine
// hears of its end (onSoundPlayed) once the block in which it ended has been fed.
std::vector<std::string> goldenStream(const GoldenScenario& scenario, const int16_t* samples,
                                      size_t count, uint32_t blockSize);

// Equal event lists; otherwise the first event where they part, with its neighbours.
testing::AssertionResult sameEvents(const std::vector<std::string>& expected,
                                    const std::vector<std::string>& actual);

}  // namespace quorvel::test
