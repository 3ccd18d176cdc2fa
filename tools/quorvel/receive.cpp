// quorvel decode and quorvel listen: a receiving engine fed from a recording or a live stream.
// Every frame its receivers hear is measured against the sound its bytes make (frame_figures)
// and followed by its identifiers (message_follower), so that every message of a recorded
// conversation is listed, whoever sent it; --openings prints what one engine would deliver.
#include <quorvel/quorvel.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>

#include "commands.h"
#include "frame_figures.h"
#include "harness.h"
#include "message_follower.h"
#include "plot.h"
#include "relay_host.h"
#include "sound_io.h"

namespace quorvel::cli {

namespace {

constexpr size_t kBlock = 1024;                // samples per feedSamples call
constexpr size_t kFlushSamples = kSampleRate;  // silence after the end, so a last frame completes

std::string number(double v, const char* format) {
  if (!std::isfinite(v)) return "null";
  char s[32];
  snprintf(s, sizeof s, format, v);
  return s;
}

std::string idList(const std::vector<int32_t>& ids) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
  return s;
}

std::string jsonIds(const std::vector<int32_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s + "]";
}

const char* modeName(int32_t mode) {
  return mode == kModePhase ? "phase" : "pulse";
}

// The payload as JSON ("text" when it is well-formed UTF-8, otherwise "hex").
std::string jsonPayload(const std::vector<uint8_t>& data) {
  if (printableText(data)) return "\"text\":" + jsonString(std::string(data.begin(), data.end()));
  return "\"hex\":\"" + hexOf(data) + "\"";
}

// One verdict on its way to the output: the receiver's bytes, and what the engine made of them
// (--openings), kept until the samples after it are in and the figures can be taken.
// Samples by which the robust receivers' verdicts come before the exact ones' (measured: the
// located start of a frame against its verdict, frames of 5 to 200 bytes).
constexpr uint64_t kRobustPhaseVerdictLead = 705;
constexpr uint64_t kRobustPulseVerdictLead = 1900;

struct Heard {
  FrameJob job;
  bool good = false;
  std::vector<uint8_t> bytes;
  int32_t lengthByte = 0;
  std::string lengthNote;  // a phase-mode frame refused for its length byte
  std::vector<std::function<void(double)>> engineLines;  // printed after the frame, with its time
  // The frame's figures are worked out (its sound rebuilt and laid over the recording). A bad
  // frame that neither --frames nor a picture shows skips that: the exact receivers start on
  // faint noise many times a second, and the figures cost far more than the listening.
  bool figures = true;
};

class Listener : public Host {
 public:
  Listener(const ReceiveOptions& o, bool realTime)
      : options_(o), realTime_(realTime), history_(kHistorySamples) {
    initEngine(engine, 0);
    setReceiverProfile(engine, o.receiver);
    setMode(engine, modeBits(o.mode));
    setAppId(engine, o.appId);
    if (!o.openings) {
      // Following both sides of a conversation needs every length a frame can have: the 7-byte
      // continue requests as well as the 246-byte fragments they fetch.
      setPhaseLengthBytes(engine, kFrameOverhead, engineStatus(engine).phaseMaxLengthByte);
    }
  }

  // The engine's up-calls come here through relay, until another host is put in (listen on the
  // sound card). Made before the constructor's body runs, which sets the engine up.
  RelayHost relay{*this};
  EnginePtr enginePtr = createEngine(relay);
  Engine& engine = *enginePtr;
  int32_t messages = 0;  // messages delivered (opening messages for another app id not counted)
  // What the picture keeps of the recording, when one is drawn (--plot, quorvel plot).
  std::unique_ptr<PlotRecorder> plot;
  std::vector<PlotMark> marks;
  // Called before anything is printed (the progress bar clears its line).
  std::function<void()> beforePrint;

  void feed(const int16_t* block, size_t count) {
    if (count > 0) {
      history_.append(block, count);
      if (plot) plot->add(block, count);
    }
    feedSamples(engine, block, static_cast<int32_t>(count));
    // A recording may hold many opening messages, one after another; each is taken on its own
    // rather than as a step of the conversation that the one before opened.
    if (resetPending_) {
      resetConversation(engine);
      resetPending_ = false;
    }
    emitReady(false);
  }

  void observe(const int16_t* block, size_t count) {
    if (count > 0) history_.append(block, count);
    emitReady(false);
  }
  void flush() { emitReady(true); }

  // --once: the first message has been printed, and nothing more is.
  bool done() const { return options_.once && printed_ > 0; }

