// quorvel devices, send, listen (on the microphone) and chat: a live engine on the sound card.
#include "live_commands.h"

#include <poll.h>
#include <quorvel/quorvel.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>

#include "app_id.h"
#include "harness.h"
#include "live_engine.h"
#include "relay_host.h"
#include "sound_io.h"

namespace quorvel::cli {

namespace {

// The phase-mode receiver's length bounds at load, which let full 246-byte fragments in.
constexpr int32_t kLoadMinLength = 9;
constexpr int32_t kLoadMaxLength = 248;

// Ctrl-C and kill end a live command at the next turn of its loop, so that the streams close and
// the losses are reported. The signals are blocked in every thread (the sound card's threads
// inherit the mask) and taken from the pending set, which needs no handler and no global flag.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &saved_);
  }
  ~StopSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool requested() {
    if (stopped_) return true;
    const timespec now{0, 0};
    stopped_ = sigtimedwait(&set_, nullptr, &now) > 0;
    return stopped_;
  }

 private:
  sigset_t set_, saved_;
  bool stopped_ = false;
};

LiveSetup setupFrom(const DeviceOptions& d, bool play) {
  LiveSetup s;
  s.input = d.input.empty() ? d.device : d.input;
  s.output = d.output.empty() ? d.device : d.output;
  s.play = play;
  s.rate = d.rate;
  s.channel = d.channel == "mix" ? 0 : std::stoi(d.channel);
  s.volumeDb = d.volumeDb;
  return s;
}

std::string deviceSummary(const LiveEngine& live) {
  const CaptureStream& c = *live.capture();
  char line[256];
  const std::string channel =
      c.channels() == 1 ? "mono"
      : c.channel() == 0
          ? "the mix of " + std::to_string(c.channels()) + " channels"
          : "channel " + std::to_string(c.channel()) + " of " + std::to_string(c.channels());
  snprintf(line, sizeof line, "recording '%s' at %.0f Hz (%s)", c.device().name.c_str(), c.rate(),
           channel.c_str());
  std::string s = line;
  if (const PlaybackStream* p = live.playback()) {
    snprintf(line, sizeof line, ", playing on '%s' at %.0f Hz", p->device().name.c_str(),
             p->rate());
    s += line;
  }
  return s;
}

// Local time of day with milliseconds, for the chat transcript.
std::string clockTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char text[32];
  snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
           ts.tv_nsec / 1000000);
  return text;
}

std::string shown(const std::vector<uint8_t>& data) {
  return printableText(data) ? std::string(data.begin(), data.end()) : "(hex) " + hexOf(data);
}

// What the engine is playing: the frame the sound carries.
std::string describeSound(const SoundInfo& info, uint32_t samples) {
  const int32_t n = info.frame ? std::clamp(info.frameLength, 0, kMaxFrameLength) : 0;
  char tail[48];
  snprintf(tail, sizeof tail, ", %.2f s", samples / static_cast<double>(kSampleRate));
  return "plays " + sim::describeFrame({info.frame, info.frame + n}) + tail;
}

// The engine refuses a message that outgrows its send buffer with no more than a trace line.
bool fitsSendBuffer(size_t bytes, bool opening) {
  return bytes + (opening ? kAppIdPrefixLength : 0) <= static_cast<size_t>(kMaxMessageLength);
}

// Whether the engine is outside any conversation, so that its next message opens one.
bool openingNext(const Engine& e) {
  const EngineStatus s = engineStatus(e);
  return s.currentId == 0 && s.previousId == 0;
}

bool longPhaseMessage(const Engine& e, size_t bytes, bool opening) {
  return engineStatus(e).modeFlags == kModePhase &&
         bytes + (opening ? kAppIdPrefixLength : 0) > static_cast<size_t>(kFragmentPayload);
}

// A live engine of its own on the sound card (send and chat), set up with a mode and an app id.
struct Phone {
  Phone(LiveClient& client, const DeviceOptions& d, int32_t mode, int32_t appId)
      : live(setupFrom(d, true)), host(live, client), engine(createEngine(host)) {
    if (!engine) return;
    initEngine(*engine, 0);
    setMode(*engine, mode);
    setAppId(*engine, appId);
  }
  // Opens the devices; false (with the error printed) when they do not open.
  bool open() {
    if (!engine) {
      printError("out of memory");
      return false;
    }
    std::string error;
    if (live.open(error)) return true;
    printError(error);
    return false;
  }
  LiveEngine live;
  LiveHost host;
  EnginePtr engine;
};

