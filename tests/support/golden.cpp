// The golden driver: a recording host that writes every up-call as a stamped event line, and the
// feed loop that plays the host's part around the engine.
#include "golden.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <memory>

#include "engine.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/send.h"
#include "test_engine.h"

namespace quorvel::test {

uint64_t fnv1a64(const uint8_t* data, size_t count, uint64_t hash) {
  for (size_t i = 0; i < count; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

uint64_t fnv1a64(const int16_t* samples, size_t count) {
  uint64_t hash = kFnvOffset;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t v = static_cast<uint16_t>(samples[i]);
    const uint8_t bytes[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
    hash = fnv1a64(bytes, 2, hash);
  }
  return hash;
}

std::string hex64(uint64_t value) {
  char text[17];
  snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

namespace {

// --- The only lines that read the engine's internals; a change of its layout edits these. -----

// The sample being processed during feedSamples; between calls, the samples processed so far
// (all of those fed, as the budget never cuts processing here).
uint64_t samplePosition(const Engine& e) {
  return e.front.readIndex;
}

// The timer routine that the next feedSamples runs before it takes its block, or null: a routine
// whose deadline lies before the sample clock as it stands before the block.
const char* dueTimer(const Engine& e, uint64_t& deadline) {
  const Timer& t = e.timer;
  if (t.routine == nullptr || !(t.deadline < e.front.sampleClock)) return nullptr;
  deadline = t.deadline;
  if (t.routine == &retransmitTimer) return "retransmit";
  if (t.routine == &answerTimeoutTimer) return "askTimeout";
  return "other";
}

// Whether a receiver reports a frame in progress (what puts off an ack-mode retransmission).
bool receiverBusy(const Engine& e) {
  return e.front.rxBusy != 0;
}

// -----------------------------------------------------------------------------------------------

const char* modeName(int32_t mode) {
  return mode == kModePulse ? "pulse" : mode == kModePhase ? "phase" : "mode?";
}

const char* stateName(int32_t state) {
  switch (state) {
    case kRxGoodFrame:
      return "good";
    case kRxBadFrame:
      return "bad";
    case kRxAbandoned:
      return "abandoned";
    default:
      return "state?";
  }
}

// A recording host that also writes each up-call, stamped with the engine's sample position,
// into the event list, and keeps the play queue.
class StreamHost : public RecordingHost {
 public:
  const Engine* engine = nullptr;
  std::vector<std::string> events;
  std::deque<uint64_t> soundEnds;  // end sample of each sound still playing, in order
  uint64_t queueEnd = 0;           // where the last sound queued ends

  void deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info) override {
    RecordingHost::deliverMessage(data, length, info);
    add("deliver %d fnv %s", length, hex64(fnv1a64(data, static_cast<size_t>(length))).c_str());
  }
  void reportConversationError(const ErrorInfo& info, const char* text) override {
    RecordingHost::reportConversationError(info, text);
    add("error %d %s", info.code, text);
  }
  void systemLog(int32_t priority, const char* text) override {
    RecordingHost::systemLog(priority, text);
    add("log %d %s", priority, text);
  }
  void playSound(const SoundBuffer& b, int32_t playValue, const SoundInfo& info) override {
    RecordingHost::playSound(b, playValue, info);
    sound(b.samples, b.count, playValue);
  }
  void traceVerdict(int32_t mode, const RxResult& r) override {
    RecordingHost::traceVerdict(mode, r);
    const int32_t n = std::clamp(r.length, 0, static_cast<int32_t>(sizeof r.frame));
    // The first bytes name the frame (its length byte, flags and identifiers); a frame refused
    // for its length byte alone carries that byte and a length of 0.
    std::string head;
    char hex[3];
    for (int32_t i = 0; i < std::clamp(n, 1, 4); ++i) {
      snprintf(hex, sizeof hex, "%02x", r.frame[i]);
      head += hex;
    }
    add("verdict %s %s len %d head %s fnv %s", modeName(mode), stateName(r.state), r.length,
        head.c_str(), hex64(fnv1a64(r.frame, static_cast<size_t>(n))).c_str());
  }

  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    events.push_back(std::to_string(samplePosition(*engine)) + " " + text);
  }

 private:
  void sound(const int16_t* samples, uint32_t count, int32_t playValue) {
    const uint64_t at = samplePosition(*engine);
    queueEnd = std::max(queueEnd, at) + count;
    soundEnds.push_back(queueEnd);
    add("sound %u play %d fnv %s", count, playValue, hex64(fnv1a64(samples, count)).c_str());
  }
};

struct Rig {
  StreamHost host;
  Engine engine{host};
};

void send(Engine& e, const GoldenSend& m) {
  sendMessage(e, m.data.data(), static_cast<int32_t>(m.data.size()), m.interval, m.count,
              m.close ? 1 : 0);
}

}  // namespace

std::vector<std::string> goldenStream(const GoldenScenario& s, const int16_t* samples, size_t count,
                                      uint32_t blockSize) {
  if (blockSize == 0) blockSize = 1;
  auto rig = std::make_unique<Rig>();  // the engine holds its buffers inline: on the heap
  StreamHost& h = rig->host;
  Engine& e = rig->engine;
  h.engine = &e;
  h.confText = s.confText;
  h.seconds = s.calendarSeconds;
  h.clockStepMs = 0;  // the clock stands still

  initEngine(e, 0);
  setReceiverProfile(e, s.profile);
  setMode(e, s.mode);
  setAppId(e, s.appId);
  if (s.setExpectedLength) setExpectedLength(e, s.expectedMin, s.expectedMax);
  if (s.askTimeoutMs >= 0) setAskTimeout(e, s.askTimeoutMs);
  if (s.atStart) send(e, *s.atStart);

  size_t answered = 0;
  bool busy = false;
  for (size_t at = 0; at < count; at += blockSize) {
    const size_t n = std::min<size_t>(blockSize, count - at);
    uint64_t deadline = 0;
    if (const char* routine = dueTimer(e, deadline)) {
      h.add("timer %s due %" PRIu64, routine, deadline);
    }
    feedSamples(e, samples + at, static_cast<int32_t>(n));
    if (receiverBusy(e) != busy) {
      busy = !busy;
      h.add("busy %d", busy ? 1 : 0);
    }
    while (!h.soundEnds.empty() && h.soundEnds.front() <= at + n) {
      h.soundEnds.pop_front();
      onSoundPlayed(e);
    }
    for (; answered < h.delivered.size(); ++answered) {
      if (answered < s.onDelivery.size()) send(e, s.onDelivery[answered]);
    }
  }
  return std::move(h.events);
}

testing::AssertionResult sameEvents(const std::vector<std::string>& expected,
                                    const std::vector<std::string>& actual) {
  size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  if (i == expected.size() && i == actual.size()) return testing::AssertionSuccess();
  testing::AssertionResult r = testing::AssertionFailure();
  r << "event " << i + 1 << " of " << expected.size() << " expected (" << actual.size()
    << " made) differs";
  if (i > 0) r << "\n  last equal: " << expected[i - 1];
  r << "\n  expected:   " << (i < expected.size() ? expected[i] : "(no more events)");
  r << "\n  actual:     " << (i < actual.size() ? actual[i] : "(no more events)");
  if (i + 1 < actual.size()) r << "\n  then:       " << actual[i + 1];
  return r;
}

}  // namespace quorvel::test
