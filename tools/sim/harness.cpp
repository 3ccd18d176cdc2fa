// The two-engine harness: the phones' play queues, the air between them, and the transcript.
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quorvel::sim {

// Runs two engines against each other in simulated time, one block per step. A step first takes
// samples from both play queues, then carries them through the two channels, feeds the resulting
// microphone blocks to the engines, and finally reports the sounds that ended. What an engine does
// during its feed comes back through SimHost, which either queues a sound for a later block or
// records an event. The clock now_ moves forward only after all of that, so the hosts' clocks
// stand still within a step. The run methods repeat steps until a time or a condition is reached,
// and the format functions turn the events into text.
struct Harness::Phone {
  SimHost host;
  EnginePtr engine = createEngine(host);

  struct Queued {
    std::vector<int16_t> samples;
    Event started;  // filled in when the engine hands the sound over; timed when it starts
  };
  // Sounds wait here in the order they were handed over. The one being played has already been
  // moved out into current, so a phone can be playing with an empty queue.
  std::deque<Queued> queue;
  // The frame of the sound the engine handed over last: a sound carrying it again is a
  // retransmission, and a verdict with it is this phone's own frame heard back.
  std::vector<uint8_t> lastFrame;
  std::vector<int16_t> current;
  size_t position = 0;
  // Stays true across blocks until position reaches the end of current, so a long sound resumes
  // where the last block left it.
  bool active = false;
  bool audible = true;
  uint32_t started = 0;
  // A count and not a flag, because several short sounds can end within one block and the engine
  // is told of each one separately.
  uint32_t endedThisBlock = 0;

  // While feedSamples runs: the engine's readIndex when the call began, so that an up-call can be
  // placed at the sample being processed.
  bool feeding = false;
  uint64_t feedStart = 0;
};

std::string describeFrame(const std::vector<uint8_t>& f) {
  // The payload below is cut out between 4 header bytes and 2 trailing bytes. With fewer than 6
  // bytes its begin would lie past its end; with exactly 6 it is empty.
  if (f.size() < 6) return std::to_string(f.size()) + " B";
  const FrameHeader h = readFrameHeader(f.data());
  char line[160];
  snprintf(line, sizeof line, "%zu B frame id %d reply %d%s%s", f.size(), h.frameId, h.replyToId,
           h.lastFragment ? " last" : "", h.closeConversation ? " close" : "");
  std::string s = line;
  std::vector<uint8_t> payload(f.begin() + 4, f.end() - 2);
  // A frame that opens a conversation begins its payload with the appIdPrefix, low byte first.
  if (h.replyToId == 0 && payload.size() >= 2) {
    // The shift binds tighter than the or: bytes 0x34 0x12 give 0x34 | 0x1200 = 0x1234, printed as
    // 4660.
    snprintf(line, sizeof line, " app %d", payload[0] | payload[1] << 8);
    s += line;
    payload.erase(payload.begin(), payload.begin() + 2);
  }
  if (!payload.empty()) s += " payload " + describeBytes(payload);
  return s;
}

namespace {

const char* modeName(int32_t mode) {
  // Any value other than kModePhase reads as pulse, including the 0 an Event starts with.
  return mode == kModePhase ? "phase" : "pulse";
}

}  // namespace

std::string describeBytes(const std::vector<uint8_t>& data) {
  constexpr size_t kShown = 48;
  // The test covers all the data, not just the part shown, so one binary byte at position 60 turns
  // the whole line to hex. Empty data passes the test and prints as a pair of quotes.
  const bool printable = std::all_of(data.begin(), data.end(), [](uint8_t c) {
    return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t';
  });
  std::string s;
  const size_t n = std::min(data.size(), kShown);
  if (printable) {
    s += '"';
    for (size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(data[i]);
      if (c == '\n')
        s += "\\n";
      else if (c == '\t')
        s += "\\t";
      else if (c == '"' || c == '\\') {
        // Quotes and backslashes are escaped so that the closing quote stays recognisable and a
        // real backslash followed by n differs from a newline.
        s += '\\';
        s += c;
      } else
        s += c;
    }
    s += '"';
  } else {
    char hex[4];
    for (size_t i = 0; i < n; ++i) {
      // The first byte goes without the leading space. The longest piece, a space and two digits,
      // fills the 4 bytes of hex exactly with its terminator.
      snprintf(hex, sizeof hex, i ? " %02x" : "%02x", data[i]);
      s += hex;
    }
  }
  if (data.size() > kShown) s += "...";
  return s;
}

std::string formatEvent(const Event& e) {
  char head[48];
  // Samples become seconds here: time 22050 on phone A gives "    0.500 A ". The fixed width keeps
  // the columns aligned up to 99999.999 seconds.
  snprintf(head, sizeof head, "%9.3f %c ", static_cast<double>(e.time) / kSampleRate,
           sideName(e.side));
  std::string s = head;
  switch (e.kind) {
    case EventKind::kSoundStarted:
      s += std::string("plays ") + modeName(e.mode) + " " + describeFrame(e.data) + ", " +
           std::to_string(e.samples) + " samples";
      if (e.retransmission) s += " (retransmission)";
      break;
    case EventKind::kSoundEnded:
      s += "sound ended";
      break;
    case EventKind::kSoundDropped:
      s += "sound lost on its way to " + std::string(1, sideName(peerOf(e.side)));
      break;
    case EventKind::kVerdict:
      s += std::string("hears ") + modeName(e.mode);
      if (e.state == kRxGoodFrame) {
        s += " good " + describeFrame(e.data);
      } else if (!e.data.empty()) {
        s += " BAD CRC " + describeFrame(e.data);
      } else {
        // The phase-mode receiver rejects a length byte outside its bounds without the bytes.
        s += " BAD frame, length byte " + std::to_string(e.lengthByte) +
             " outside the receiver's bounds"
             " or cut off";
      }
      if (e.ownFrame) s += " (its own)";
      break;
    case EventKind::kDelivered:
      s += "delivers " + std::to_string(e.data.size()) + " B " + describeBytes(e.data);
      break;
    case EventKind::kError:
      s += "error " + std::to_string(e.code) + " \"" + e.text + "\"";
      break;
    case EventKind::kDebug:
      s += "debug " + e.text;
      break;
    case EventKind::kNote:
      s += e.text;
      break;
  }
  return s;
}

// --- SimHost ----------------------------------------------------------------------------------

void SimHost::deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info) {
  // The base class must run first: it appends the message to delivered, and the event below takes
  // its bytes from delivered.back(). In the other order that would be the previous message, or an
  // access to an empty vector.
  RecordingHost::deliverMessage(data, length, info);
  Event e;
  e.kind = EventKind::kDelivered;
  e.mode = info.mode;
  e.data = delivered.back();
  e.message = info;
  harness_->recordFrom(side_, std::move(e));
}