// One turn of a command's loop; false (with the error printed and rc set) when a device stopped.
bool turnOrStop(LiveEngine& live, Engine& e, int& rc) {
  std::string error;
  if (live.turn(e, error)) return true;
  printError(error);
  rc = kExitFailure;
  return false;
}

// The losses of the run, once more at its end.
int finish(const LiveEngine& live, int rc) {
  const std::string losses = live.lossReport();
  if (!losses.empty()) printWarning(losses);
  return rc;
}

// --- send --------------------------------------------------------------------------------------

class SendClient : public LiveClient {
 public:
  bool answered = false;
  int32_t error = 0;
  Engine* engine = nullptr;

  void onMessage(const uint8_t* data, int32_t length, const MessageInfo&) override {
    answered = true;
    printf("answer, %d bytes: %s\n", length, shown({data, data + length}).c_str());
    fflush(stdout);
  }
  void onError(const ErrorInfo& info, const char* text) override {
    const int32_t code = info.code;
    error = code;
    printError(code == kErrorInvalidAppId ? std::string("the peer's message was rejected: ") + text
               : code == kErrorAskTimeout
                   ? std::string("the peer did not go on with the conversation in time: ") + text
                   : std::string("the message was not answered: ") + text);
  }
  std::string soundNote(const SoundInfo& info, uint32_t samples) override {
    return describeSound(info, samples);
  }
  void onSoundStarted(const std::string& note) override {
    fprintf(stderr, "%s  %s\n", clockTime().c_str(), note.c_str());
  }
};

// --- listen ------------------------------------------------------------------------------------

// Listen's printing host, fed what the live engine hears.
class ListenClient : public LiveClient {
 public:
  ListenClient(Host& printer, bool replying) : printer_(printer), replying_(replying) {}

  int32_t messages = 0;
  bool replyDue = false;  // an opening message came in: answer it once the engine is free
  bool resetDue = false;  // a message came in: take the next on its own

  void onMessage(const uint8_t* data, int32_t length, const MessageInfo& info) override {
    ++messages;
    // Every opening message is answered, whether it came in one frame or in many; one that
    // closed its conversation at once has nobody left to answer.
    if (replying_ && info.kind == MessageKind::kOpening) {
      replyDue = true;
    } else if (!replying_) {
      resetDue = true;
    }
    printer_.deliverMessage(data, length, info);
  }
  void onError(const ErrorInfo& info, const char* text) override {
    printer_.reportConversationError(info, text);
  }
  void onVerdict(int32_t mode, const RxResult& r) override { printer_.traceVerdict(mode, r); }
  std::string confText() override { return printer_.readConfText(); }

 private:
  Host& printer_;
  bool replying_;
};

// --- chat --------------------------------------------------------------------------------------

// Standard input read without waiting, line by line; works for a terminal, a pipe and a file.
class LineReader {
 public:
  void poll(std::deque<std::string>& lines) {
    pollfd p{0, POLLIN, 0};
    while (!ended_ && ::poll(&p, 1, 0) > 0) {
      char buf[4096];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        if (!partial_.empty()) lines.push_back(partial_);
        partial_.clear();
        break;
      }
      partial_.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        std::string line = partial_.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        partial_.erase(0, nl + 1);
      }
    }
  }
  bool ended() const { return ended_; }

 private:
  std::string partial_;
  bool ended_ = false;
};

class ChatClient : public LiveClient {
 public:
  explicit ChatClient(const ChatOptions& o) : options_(o) {}

  Engine* engine = nullptr;
  bool awaiting = false;   // this side's last message waits for an answer
  bool peerSpoke = false;  // a message of the peer has arrived
  bool longSend = false;   // a long phase-mode message of this side is in progress
  int32_t failures = 0;    // messages of this side that timed out or ran out of retries

