// quorvel simulate: two engines talk through the channel model. A sends, B answers, A says goodbye
// and closes; the transcript shows every sound, frame, retransmission, timeout and delivery.
#include <quorvel/quorvel.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <thread>

#include "commands.h"
#include "harness.h"
#include "sound_io.h"

namespace quorvel::cli {

namespace {

using sim::Harness;
using sim::Side;

// Plays whole conversations between two simulated phones and reports how each went. runSimulate
// checks the options, turns them into one channel configuration and hands out the tries to
// threads; converse builds a harness for one seed, runs the send, answer and close stages in turn,
// and returns an Outcome. The threads share the options and the channel as read-only data and
// write to separate slots of the result vector. Totals and the exit code are worked out after the
// threads have joined.
constexpr double kSamplesPerMs = kSampleRate / 1000.0;

struct Outcome {
  bool aToB = false;      // B delivered A's message
  bool bToA = false;      // A delivered B's answer
  bool farewell = false;  // B delivered A's closing message (or none was to be sent)
  // Reports from both engines. They are printed but do not enter complete(), so a try can be
  // complete and still show errors.
  size_t errors = 0;
  size_t extra = 0;  // messages delivered more often than they were sent
  double seconds = 0;
  bool stopped = false;  // the --seconds limit ran out before the conversation was over
  // A message delivered twice spoils a try even when all the expected ones arrived.
  bool complete() const { return aToB && bToA && farewell && extra == 0; }
};

// "A:B", two finite numbers.
bool parsePair(const std::string& text, double& a, double& b) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  a = strtod(text.c_str(), &end);
  // The first number has to end right at the colon, so "12ms:-9" is refused.
  if (end != text.c_str() + colon || !std::isfinite(a)) return false;
  b = strtod(text.c_str() + colon + 1, &end);
  // The second number must use at least one character and reach the end of the text: "12:-9"
  // passes, "12:" and "12:-9dB" do not.
  return *end == '\0' && end != text.c_str() + colon + 1 && std::isfinite(b);
}

bool parseEcho(const std::string& text, sim::EchoTap& tap) {
  double ms = 0, db = 0;
  if (!parsePair(text, ms, db) || !(ms >= 0 && ms <= 10000)) return false;
  // 12 ms is 12 * 44.1 = 529.2, so the tap comes 529 samples late.
  tap.delaySamples = static_cast<uint32_t>(std::lround(ms * kSamplesPerMs));
  tap.gainDb = db;
  return true;
}

// "DECAY_MS:DRR_DB" (decay 0.1 to 10000 ms).
bool parseRoom(const std::string& text, sim::RoomConfig& room) {
  // The order matters: the range tests read the decay that parsePair has just stored. The lower
  // bound also keeps an accepted room above zero, which channelSummary takes as the sign that
  // there is a room.
  return parsePair(text, room.decayMs, room.drrDb) && room.decayMs >= 0.1 && room.decayMs <= 10000;
}

std::vector<uint8_t> bytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

std::string channelSummary(const SimulateOptions& o, const sim::ChannelConfig& c) {
  char noise[96] = "no noise";
  // A value that is not finite means the option is not in use. When both are finite, the summary
  // names the SNR and leaves out the absolute level.
  if (std::isfinite(o.snrDb))
    snprintf(noise, sizeof noise, "%s noise at %g dB SNR", o.noise.c_str(), o.snrDb);
  else if (std::isfinite(o.noiseDbfs))
    snprintf(noise, sizeof noise, "%s noise at %g dBFS", o.noise.c_str(), o.noiseDbfs);
  char room[96] = "";
  if (c.room.decayMs > 0)
    snprintf(room, sizeof room, ", room (%d reflections, decay %g ms, DRR %g dB)",
             sim::kRoomReflections, c.room.decayMs, c.room.drrDb);
  char line[640];
  snprintf(line, sizeof line,
           "attenuation %g dB, %s, %zu echo(es)%s, clock offset %g ppm, delay %u "
           "samples, clip %d, sound loss %g",
           o.attenuationDb, noise, c.echoes.size(), room, o.ppm, c.delaySamples, c.clipLevel,
           o.loss);
  return line;
}

const char* eventName(sim::EventKind k) {
  switch (k) {
    case sim::EventKind::kSoundStarted:
      return "plays";
    case sim::EventKind::kSoundEnded:
      return "soundEnded";
    case sim::EventKind::kSoundDropped:
      return "soundLost";
    case sim::EventKind::kVerdict:
      return "hears";
    case sim::EventKind::kDelivered:
      return "delivers";
    case sim::EventKind::kError:
      return "error";
    case sim::EventKind::kDebug:
      return "debug";
    case sim::EventKind::kNote:
      return "note";
  }
  // Reached only by a value outside the kinds above. The switch has no default, so a compiler that
  // warns about unhandled enumerators will point out a new kind.
  return "note";
}

// One transcript event as a JSON object, with at least what its transcript line says.
std::string jsonEvent(const sim::Event& e) {
  // The text around the time takes 56 characters with a ten-letter event name, which leaves 39 for
  // the time. A much longer name would be cut off and break the JSON.
  char head[96];
  snprintf(head, sizeof head, "{\"type\":\"event\",\"time\":%.3f,\"phone\":\"%c\",\"event\":\"%s\"",
           static_cast<double>(e.time) / kSampleRate, sim::sideName(e.side), eventName(e.kind));
  // The object stays open until the return, so each case may append only fields that start with a
  // comma.
  std::string s = head;
  const char* mode = e.mode == kModePhase ? "phase" : "pulse";
  switch (e.kind) {
    case sim::EventKind::kSoundStarted:
      s += std::string(",\"mode\":\"") + mode + "\",\"samples\":" + std::to_string(e.samples) +
           ",\"retransmission\":" + (e.retransmission ? "true" : "false") + ",\"frame\":{" +
           jsonFrameFields(e.data) + "}";
      break;
    case sim::EventKind::kVerdict:
      s += std::string(",\"mode\":\"") + mode + "\",\"crc\":\"" +
           (e.state == kRxGoodFrame ? "good" : "bad") +
           "\",\"ownFrame\":" + (e.ownFrame ? "true" : "false");
      if (e.data.empty()) s += ",\"lengthByte\":" + std::to_string(e.lengthByte);
      s += ",\"frame\":{" + jsonFrameFields(e.data) + "}";
      break;
    case sim::EventKind::kDelivered:
      s += ",\"length\":" + std::to_string(e.data.size());
      s += printableText(e.data)
               ? ",\"text\":" + jsonString(std::string(e.data.begin(), e.data.end()))
               : ",\"hex\":\"" + hexOf(e.data) + "\"";
      break;
    case sim::EventKind::kError:
      s += ",\"code\":" + std::to_string(e.code) + ",\"text\":" + jsonString(e.text);
      break;
    case sim::EventKind::kDebug:
    case sim::EventKind::kNote:
      s += ",\"text\":" + jsonString(e.text);
      break;
    // The start or loss of nothing more than a sound needs no extra fields: time, phone and event
    // name say it all.
    default:
      break;
  }
  return s + "}";
}

// Runs one try from start to end. A stage begins only if the one before delivered exactly the
// bytes sent, and the stages share one limit of simulated time, so a slow opening leaves less for
// the answer. May run on several threads at once, with a different seed in each.
Outcome converse(const SimulateOptions& o, const sim::ChannelConfig& channel, uint64_t seed,
                 bool showTranscript, bool record, std::string& recordError) {
  sim::HarnessConfig cfg;
  cfg.blockSize = o.block;
  cfg.selfEchoDb = o.selfEchoDb;
  cfg.captureAir = record;
  cfg.transcriptDebug = o.debug;
  cfg.receivers = o.receiver;
  sim::ChannelConfig ch = channel;
  ch.seed = seed;
  sim::setSymmetricChannel(cfg, ch);
  // The dropped sounds differ by direction, so they are set after the symmetric channel has filled
  // in both.
  cfg.aToB.dropSounds = o.dropA;
  cfg.bToA.dropSounds = o.dropB;

  Harness h(cfg);
  // The engines draw their identifiers from the calendar; vary it with the seed as well.
  h.hostA().calendarBase += static_cast<int64_t>(seed % 100000) * 3600;
  // Seed 7 moves both calendars on by 7 * 3600 = 25200 seconds. The modulo keeps the shift below
  // 100000 hours, so seeds that lie 100000 apart share one.
  h.hostB().calendarBase += static_cast<int64_t>(seed % 100000) * 3600;
  // Lines are printed as events happen, from the thread that runs the try. runSimulate asks for
  // them only when there is a single try, so transcripts cannot mix.
  if (showTranscript && o.json)
    h.onEvent = [](const sim::Event& e) { printf("%s\n", jsonEvent(e).c_str()); };
  else if (showTranscript)
    h.onEvent = [](const sim::Event& e) { printf("%s\n", sim::formatEvent(e).c_str()); };
  if (o.timeoutMs > 0) {
    setAskTimeout(h.a(), engineTimerUnits(o.timeoutMs));
    setAskTimeout(h.b(), engineTimerUnits(o.timeoutMs));
  }

  const int32_t mode = modeBits(o.mode);
  setMode(h.a(), mode);
  setMode(h.b(), mode);
  setAppId(h.a(), o.appId);
  // INT32_MIN marks that no separate id was given for B, which then takes the same one as A.
  setAppId(h.b(), o.peerAppId != INT32_MIN ? o.peerAppId : o.appId);
  const std::vector<uint8_t> first =
      o.longMessage > 0 ? simulatedLongMessage(o.longMessage) : bytesOf(o.message);
  // The engine's intervals are in its timer units, 2 ms of sound each.
  const int32_t interval = o.ackMs > 0 ? engineTimerUnits(o.ackMs) : 0;
  // With ackMs set, count is the number of retries at that interval. Without it the interval stays
  // 0 and count is the number of repeats: 3 is passed as 3, but 1 as 0.
  const int32_t count = o.ackMs > 0 ? o.retries : (o.repeat > 1 ? o.repeat : 0);

  const uint64_t limit = static_cast<uint64_t>(o.seconds * kSampleRate);
  // Nothing here clears the error lists, so after one error each later wait that tests this ends
  // at once.
  const auto failed = [&] { return !h.hostA().errors.empty() || !h.hostB().errors.empty(); };
  // Samples are unsigned: past the limit a plain subtraction would wrap to a huge allowance, so
  // the result is held at 0.
  const auto remaining = [&] { return h.now() < limit ? limit - h.now() : 0; };
  Outcome out;

  h.send(Side::kA, first, interval, count, false);
  h.runUntil([&] { return !h.hostB().delivered.empty() || failed(); }, remaining());
  out.aToB = !h.hostB().delivered.empty() && h.hostB().delivered[0] == first;
  if (out.aToB) {
    h.send(Side::kB, bytesOf(o.reply), interval, count, false);
    h.runUntil([&] { return !h.hostA().delivered.empty() || failed(); }, remaining());
    out.bToA = !h.hostA().delivered.empty() && h.hostA().delivered[0] == bytesOf(o.reply);
  }
  // With noClose there is no closing message to wait for, and the stage counts as passed.
  out.farewell = o.noClose;
  if (out.bToA && !o.noClose) {
    h.send(Side::kA, bytesOf(o.farewell), interval, count, true);
    h.runUntil([&] { return h.hostB().delivered.size() >= 2 || failed(); }, remaining());
    // The farewell has to be B's second delivery. If the opening message was delivered twice, its
    // copy stands in that place and the farewell counts as not delivered.
    out.farewell = h.hostB().delivered.size() >= 2 && h.hostB().delivered[1] == bytesOf(o.farewell);
  }
  // Let the last sounds die away and the timers run out, so that timeouts show.
  h.runUntil(
      [&] {
        // Unlike the waits above, this one does not end on an error, so a timer still running on
        // the other phone gets its turn.
        return !h.playing(Side::kA) && !h.playing(Side::kB) && !engineStatus(h.a()).timerPending &&
               !engineStatus(h.b()).timerPending;
      },
      remaining());
  // Taken before the extra half second below, which could itself pass the limit. The extra count
  // is still 0 here, so duplicates play no part in this test.
  out.stopped = !out.complete() && h.now() >= limit;
  h.runFor(kSampleRate / 2);
  out.errors = h.hostA().errors.size() + h.hostB().errors.size();
  // The deliveries that were expected. A full conversation gives toB = 2, so three deliveries at B
  // make one extra. With noClose, farewell is true without a message and must not be counted. A
  // delivery with wrong bytes also ends up as extra.
  const size_t toA = out.bToA ? 1 : 0, toB = (out.aToB ? 1 : 0) + (out.farewell && !o.noClose);
  out.extra = (h.hostA().delivered.size() > toA ? h.hostA().delivered.size() - toA : 0) +
              (h.hostB().delivered.size() > toB ? h.hostB().delivered.size() - toB : 0);
  out.seconds = h.seconds();

  if (record) {
    const sim::AirCapture& air = h.capture();
    // On failure the reason is left in recordError, and runSimulate turns it into a failure exit
    // once the tries are done.
    if (!writeChannels(o.record, {air.microphone[1], air.microphone[0]}, recordError)) return out;
  }
  return out;
}

}  // namespace