  void finish() {
    if (done()) return;
    // With the real clock the last blocks may wait in the ring; give them their turn.
    while (processed() < engineStatus(engine).samplesFed) feed(nullptr, 0);
    const std::vector<int16_t> silence(kBlock, 0);
    for (size_t n = 0; n < kFlushSamples; n += kBlock) {
      feedSamples(engine, silence.data(), kBlock);
      history_.append(silence.data(), kBlock);
    }
    emitReady(true);
    if (options_.openings) return;
    for (const FollowedMessage& m : follower_.unfinished()) {
      print([&] {
        if (options_.json) {
          printf(
              "{\"type\":\"incomplete\",\"time\":%.3f,\"kind\":\"%s\",\"mode\":\"%s\","
              "\"frameIds\":%s,%s\"length\":%zu,%s}\n",
              m.time, kindName(m.kind), modeName(m.mode), jsonIds(m.frameIds).c_str(),
              m.anchored ? "" : "\"anchored\":false,", m.data.size(), jsonPayload(m.data).c_str());
        } else {
          printf(
              "%9.3f  incomplete %s message, %s heard, %s, frame%s %s%s: the next fragment was "
              "not heard\n",
              m.time, kindName(m.kind), plural(m.data.size(), "byte").c_str(), modeName(m.mode),
              m.frameIds.size() == 1 ? "" : "s", idList(m.frameIds).c_str(),
              m.anchored ? "" : " (unanchored: the frame it answers was never heard)");
        }
      });
    }
  }

  // --openings: the engine's own deliveries, as one receiving engine would make them.
  void deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info) override {
    if (!options_.openings) return;
    ++messages;
    resetPending_ = true;
    const std::vector<uint8_t> bytes(data, data + length);
    const int32_t mode = info.mode;
    attach([this, bytes, mode](double time) {
      ++printed_;
      if (options_.json) {
        printf(
            "{\"type\":\"message\",\"time\":%.3f,\"kind\":\"opening\",\"mode\":\"%s\","
            "\"appId\":%d,\"length\":%zu,%s}\n",
            time, modeName(mode), options_.appId, bytes.size(), jsonPayload(bytes).c_str());
      } else if (printableText(bytes)) {
        printf("%9.3f  message, %s: %s\n", time, plural(bytes.size(), "byte").c_str(),
               std::string(bytes.begin(), bytes.end()).c_str());
      } else {
        printf("%9.3f  message, %s (hex): %s\n", time, plural(bytes.size(), "byte").c_str(),
               hexOf(bytes).c_str());
      }
    });
  }

  void reportConversationError(const ErrorInfo& info, const char* text) override {
    // Codes 1 and 2 are this listener's own conversation timers running out: nobody answers here.
    const int32_t code = info.code;
    if (!options_.openings || code != kErrorInvalidAppId) return;
    const std::string what = text;
    // As sent: 16 bits, whichever sign the receiver compared them with.
    // Shown as every receiver reads it: a signed 16-bit number.
    const int32_t carried = static_cast<int16_t>(info.appId);
    attach([this, code, what, carried](double time) {
      if (options_.json) {
        printf(
            "{\"type\":\"rejected\",\"time\":%.3f,\"code\":%d,\"text\":%s,\"appId\":%d,"
            "\"receiverAppId\":%d}\n",
            time, code, jsonString(what).c_str(), carried, options_.appId);
      } else {
        printf("%9.3f  rejected: %s (the message is for app id %d, this receiver has %d)\n", time,
               what.c_str(), carried, options_.appId);
      }
    });
  }

  void playSound(const SoundBuffer&, int32_t, const SoundInfo&) override {}
  std::string readConfText() override { return ""; }

  uint32_t timeOfDayMs() override {
    // Decoding a file: the clock stands still, so every block is processed in the call that
    // brings it. Listening: the real clock, and the engine's own receive budget.
    return realTime_ ? Host::timeOfDayMs() : 1000;
  }