  void onMessage(const uint8_t* data, int32_t length, const MessageInfo&) override {
    peerSpoke = true;
    answered();
    printf("%s  < %s\n", clockTime().c_str(), shown({data, data + length}).c_str());
    fflush(stdout);
  }
  void onError(const ErrorInfo& info, const char* text) override {
    const int32_t code = info.code;
    if (awaiting) ++failures;
    answered();
    printf("%s  ! %s%s\n", clockTime().c_str(), text,
           code == kErrorInvalidAppId ? " (a message for another app id)"
                                      : " (the conversation has ended)");
    fflush(stdout);
  }
  std::string soundNote(const SoundInfo& info, uint32_t samples) override {
    return options_.frames ? describeSound(info, samples) : "";
  }
  void onSoundStarted(const std::string& note) override {
    fprintf(stderr, "%s  %s\n", clockTime().c_str(), note.c_str());
  }
  void onVerdict(int32_t mode, const RxResult& r) override {
    if (!options_.frames) return;
    const int32_t n = std::clamp(r.length, 0, static_cast<int32_t>(sizeof r.frame));
    fprintf(stderr, "%s  hears %s %s %s\n", clockTime().c_str(),
            mode == kModePhase ? "phase" : "pulse", r.state == kRxGoodFrame ? "good" : "bad",
            n > 0 ? sim::describeFrame({r.frame, r.frame + n}).c_str() : "frame");
  }

  // Sends one line of input: "/close TEXT" (or "/close" alone, which says "bye") closes.
  void send(const std::string& line) {
    Engine& e = *engine;
    const bool close = line == "/close" || line.rfind("/close ", 0) == 0;
    const std::string text = close ? (line.size() > 7 ? line.substr(7) : "bye") : line;
    const bool opening = openingNext(e);
    if (!fitsSendBuffer(text.size(), opening)) {
      printError("line too long: " + std::to_string(text.size()) + " bytes; a message holds " +
                 std::to_string(kMaxMessageLength - (opening ? kAppIdPrefixLength : 0)) +
                 " bytes at most here");
      return;
    }
    longSend = longPhaseMessage(e, text.size(), opening);
    const int32_t interval = options_.ackInterval > 0 ? engineTimerUnits(options_.ackInterval) : 0;
    sendMessage(e, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()),
                interval, interval > 0 ? options_.retries : 0, close ? 1 : 0);
    awaiting = !close;
    printf("%s  > %s%s\n", clockTime().c_str(), text.c_str(), close ? "  (closes)" : "");
    fflush(stdout);
  }

 private:
  void answered() {
    awaiting = false;
    longSend = false;
  }

  ChatOptions options_;
};

}  // namespace

// --- registration ------------------------------------------------------------------------------

namespace {

// listen shares --rate with its raw input (listen -), so it adds no --rate of its own here.
void addDeviceOptions(CLI::App& sub, DeviceOptions& d, bool plays, bool rate = true) {
  sub.add_option("--device", d.device,
                 "sound card to record and play on: an index or a name from 'quorvel devices' "
                 "(default: the system's default devices)");
  sub.add_option("--input", d.input, "record on this device instead");
  if (plays) sub.add_option("--output", d.output, "play on this device instead");
  if (rate)
    sub.add_option("--rate", d.rate, "run the devices at this rate (default: each device's own)")
        ->check(CLI::Range(8000.0, 384000.0));
  sub.add_option("--channel", d.channel, "the capture channel to decode: 1, 2, ... or mix")
      ->check(CLI::IsMember({"mix"}) | CLI::Range(1, 64))
      ->capture_default_str();
  if (plays)
    sub.add_option("--volume", d.volumeDb, "gain of the played sound in dB (0 is full scale)")
        ->check(CLI::Range(-90.0, 0.0))
        ->capture_default_str();
}

// The modulation, ack mode and application id of send and chat.
void addLinkOptions(CLI::App& sub, std::string& mode, int32_t& ackInterval, int32_t& retries,
                    int32_t& appId) {
  sub.add_option("--mode", mode, "modulation")
      ->check(CLI::IsMember({"pulse", "phase"}))
      ->capture_default_str();
  sub.add_option("--ack", ackInterval,
                 "ack mode: retransmit until answered, MS milliseconds of sound after the sound "
                 "ended")
      ->check(CLI::Range(1, 60000));
  sub.add_option("--retries", retries, "ack mode: retransmissions allowed")
      ->check(CLI::Range(0, 100))
      ->capture_default_str();
  sub.add_option("--app-id", appId, "application id")->check(appIdCheck())->capture_default_str();
}

}  // namespace