void SimHost::reportConversationError(const ErrorInfo& info, const char* text) {
  RecordingHost::reportConversationError(info, text);
  Event e;
  e.kind = EventKind::kError;
  e.code = info.code;
  e.text = text;
  e.error = info;
  harness_->recordFrom(side_, std::move(e));
}

void SimHost::playSound(const SoundBuffer& buffer, int32_t, const SoundInfo& info) {
  harness_->queueSound(side_, buffer, info);
}

void SimHost::debugLog(int32_t level, const char* text) {
  RecordingHost::debugLog(level, text);
  // The base class has already stored the line in debugLines, so the setting affects the
  // transcript alone.
  if (!harness_->config_.transcriptDebug) return;
  Event e;
  e.kind = EventKind::kDebug;
  e.code = level;
  e.text = text;
  harness_->recordFrom(side_, std::move(e));
}

void SimHost::systemLog(int32_t priority, const char* text) {
  RecordingHost::systemLog(priority, text);
  Event e;
  e.kind = EventKind::kDebug;
  e.code = priority;
  // System log lines share kDebug with debugLog and are told apart by this prefix. They are
  // recorded whatever transcriptDebug says.
  e.text = std::string("log: ") + text;
  harness_->recordFrom(side_, std::move(e));
}

uint32_t SimHost::timeOfDayMs() {
  // Multiplying before dividing keeps the milliseconds: at sample 1024, 1024000 / 44100 gives 23,
  // so phone A reads 1023. The value is derived from the total time on each reading, so the
  // rounding does not add up over the blocks.
  return clockBaseMs + static_cast<uint32_t>(harness_->now() * 1000 / kSampleRate);
}