  void traceVerdict(int32_t mode, const RxResult& r) override {
    const int32_t n = std::clamp(r.length, 0, static_cast<int32_t>(sizeof r.frame));
    Heard h;
    h.good = r.state == kRxGoodFrame;
    h.bytes.assign(r.frame, r.frame + n);
    // The phase-mode receiver publishes a bad frame without its length; the length byte it heard
    // is still the frame's first byte. A frame that broke off before its length byte was complete
    // keeps only its first bit there, so 0 or 1.
    h.lengthByte = r.frame[0];
    if (!h.good && n == 0) h.lengthNote = lengthlessNote(h.lengthByte);
    const uint64_t i = processed();
    // The figures place a frame from the moment its verdict came, which the exact receivers give
    // at fixed points of the sound; the robust ones decide earlier (as the phase-mode frame's last
    // bit ends; in pulse mode about 43 ms before the exact receiver), so their verdicts are placed
    // where the exact receiver's would have come.
    const uint64_t lead = options_.receiver != ReceiverProfile::kRobust ? 0
                          : mode == kModePhase                          ? kRobustPhaseVerdictLead
                                                                        : kRobustPulseVerdictLead;
    const uint64_t heard = (i > 0 ? i - 1 : 0) + lead;
    h.figures = h.good || options_.frames || plot;
    if (h.figures) {
      h.job = prepareFrame(mode, h.good, r.frame, n, h.lengthByte, heard);
    } else {
      h.job.mode = mode;
      h.job.heard = heard;
    }
    pending_.push_back(std::move(h));
  }

  // --frames --all: what a receiver synchronised on and then gave up, in its place among the
  // frames (when it began, how far it got, why it stopped).
  void traceAttempt(int32_t mode, const RxResult& r) override {
    if (!options_.frames || !options_.all) return;
    const uint64_t i = processed();
    const uint64_t gaveUpAt = i > 0 ? i - 1 : 0;
    const uint64_t since = static_cast<uint64_t>(std::max(r.sinceSync, 0));
    const double start = static_cast<double>(gaveUpAt - std::min(since, gaveUpAt)) / kSampleRate;
    const int32_t bytes = std::clamp(r.bytesDecided, 0, static_cast<int32_t>(sizeof r.frame));
    const int32_t lengthByte = bytes > 0 ? r.frame[0] : -1;
    const int32_t why = r.gaveUp;
    Heard h;
    h.figures = false;
    h.job.mode = mode;
    h.job.heard = gaveUpAt;
    h.engineLines.push_back([this, mode, start, bytes, lengthByte, why](double) {
      if (options_.json) {
        printf(
            "{\"type\":\"attempt\",\"time\":%.3f,\"mode\":\"%s\",\"bytes\":%d,%s\"gaveUp\":\"%s\"}"
            "\n",
            start, modeName(mode), bytes,
            lengthByte >= 0 ? ("\"lengthByte\":" + std::to_string(lengthByte) + ",").c_str() : "",
            giveUpOf(why).name);
        return;
      }
      std::string what = bytes == 0 ? "before its length byte"
                                    : "after " + plural(static_cast<size_t>(bytes), "byte") +
                                          " (length byte " + std::to_string(lengthByte) + ")";
      printf("%9.3f  attempt: %s, given up %s: %s\n", start, modeName(mode), what.c_str(),
             giveUpOf(why).text);
    });
    pending_.push_back(std::move(h));
  }

 private:
  // Why an attempt was given up: its JSON name and its sentence.
  struct GiveUp {
    const char* name;
    const char* text;
  };
  static GiveUp giveUpOf(int32_t why) {
    static constexpr GiveUp kReasons[] = {
        {"nosync", "a carrier on which no sync came"},
        {"length", "no frame of this mode has that length"},
        {"preamble", "the preamble's bits came out wrong"},
        {"faded", "its pulses or bits fell to the level of the noise"},
        {"crc", "CRC wrong, while an earlier attempt was still under way"},
    };
    return why >= 0 && static_cast<size_t>(why) < std::size(kReasons) ? kReasons[why] : kReasons[0];
  }

  // An engine up-call made while handling the frame just heard: printed after that frame.
  void attach(std::function<void(double)> line) {
    if (pending_.empty()) {
      print([&] { line(now()); });
    } else {
      pending_.back().engineLines.push_back(std::move(line));
    }
  }

  // A verdict waits for the samples after its frame only where its figures are shown (--frames,
  // the picture); otherwise its message is printed as soon as the engine has heard it.
  void emitReady(bool all) {
    const bool figuresShown = options_.frames || plot != nullptr;
    while (!pending_.empty() &&
           (all || !figuresShown || history_.end() >= pending_.front().job.needed)) {
      Heard h = std::move(pending_.front());
      pending_.pop_front();
      emit(h);
    }
  }