void addLiveCommands(CLI::App& app, LiveCommands& c) {
  c.devices = app.add_subcommand("devices", "list the sound cards' inputs and outputs");

  SendOptions& s = c.sendOptions;
  c.send = app.add_subcommand("send",
                              "play a message on the loudspeaker, listening for the answer "
                              "and for the peer fetching a long message");
  c.sendText = c.send->add_option("text", s.message.text, "the message");
  c.sendFile = c.send->add_option("-f,--file", s.message.inputFile,
                                  "read the message from a file (- for standard input)");
  c.sendText->excludes(c.sendFile);
  c.send->add_option("--repeat", s.message.repeat, "play the frame N times in one sound")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  c.send->add_flag("--close", s.message.close, "the message closes the conversation");
  addLinkOptions(*c.send, s.message.mode, s.ackInterval, s.retries, s.message.appId);
  addDeviceOptions(*c.send, s.devices, true);

  ChatOptions& ch = c.chatOptions;
  c.chat = app.add_subcommand("chat",
                              "a live phone: each line of standard input is sent, every message "
                              "heard is printed");
  addLinkOptions(*c.chat, ch.mode, ch.ackInterval, ch.retries, ch.appId);
  c.chat->add_flag("--answer", ch.answer,
                   "the first line waits until the peer has opened the conversation");
  c.chat->add_flag("--frames", ch.frames, "also show every sound played and frame heard");
  addDeviceOptions(*c.chat, ch.devices, true);
}

void addListenDeviceOptions(CLI::App& listen, ListenDeviceOptions& o) {
  listen.add_option("--seconds", o.seconds, "stop after this much sound (default: Ctrl-C stops)")
      ->check(CLI::Range(0.1, 1e7));
  listen.add_flag("--once", o.once, "stop after the first message");
  listen.add_option("--reply", o.reply, "answer every message that opens a conversation");
  addDeviceOptions(listen, o.devices, true, false);
}

std::string soundCardOptionOnPipe(const CLI::App& listen) {
  for (const char* name : {"--device", "--input", "--output", "--channel", "--volume"}) {
    if (listen.get_option(name)->count() > 0) {
      return std::string(name) +
             ": listen - reads raw PCM from standard input and uses no sound card; leave out - "
             "to listen on a device";
    }
  }
  if (listen.get_option("--reply")->count() > 0) {
    return "--reply: listen - has no loudspeaker to answer on (it reads standard input); leave "
           "out - to answer on the sound card";
  }
  return "";
}

int runLiveCommand(const LiveCommands& c) {
  if (*c.devices) return runDevices();
  if (*c.send) {
    if (c.sendText->count() == 0 && c.sendFile->count() == 0) {
      printError("send needs a TEXT or -f FILE");
      return kExitUsage;
    }
    return runSend(c.sendOptions);
  }
  if (*c.chat) return runChat(c.chatOptions);
  return -1;
}

// --- the commands ------------------------------------------------------------------------------

int runDevices() {
  AudioSystem system;
  std::string error;
  if (!system.start(error)) {
    printError(error);
    return kExitFailure;
  }
  const std::vector<DeviceInfo> all = system.devices();
  if (all.empty()) {
    printError(
        "no audio device found: PortAudio sees no sound card and no sound server (is PulseAudio "
        "running, or a sound card present?)");
    return kExitFailure;
  }
  printf("index  inputs  outputs   rate  name\n");
  for (const DeviceInfo& d : all) {
    std::string marks;
    if (d.defaultInput) marks += ", default input";
    if (d.defaultOutput) marks += ", default output";
    printf("%5d  %6d  %7d  %5.0f  %s (%s%s)\n", d.index, d.inputs, d.outputs, d.defaultRate,
           d.name.c_str(), d.hostApi.c_str(), marks.c_str());
  }
  return kExitOk;
}