int64_t SimHost::calendarSeconds() {
  return calendarBase + static_cast<int64_t>(harness_->now() / kSampleRate);
}

void SimHost::traceVerdict(int32_t mode, const RxResult& r) {
  RecordingHost::traceVerdict(mode, r);
  Event e;
  e.kind = EventKind::kVerdict;
  e.mode = mode;
  e.state = r.state;
  // Kept apart from the frame bytes, since a verdict can have length 0 and formatEvent then has
  // just this byte to show.
  e.lengthByte = r.frame[0];
  // The length is forced into the bounds of the frame array, so a negative one gives no bytes and
  // an oversized one cannot read past the array.
  const int32_t n = std::clamp(r.length, 0, static_cast<int32_t>(sizeof r.frame));
  e.data.assign(r.frame, r.frame + n);
  // Without the test for n > 0, an empty verdict would count as the phone's own frame while
  // lastFrame is still empty, that is, before its first sound.
  e.ownFrame = n > 0 && e.data == harness_->phones_[static_cast<int>(side_)]->lastFrame;
  harness_->recordFrom(side_, std::move(e));
}

// --- Harness ----------------------------------------------------------------------------------

void setSymmetricChannel(HarnessConfig& config, const ChannelConfig& channel) {
  config.aToB = channel;
  // Everything is copied first, then the two fields that must differ are replaced. For an offset
  // of 100 ppm the reciprocal gives about -99.99, not -100.
  config.bToA = channel;
  // B's clock runs 1 + ppm/1e6 times as fast as A's, so A's clock against B's is the reciprocal.
  config.bToA.ppm = (1.0 / (1.0 + channel.ppm * 1e-6) - 1.0) * 1e6;
  // An exclusive or with a nonzero constant changes any seed, so the two directions never share
  // one, and the same configuration still gives the same pair on every run.
  config.bToA.seed = channel.seed ^ 0x9E3779B97F4A7C15ULL;
}

Harness::Harness(const HarnessConfig& config)
    : config_(config), channels_{Channel(config.aToB), Channel(config.bToA)} {
  // With a block of 0 samples now_ would never advance and runFor would loop forever.
  if (config_.blockSize == 0) config_.blockSize = 1;
  for (int i = 0; i < 2; ++i) {
    phones_[i] = std::make_unique<Phone>();
    // The host's overrides go through harness_ and side_, so both are set before the engine is
    // first called. The pointer is also why a Harness must stay where it was built.
    phones_[i]->host.harness_ = this;
    phones_[i]->host.side_ = static_cast<Side>(i);
  }
  // Different calendars so that the two engines draw different identifiers.
  phones_[1]->host.calendarBase += 7919;
  phones_[1]->host.clockBaseMs += 50000;
  for (auto& p : phones_) {
    // The clock bases are shifted before this call, so a reading taken during initialisation
    // already differs between the phones.
    initEngine(*p->engine, 0);
    setReceiverProfile(*p->engine, config_.receivers);
  }
}

// Defined here because destroying the phones needs the complete Phone type, which the header
// merely declares.
Harness::~Harness() = default;

Engine& Harness::engine(Side s) {
  return *phones_[static_cast<int>(s)]->engine;
}
SimHost& Harness::host(Side s) {
  return phones_[static_cast<int>(s)]->host;
}
Channel& Harness::channel(Side from) {
  return channels_[static_cast<int>(from)];
}

bool Harness::playing(Side s) const {
  const Phone& p = *phones_[static_cast<int>(s)];
  // A sound handed over during the last feed is queued but not yet active, so both have to be
  // checked; otherwise runUntilQuiet could stop just before it starts.
  return p.active || !p.queue.empty();
}

uint32_t Harness::soundsPlayed(Side s) const {
  return phones_[static_cast<int>(s)]->started;
}

void Harness::send(Side s, const std::vector<uint8_t>& data, int32_t interval, int32_t count,
                   bool close) {
  sendMessage(engine(s), data.data(), static_cast<int32_t>(data.size()), interval, count,
              close ? 1 : 0);
}