  void emit(Heard& h) {
    if (done()) return;
    if (!h.figures) {
      const double heardAt = static_cast<double>(h.job.heard) / kSampleRate;
      for (auto& line : h.engineLines) print([&] { line(heardAt); });
      return;
    }
    // Messages alone need only where the sound began, which the verdict's timing predicts; the
    // figures (the sound located by its shape) are worked out where a frame line or the picture
    // shows them.
    FrameFigures fig;
    if (options_.frames || plot) {
      fig = analyseFrame(h.job, history_);
    } else {
      const int64_t predicted = h.job.predictedStart + static_cast<int64_t>(h.job.activeBegin);
      fig.kind = h.good ? FrameClass::kGood : FrameClass::kNoise;
      fig.start = static_cast<uint64_t>(std::max<int64_t>(predicted, 0));
      fig.length = h.job.activeEnd - h.job.activeBegin;
    }
    const double time = static_cast<double>(fig.start) / kSampleRate;
    FrameRole role = FrameRole::kRepeat;
    std::vector<FollowedMessage> done;
    if (h.good) role = follower_.take({h.job.mode, time, h.bytes}, done);
    if (options_.frames && (fig.kind != FrameClass::kNoise || options_.all))
      printFrame(h, fig, role, time);
    for (auto& line : h.engineLines) print([&] { line(time); });
    for (const FollowedMessage& m : done) printMessage(m);
    if (plot) {
      PlotMark mark;
      mark.start = time;
      mark.end = static_cast<double>(fig.start + fig.length) / kSampleRate;
      mark.mode = h.job.mode;
      mark.kind = fig.kind;
      if (h.good) mark.sender = senderOf(h.bytes);
      if (!done.empty()) {
        const std::vector<uint8_t>& d = done.back().data;
        // No more than a label can show, so that the marks stay small on an endless input; text
        // is cut before a whole character.
        constexpr size_t kLabelBytes = 96;
        const bool text = printableText(d);
        size_t n = std::min(d.size(), text ? kLabelBytes : kLabelBytes / 2);
        while (text && n < d.size() && n > 0 && (d[n] & 0xC0) == 0x80) --n;
        const std::vector<uint8_t> head(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
        mark.label = text ? std::string(head.begin(), head.end()) : hexOf(head);
        if (n < d.size()) mark.label += "\u2026";
      } else if (h.good) {
        mark.label = roleName(role);
      }
      marks.push_back(mark);
    }
  }

  void printFrame(const Heard& h, const FrameFigures& fig, FrameRole role, double time) {
    const char* mode = modeName(h.job.mode);
    const char* kind = className(fig.kind);
    print([&] {
      if (options_.json) {
        std::string s =
            "{\"type\":\"frame\",\"time\":" + number(time, "%.3f") +
            ",\"heard\":" + number(static_cast<double>(h.job.heard) / kSampleRate, "%.3f") +
            ",\"duration\":" + number(static_cast<double>(fig.length) / kSampleRate, "%.3f") +
            ",\"mode\":\"" + mode + "\",\"crc\":\"" + (h.good ? "good" : "bad") +
            "\",\"class\":\"" + kind + "\"";
        if (h.bytes.empty()) s += ",\"lengthByte\":" + std::to_string(h.lengthByte);
        s += "," + jsonFrameFields(h.bytes);
        if (h.good) s += std::string(",\"role\":\"") + roleName(role) + "\"";
        s += ",\"levelDbfs\":" + number(fig.levelDbfs, "%.1f") +
             ",\"snrDb\":" + number(fig.snrDb, "%.1f") + ",\"ppm\":" +
             (clockReliable(fig) ? number(std::round(fig.ppm) + 0.0, "%.0f") : "null") +
             ",\"ppmError\":" + number(fig.ppmError, "%.1f") + "}";
        printf("%s\n", s.c_str());
        return;
      }
      std::string figures = number(fig.levelDbfs, "%.1f") + " dBFS";
      if (std::isfinite(fig.snrDb)) figures += ", SNR " + number(fig.snrDb, "%.1f") + " dB";
      const std::string clock = clockText(fig);
      if (!clock.empty()) figures += ", clock " + clock + " ppm";
      const std::string verdict = h.good ? "good CRC" : std::string(kind) + ", bad CRC";
      const std::string what = h.bytes.empty() ? h.lengthNote : sim::describeFrame(h.bytes);
      const std::string extra =
          h.good && role != FrameRole::kMessage ? std::string(" (") + roleName(role) + ")" : "";
      printf("%9.3f  frame: %s, %s, %s: %s%s\n", time, mode, verdict.c_str(), figures.c_str(),
             what.c_str(), extra.c_str());
    });
  }

  void printMessage(const FollowedMessage& m) {
    const bool accepted =
        !m.hasPrefix || static_cast<int16_t>(m.appId) == static_cast<int32_t>(options_.appId);
    // Shown as every receiver reads it: a signed 16-bit number.
    const std::string appId = std::to_string(static_cast<int16_t>(m.appId));
    // --openings prints the engine's own deliveries instead.
    if (options_.openings) return;
    if (accepted) ++messages, ++printed_;
    print([&] {
      if (options_.json) {
        std::string s =
            std::string("{\"type\":\"") + (accepted ? "message" : "rejected") +
            "\",\"time\":" + number(m.time, "%.3f") + ",\"kind\":\"" + kindName(m.kind) +
            "\",\"mode\":\"" + modeName(m.mode) + "\",\"frameIds\":" + jsonIds(m.frameIds) +
            ",\"replyToId\":" + std::to_string(m.replyToId) +
            (m.replyToId != 0 ? std::string(",\"anchored\":") + (m.anchored ? "true" : "false")
                              : "") +
            ",\"close\":" + (m.close ? "true" : "false");
        if (m.hasPrefix) {
          s += ",\"appId\":" + appId;
          if (!accepted) s += ",\"receiverAppId\":" + std::to_string(options_.appId);
        }
        s += ",\"length\":" + std::to_string(m.data.size()) + "," + jsonPayload(m.data) + "}";
        printf("%s\n", s.c_str());
        return;
      }
      std::string head = std::string(kindName(m.kind)) + " message, " +
                         plural(m.data.size(), "byte") + ", " + modeName(m.mode) + ", frame" +
                         (m.frameIds.size() == 1 ? " " : "s ") + idList(m.frameIds);
      if (m.frameIds.size() > 1) head += " (" + std::to_string(m.frameIds.size()) + " fragments)";
      if (m.replyToId != 0) head += " replying to " + std::to_string(m.replyToId);
      if (!m.anchored) head += " (unanchored: that frame was never heard)";
      if (m.hasPrefix) {
        head += ", app id " + appId +
                (accepted ? " accepted"
                          : " rejected (this receiver has " + std::to_string(options_.appId) + ")");
      }
      if (!accepted) head = "rejected: Invalid appId, " + head;
      const bool text = printableText(m.data);
      printf("%9.3f  %s%s: %s\n", m.time, head.c_str(), text ? "" : " (hex)",
             text ? std::string(m.data.begin(), m.data.end()).c_str() : hexOf(m.data).c_str());
    });
  }

  // The phone that sent a good frame: the one that opened its conversation (a frame that answers
  // none), or the other one than the frame it answers came from.
  Sender senderOf(const std::vector<uint8_t>& frame) {
    if (frame.size() < static_cast<size_t>(kFrameOverhead)) return Sender::kUnknown;
    const FrameHeader f = readFrameHeader(frame.data());
    Sender s = Sender::kA;
    if (f.replyToId != 0) {
      const auto it = senders_.find(f.replyToId);
      s = it == senders_.end()       ? Sender::kUnknown
          : it->second == Sender::kA ? Sender::kB
          : it->second == Sender::kB ? Sender::kA
                                     : Sender::kUnknown;
    }
    // Identifiers are 11 bits, so the map never holds more than 2040 of them.
    senders_[f.frameId] = s;
    return s;
  }

  std::string lengthlessNote(int32_t lengthByte) const {
    if (lengthByte <= 1) return "broke off before its length byte was complete";
    const EngineStatus s = engineStatus(engine);
    std::string note = "length byte " + std::to_string(lengthByte);
    if (lengthByte < s.phaseMinLengthByte || lengthByte > s.phaseMaxLengthByte) {
      note += ", outside the " + std::to_string(s.phaseMinLengthByte) + " to " +
              std::to_string(s.phaseMaxLengthByte) + " that this receiver takes";
    } else {
      note += ", CRC wrong";
    }
    return note;
  }

  // Samples the engine's receivers have worked through.
  uint64_t processed() const { return engineStatus(engine).samplesProcessed; }

  // Seconds into the recording of the sample being processed.
  double now() const {
    const uint64_t i = processed();
    return static_cast<double>(i > 0 ? i - 1 : 0) / kSampleRate;
  }

  template <typename F>
  void print(F&& f) {
    if (options_.quiet) return;
    if (beforePrint) beforePrint();
    f();
    fflush(stdout);
  }

  ReceiveOptions options_;
  bool realTime_;
  bool resetPending_ = false;
  int32_t printed_ = 0;  // messages printed
  SampleHistory history_;
  std::deque<Heard> pending_;
  MessageFollower follower_;
  std::map<int32_t, Sender> senders_;  // the phone that sent each frame identifier last heard
};

// A progress bar on standard error, for long recordings decoded on a terminal.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  void show(double fraction) {
    if (!enabled_ || fraction < 0) return;
    const int percent = std::clamp(static_cast<int>(fraction * 100), 0, 100);
    if (percent == shown_) return;
    shown_ = percent;
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
            kWidth - filled, "", percent);
    fflush(stderr);
    visible_ = true;
  }
  void clear() {
    if (!visible_) return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    visible_ = false;
    shown_ = -1;
  }

 private:
  bool enabled_;
  int shown_ = -1;
  bool visible_ = false;
};