// Malformed options give kExitUsage; an empty or oversized text, or a recording that cannot be
// written, gives kExitFailure. These option and text checks come before the first engine is made.
int runSimulate(const SimulateOptions& o) {
  std::string recordError;
  // Checked now because the file is written only after a whole conversation has run.
  if (!o.record.empty() && (o.record == "-" || !checkSoundName(o.record, recordError))) {
    printError("--record " + o.record + ": name a sound file ending in .wav, .flac, .aiff or .ogg" +
               (o.record == "-" ? " (the transcript uses standard output)" : ""));
    return kExitUsage;
  }
  sim::ChannelConfig ch;
  // The option is a loss and the channel wants a gain: an attenuation of 20 dB becomes -20.
  ch.gainDb = -o.attenuationDb;
  ch.snrDb = o.snrDb;
  ch.noiseDbfs = o.noiseDbfs;
  ch.colour = o.noise == "pink" ? sim::NoiseColour::kPink : sim::NoiseColour::kWhite;
  for (const std::string& echo : o.echoes) {
    sim::EchoTap tap;
    if (!parseEcho(echo, tap)) {
      printError("--echo " + echo +
                 ": expected DELAY_MS:GAIN_DB, e.g. 12:-9 (delay 0 to 10000 ms)");
      return kExitUsage;
    }
    ch.echoes.push_back(tap);
  }
  if (!o.room.empty() && !parseRoom(o.room, ch.room)) {
    printError("--room " + o.room +
               ": expected DECAY_MS:DRR_DB, e.g. 30:2 (decay 0.1 to 10000 ms)");
    return kExitUsage;
  }
  ch.ppm = o.ppm;
  ch.clipLevel = o.clip;
  ch.delaySamples = static_cast<uint32_t>(std::lround(o.delayMs * kSamplesPerMs));
  ch.dropProbability = o.loss;

  // The engine refuses a message that outgrows its 4096-byte send buffer (the opening message's
  // prefix included) with no more than a trace line, and the conversation would only time out.
  // Any shorter message travels: the engine cuts it into frames that its mode carries.
  struct Text {
    const char* option;
    size_t bytes;  // payload bytes, prefix included
    size_t given;  // bytes the user gave
  };
  const size_t first = o.longMessage > 0 ? static_cast<size_t>(o.longMessage) : o.message.size();
  const Text texts[] = {
      {o.longMessage > 0 ? "--long" : "--message", first + kAppIdPrefixLength, first},
      {"--reply", o.reply.size(), o.reply.size()},
      {"--farewell", o.farewell.size(), o.farewell.size()}};
  for (const Text& t : texts) {
    if (t.given == 0) {
      printError(std::string("empty input: ") + t.option +
                 " is empty; there is no message to send");
      return kExitFailure;
    }
    // Only the opening message carries the prefix: 4094 bytes make 4096 and fit, 4095 make 4097
    // and are refused. A reply may use the full 4096.
    if (t.bytes > static_cast<size_t>(kMaxMessageLength)) {
      printError(std::string("message too long: ") + t.option + " has " + std::to_string(t.given) +
                 " bytes, more than the engine's " + std::to_string(kMaxMessageLength) +
                 "-byte send buffer holds" +
                 (t.bytes > t.given ? " behind the 2-byte prefix" : ""));
      return kExitFailure;
    }
  }
  const bool transcript = o.tries == 1 && !o.quiet;
  if (!o.quiet && !o.json) {
    printf("quorvel simulate: %s mode, seed %" PRIu64 "%s\nchannel: %s\n", o.mode.c_str(), o.seed,
           o.tries > 1 ? (", " + std::to_string(o.tries) + " tries").c_str() : "",
           channelSummary(o, ch).c_str());
    if (transcript) printf("     time phone\n");
  }

  // Each try has its own harness and seed, so the tries run on any number of threads with the
  // results of a serial run; they are printed in seed order once all are in.
  std::vector<Outcome> outcomes(static_cast<size_t>(o.tries));
  std::atomic<int32_t> next{0};
  const auto work = [&] {
    // The atomic counter gives each try to one thread only. Every thread stops on a number past
    // the end, so 3 tries on 2 threads leave the counter at 5.
    for (int32_t t; (t = next++) < o.tries;) {
      std::string error;
      outcomes[static_cast<size_t>(t)] = converse(o, ch, o.seed + static_cast<uint64_t>(t),
                                                  transcript, t == 0 && !o.record.empty(), error);
      // Only the thread that runs try 0 writes this, and it is read after the joins, so it needs
      // no lock.
      if (t == 0) recordError = error;
    }
  };
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread works too: 4 jobs for 2 tries start one extra
  // thread, and 1 job starts none.
  for (int32_t j = 1; j < std::min(o.jobs, o.tries); ++j) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  if (!recordError.empty()) {
    printError(recordError);
    return kExitFailure;
  }

  int aToB = 0, bToA = 0, complete = 0, stopped = 0, twice = 0;
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%g", o.seconds);
  const std::string limitNote = std::string(", stopped at the ") + seconds + " s limit (--seconds)";
  for (int32_t t = 0; t < o.tries; ++t) {
    const uint64_t seed = o.seed + static_cast<uint64_t>(t);
    const Outcome& r = outcomes[static_cast<size_t>(t)];
    aToB += r.aToB;
    bToA += r.bToA;
    complete += r.complete();
    stopped += r.stopped;
    // Counts tries with a surplus delivery, not the surplus messages themselves.
    twice += r.extra > 0;
    if (o.json) {
      if (o.tries == 1 || !o.quiet) {
        // "closed" needs the noClose test as well, because farewell is also true when no closing
        // message was to be sent.
        printf("{\"type\":\"outcome\",\"seed\":%" PRIu64
               ",\"aToB\":%s,\"bToA\":%s,\"closed\":%s,\"complete\":%s,\"errors\":%zu,"
               "\"deliveredTwice\":%zu,\"seconds\":%.3f,\"stopped\":%s}\n",
               seed, r.aToB ? "true" : "false", r.bToA ? "true" : "false",
               !o.noClose && r.farewell ? "true" : "false", r.complete() ? "true" : "false",
               r.errors, r.extra, r.seconds, r.stopped ? "true" : "false");
      }
      continue;
    }
    const std::string extraNote =
        r.extra > 0 ? ", " + plural(r.extra, "message") + " delivered twice" : "";
    // With several tries, quiet drops these lines and keeps the totals; a single try prints its
    // outcome below even when quiet.
    if (o.tries > 1 && !o.quiet) {
      printf("try %d (seed %" PRIu64 "): A->B %s, B->A %s, %s%s%s\n", t + 1, seed,
             r.aToB ? "delivered" : "lost", r.bToA ? "delivered" : "lost",
             r.complete() ? "complete" : "incomplete", extraNote.c_str(),
             r.stopped ? limitNote.c_str() : "");
    }
    if (o.tries == 1) {
      printf("outcome: A->B %s, B->A %s%s, %s%s, %.1f s simulated%s\n",
             r.aToB ? "delivered" : "NOT delivered", r.bToA ? "delivered" : "NOT delivered",
             o.noClose ? "" : (r.farewell ? ", closed" : ", NOT closed"),
             plural(r.errors, "error").c_str(), extraNote.c_str(), r.seconds,
             r.stopped ? limitNote.c_str() : "");
    }
  }
  if (o.tries > 1 && o.json) {
    printf(
        "{\"type\":\"summary\",\"tries\":%d,\"aToB\":%d,\"bToA\":%d,\"complete\":%d,"
        "\"stopped\":%d,\"deliveredTwice\":%d}\n",
        o.tries, aToB, bToA, complete, stopped, twice);
  } else if (o.tries > 1) {
    printf("delivered A->B %d/%d, B->A %d/%d, whole conversation %d/%d", aToB, o.tries, bToA,
           o.tries, complete, o.tries);
    if (stopped > 0) printf(" (%d stopped at the %s s limit of --seconds)", stopped, seconds);
    if (twice > 0) printf(" (%d with a message delivered twice)", twice);
    printf("\n");
  }
  if (!o.record.empty() && !o.quiet && !o.json) printf("air recorded to %s\n", o.record.c_str());
  // One incomplete try is enough for kExitNothing: 9 complete out of 10 is not a success.
  return complete == o.tries ? kExitOk : kExitNothing;
}

}  // namespace quorvel::cli