void Harness::send(Side s, const std::string& text, int32_t interval, int32_t count, bool close) {
  send(s, std::vector<uint8_t>(text.begin(), text.end()), interval, count, close);
}

uint64_t Harness::eventTime(Side s) const {
  const Phone& p = *phones_[static_cast<int>(s)];
  if (!p.feeding) return now_;
  // readIndex counts the sample being processed as already taken.
  const uint64_t done = engineStatus(*p.engine).samplesProcessed - p.feedStart;
  // After 300 samples of the feed the 300th is in progress, at offset 299. The case of 0 is split
  // off because the unsigned subtraction would wrap.
  return now_ + (done > 0 ? done - 1 : 0);
}

void Harness::record(Event e) {
  // Up-calls from the feeds of A and B interleave within a block; keep the transcript in time
  // order.
  auto at = events_.end();
  while (at != events_.begin() && (at - 1)->time > e.time) --at;
  // The search from the back stops at an equal time, so events of the same sample keep the order
  // in which they were recorded. With times 10, 20, 20 a new 20 goes last and a new 15 goes
  // second.
  const Event& kept = *events_.insert(at, std::move(e));
  // The callback sees events in the order of recording, which can differ from the transcript
  // because B is fed after A. Its reference points into events_ and must not be used after another
  // event is added, for example through note.
  if (onEvent) onEvent(kept);
}

void Harness::recordFrom(Side s, Event e) {
  e.time = eventTime(s);
  e.side = s;
  record(std::move(e));
}

void Harness::note(Side s, const std::string& text) {
  Event e;
  e.time = now_;
  e.side = s;
  e.kind = EventKind::kNote;
  e.text = text;
  record(std::move(e));
}

void Harness::queueSound(Side s, const SoundBuffer& b, const SoundInfo& info) {
  Phone& p = *phones_[static_cast<int>(s)];
  Phone::Queued q;
  // The samples and the frame are copied because the sound is played in later steps, long after
  // the engine's call has returned.
  q.samples.assign(b.samples, b.samples + b.count);
  Event& e = q.started;
  e.side = s;
  e.kind = EventKind::kSoundStarted;
  e.samples = b.count;
  e.mode = info.mode;
  if (info.frame != nullptr && info.frameLength > 0) {
    e.data.assign(info.frame, info.frame + info.frameLength);
  }
  // A new frame always differs from the one before it (its identifier is drawn anew); a
  // retransmission sends the last frame byte for byte.
  e.retransmission = !e.data.empty() && e.data == p.lastFrame;
  // Updated when the sound is handed over, not when it starts to play, and after the comparison
  // above. A sound without a frame clears it, so the next one cannot count as a retransmission.
  p.lastFrame = e.data;
  p.queue.push_back(std::move(q));
}