std::string inputName(const std::string& input) {
  return input == "-" ? "standard input" : input;
}

}  // namespace

int runDecode(const ReceiveOptions& o) {
  SoundReader reader;
  std::string error;
  if (!reader.open(o.input, o.raw, error)) {
    printError(error);
    return kExitFailure;
  }
  std::vector<int16_t> block(kBlock);
  size_t n = reader.read(block.data(), kBlock);
  if (n == 0) {
    printError(o.input == "-" ? "empty input: standard input held no samples"
                              : "empty input: " + o.input + " holds no samples" +
                                    (reader.damage().empty() ? "" : " (" + reader.damage() + ")"));
    return kExitFailure;
  }
  auto listener = std::make_unique<Listener>(o, false);
  if (!o.plot.empty()) listener->plot = std::make_unique<PlotRecorder>();
  // Only recordings of more than ten seconds are worth a bar.
  Progress progress(o.progress && isatty(2) && reader.declaredSeconds() > 10);
  listener->beforePrint = [&] { progress.clear(); };
  for (; n > 0; n = reader.read(block.data(), kBlock)) {
    listener->feed(block.data(), n);
    progress.show(reader.fractionRead());
  }
  listener->finish();
  progress.clear();
  if (!reader.damage().empty()) {
    printWarning("reading " + inputName(o.input) + " stopped at a damaged part (" +
                 reader.damage() + "); what came before was decoded");
  }
  if (!reader.shortfall().empty()) printWarning(o.input + ": " + reader.shortfall());
  if (!o.plot.empty()) {
    listener->plot->finish();
    if (!drawPlot(o.plot, *listener->plot, listener->marks, error)) {
      printError(error);
      return kExitFailure;
    }
    if (!o.json) fprintf(stderr, "picture of what was heard written to %s\n", o.plot.c_str());
  }
  if (listener->messages == 0) {
    if (!o.json && !o.quiet)
      fprintf(stderr, "no message found in %s\n", inputName(o.input).c_str());
    return o.quiet ? kExitOk : kExitNothing;
  }
  return kExitOk;
}