int runSend(const SendOptions& o) {
  std::vector<uint8_t> data;
  if (!readMessage(o.message, data)) return kExitFailure;
  if (data.empty()) {
    printError("empty input: there is no message to send");
    return kExitFailure;
  }
  if (!fitsSendBuffer(data.size(), true)) {
    printError("message too long: " + std::to_string(data.size()) +
               " bytes; the engine sends at most " +
               std::to_string(kMaxMessageLength - kAppIdPrefixLength) + " bytes in one message");
    return kExitFailure;
  }

  const int32_t mode = modeBits(o.message.mode);
  StopSignals stop;
  SendClient client;
  Phone phone(client, o.devices, mode, o.message.appId);
  LiveEngine& live = phone.live;
  Engine& e = *phone.engine;
  client.engine = &e;
  if (!phone.open()) return kExitFailure;
  fprintf(stderr, "%s\n", deviceSummary(live).c_str());
  const bool ack = o.ackInterval > 0;
  sendMessage(
      e, data.data(), static_cast<int32_t>(data.size()), ack ? engineTimerUnits(o.ackInterval) : 0,
      ack ? o.retries : (o.message.repeat > 1 ? o.message.repeat : 0), o.message.close ? 1 : 0);

  int rc = kExitOk;
  while (turnOrStop(live, e, rc)) {
    if (stop.requested()) {
      rc = kExitNothing;
      break;
    }
    if (client.error != 0) {
      rc = kExitNothing;
      break;
    }
    // Without ack mode the message is out once its last fragment has played (a fragment held
    // until the peer's sound is over has been cut but not played yet).
    const EngineStatus s = engineStatus(e);
    const bool out = s.messageBytesSent >= s.messageBytes && !s.soundHeld && !live.playing();
    if (ack ? client.answered : out) break;
  }
  return finish(live, rc);
}

int runListenDevice(const ReceiveOptions& r, const ListenDeviceOptions& o) {
  ListenPrinter printer = makeListenPrinter(r);
  Engine& e = *printer.engine;
  ListenClient client(*printer.host, !o.reply.empty());
  StopSignals stop;
  LiveSetup setup = setupFrom(o.devices, true);
  // Without an answer to give, a listener still plays the continue requests that fetch a long
  // message, when it has a loudspeaker.
  setup.playOptional = o.reply.empty();
  LiveEngine live(setup);
  live.onFed = printer.observe;
  LiveHost host(live, client);
  // The printer's engine is driven through the sound card's host from here on; the printer keeps
  // printing what this host passes on.
  printer.relay->relayTo(host);
  std::string error;
  if (!live.open(error)) {
    printError(error);
    return kExitFailure;
  }
  fprintf(stderr, "listening: %s\n", deviceSummary(live).c_str());

  int rc = kExitOk;
  while (turnOrStop(live, e, rc)) {
    if (client.resetDue) {
      resetConversation(e);
      client.resetDue = false;
    }
    // The answer goes out once the message's conversation is still open (the peer may have closed
    // it with that very message).
    if (client.replyDue) {
      client.replyDue = false;
      if (engineStatus(e).currentId != 0) {
        sendMessage(e, reinterpret_cast<const uint8_t*>(o.reply.data()),
                    static_cast<int32_t>(o.reply.size()), 0, 0, 0);
      }
    }
    if (stop.requested()) break;
    if (o.once && client.messages > 0 && !engineStatus(e).soundHeld && !live.playing()) break;
    if (o.seconds > 0 && live.secondsHeard() >= o.seconds) break;
  }
  printer.flush();
  if (rc == kExitOk && client.messages == 0) {
    if (!r.json) fprintf(stderr, "no message heard in %.1f s\n", live.secondsHeard());
    rc = kExitNothing;
  }
  return finish(live, rc);
}

int runChat(const ChatOptions& o) {
  StopSignals stop;
  ChatClient client(o);
  Phone phone(client, o.devices, modeBits(o.mode), o.appId);
  LiveEngine& live = phone.live;
  Engine& e = *phone.engine;
  client.engine = &e;
  if (!phone.open()) return kExitFailure;
  fprintf(stderr, "chat: %s; %s\n", deviceSummary(live).c_str(),
          o.answer ? "waiting for the peer to speak first" : "ready");

  LineReader reader;
  std::deque<std::string> lines;
  int rc = kExitOk;
  while (turnOrStop(live, e, rc)) {
    if (stop.requested()) break;
    reader.poll(lines);
    // A line goes out when this side's last message has been answered (or has failed), so that
    // piped lines hold a conversation instead of replacing each other.
    while (!lines.empty() && lines.front().empty()) lines.pop_front();
    if (!lines.empty() && !client.awaiting && (!o.answer || client.peerSpoke)) {
      client.send(lines.front());
      lines.pop_front();
    }
    // A frame held until the peer's sound is over has not been played yet.
    if (reader.ended() && lines.empty() && !client.awaiting && openingNext(e) &&
        !engineStatus(e).soundHeld && !live.playing())
      break;
  }
  if (rc == kExitOk && client.failures > 0) rc = kExitNothing;
  return finish(live, rc);
}

}  // namespace quorvel::cli