void Harness::step() {
  const uint32_t block = config_.blockSize;
  std::vector<int16_t> played[2], toPeer[2];
  for (int i = 0; i < 2; ++i) {
    Phone& p = *phones_[i];
    const Side side = static_cast<Side>(i);
    // Both blocks start as silence, so whatever the loop below does not fill stays zero.
    played[i].assign(block, 0);
    toPeer[i].assign(block, 0);
    p.endedThisBlock = 0;
    uint32_t at = 0;
    // Fills the block from as many sounds as it takes. With 1024 samples, a sound with 300 left
    // and then one of 2000, the first ends at offset 300, the second starts there and plays 724,
    // and it stays active for the next block.
    while (at < block) {
      if (!p.active) {
        if (p.queue.empty()) break;
        Phone::Queued q = std::move(p.queue.front());
        p.queue.pop_front();
        p.current = std::move(q.samples);
        p.position = 0;
        p.active = true;
        ++p.started;
        // Decided once per sound, at its start. A lost sound is missing from toPeer for its whole
        // length but still goes into played, so it takes the same time and ends normally.
        p.audible = channels_[i].admitSound(p.current.data(), p.current.size());
        q.started.time = now_ + at;
        record(std::move(q.started));
        if (!p.audible) {
          Event d;
          d.time = now_ + at;
          d.side = side;
          d.kind = EventKind::kSoundDropped;
          record(std::move(d));
        }
      }
      const size_t n = std::min<size_t>(block - at, p.current.size() - p.position);
      std::copy_n(p.current.begin() + static_cast<ptrdiff_t>(p.position), n,
                  played[i].begin() + at);
      if (p.audible) {
        std::copy_n(p.current.begin() + static_cast<ptrdiff_t>(p.position), n,
                    toPeer[i].begin() + at);
      }
      at += static_cast<uint32_t>(n);
      p.position += n;
      // An empty sound copies nothing and ends at once at the same offset, so the loop moves on to
      // the next one.
      if (p.position == p.current.size()) {
        p.active = false;
        ++p.endedThisBlock;
        // The maximum is needed because the phones are handled one after the other: A may have
        // ended at offset 900 before B's end at 200 is seen.
        lastSound_ = std::max(lastSound_, now_ + at);
        Event d;
        d.time = now_ + at;
        d.side = side;
        d.kind = EventKind::kSoundEnded;
        record(std::move(d));
      }
    }
    if (p.active) lastSound_ = now_ + block;
  }

  // Through the air: A's loudspeaker to B's microphone and back, plus each phone's own sound.
  std::vector<double> air[2];
  // The indices cross here: toPeer is indexed by the sender, air by the phone that hears it.
  channels_[0].process(toPeer[0].data(), block, air[1]);
  channels_[1].process(toPeer[1].data(), block, air[0]);
  const double self = dbToAmplitude(config_.selfEchoDb);
  std::vector<int16_t> mic[2];
  for (int i = 0; i < 2; ++i) {
    if (self > 0.0) {
      // With a clock offset the channel may return slightly more or less than a block, so the mix
      // stops at the shorter of the two. The phone's own sound comes from played, so it hears
      // itself even when the peer does not.
      const size_t n = std::min<size_t>(air[i].size(), block);
      for (size_t k = 0; k < n; ++k) air[i][k] += self * played[i][k];
    }
    channels_[1 - i].digitise(air[i], mic[i]);
    if (config_.captureAir) {
      capture_.played[i].insert(capture_.played[i].end(), played[i].begin(), played[i].end());
      capture_.microphone[i].insert(capture_.microphone[i].end(), mic[i].begin(), mic[i].end());
    }
  }

  for (int i = 0; i < 2; ++i) {
    Phone& p = *phones_[i];
    p.feeding = true;
    // Read just before the feed, as eventTime subtracts it to find how far into the block the
    // engine is.
    p.feedStart = engineStatus(*p.engine).samplesProcessed;
    feedSamples(*p.engine, mic[i].data(), static_cast<int32_t>(mic[i].size()));
    p.feeding = false;
  }
  // The host reports the end of playing once the block in which the sound ended is over.
  for (int i = 0; i < 2; ++i) {
    // Runs after both feeds. A sound the engine hands over in response is queued and starts with
    // the next block.
    for (uint32_t k = 0; k < phones_[i]->endedThisBlock; ++k) onSoundPlayed(*phones_[i]->engine);
  }
  now_ += block;
}

void Harness::runFor(uint64_t samples) {
  // Rounds up to whole blocks: 1500 samples with blocks of 1024 take two steps and end at 2048.
  const uint64_t end = now_ + samples;
  while (now_ < end) step();
}

bool Harness::runUntil(const std::function<bool()>& done, uint64_t limit) {
  const uint64_t end = now_ + limit;
  // The condition is tested before the limit, so one that becomes true in the last permitted step
  // still counts. With a limit of 0 it is tested once and no step is run.
  while (!done()) {
    if (now_ >= end) return false;
    step();
  }
  return true;
}

bool Harness::runUntilQuiet(uint64_t limit, uint64_t quietSamples) {
  // Before any sound lastSound_ is 0, so the quiet time is counted from the start: the default
  // 22050 samples take 22 blocks of 1024.
  return runUntil(
      [&] { return !playing(Side::kA) && !playing(Side::kB) && now_ >= lastSound_ + quietSamples; },
      limit);
}

std::vector<Event> Harness::events(EventKind kind, Side s) const {
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.kind == kind && e.side == s) out.push_back(e);
  }
  return out;
}

std::string Harness::transcriptText() const {
  std::string s;
  for (const Event& e : events_) s += formatEvent(e) + "\n";
  return s;
}

}  // namespace quorvel::sim