int runListen(const ReceiveOptions& o) {
  SoundReader reader;
  std::string error;
  if (!reader.open(o.input, o.raw, error)) {
    printError(error);
    return kExitFailure;
  }
  auto listener = std::make_unique<Listener>(o, true);
  if (!o.json && isatty(2)) {
    fprintf(stderr, "listening to %s PCM, %d channel(s) at %d Hz, on standard input\n",
            o.raw.format.c_str(), o.raw.channels, o.raw.rate);
  }
  // --seconds counts samples at the engine's rate; an endless stream ends there, or with --once
  // at the first message.
  const uint64_t limit =
      o.seconds > 0 ? static_cast<uint64_t>(std::llround(o.seconds * kSampleRate)) : UINT64_MAX;
  int16_t block[kBlock];
  for (uint64_t fed = 0; fed < limit && !listener->done();) {
    const size_t n =
        reader.read(block, static_cast<size_t>(std::min<uint64_t>(kBlock, limit - fed)));
    if (n == 0) break;
    listener->feed(block, n);
    fed += n;
  }
  listener->finish();
  if (listener->messages == 0) {
    if (!o.json) fprintf(stderr, "no message heard\n");
    return kExitNothing;
  }
  return kExitOk;
}

ListenPrinter makeListenPrinter(const ReceiveOptions& o) {
  auto listener = std::make_unique<Listener>(o, true);
  Listener* l = listener.get();
  Engine* engine = &listener->engine;
  RelayHost* relay = &listener->relay;
  return {std::move(listener), engine, relay, [l](const int16_t* b, size_t n) { l->observe(b, n); },
          [l] { l->flush(); }};
}

}  // namespace quorvel::cli
