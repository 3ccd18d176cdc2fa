// The quorvel command line tool: argument parsing and the small commands.
#include <quorvel/quorvel.h>
#include <quorvel/version.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "app_id.h"
#include "commands.h"
#include "help_format.h"
#include "live_commands.h"

namespace quorvel::cli {

// Errors go to standard error, so the hex and text that commands print on standard output can be
// piped on without them. It only prints: the caller chooses the exit code itself.
void printError(const std::string& message) {
  fprintf(stderr, "quorvel: error: %s\n", message.c_str());
}

void printWarning(const std::string& message) {
  fprintf(stderr, "quorvel: warning: %s\n", message.c_str());
}

// A name other than phase or both gives pulse, not an error. The IsMember checks on the --mode
// options keep unknown names out before a command runs.
int32_t modeBits(const std::string& name) {
  if (name == "phase") return kModePhase;
  if (name == "both") return kModePulse | kModePhase;
  return kModePulse;
}

// Walks the bytes one code point at a time, with i on a lead byte at the top of each round, and
// gives up at the first byte that cannot be shown. Empty input counts as printable.
bool printableText(const std::vector<uint8_t>& d) {
  for (size_t i = 0; i < d.size();) {
    const uint8_t c = d[i];
    if (c < 0x80) {
      // Newline, tab and carriage return are the only control characters let through. Escape
      // (0x1B), for one, is refused, as it would start a terminal command.
      if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') return false;
      if (c == 0x7F) return false;
      ++i;
      continue;
    }
    // Well-formed UTF-8 only (JSON readers refuse anything else): a lead byte for 2, 3 or 4
    // bytes, continuation bytes, no overlong form, no surrogate, nothing above U+10FFFF.
    const int more = c >= 0xC2 && c <= 0xDF   ? 1
                     : c >= 0xE0 && c <= 0xEF ? 2
                     : c >= 0xF0 && c <= 0xF4 ? 3
                                              : -1;
    // The sign is tested first because -1 cast to size_t would become a huge number. The last
    // continuation byte lies at i + more, so a sequence cut off by the end is refused: with size
    // 3, a lead byte E2 at index 1 needs index 3.
    if (more < 0 || i + static_cast<size_t>(more) >= d.size()) return false;
    // The shifted mask keeps only the lead byte's own code bits: 0x1F, 0x0F or 0x07 for one, two
    // or three more bytes. For E2 82 AC the code goes from 2 to 0x82 and then to 0x20AC.
    uint32_t code = c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      const uint8_t t = d[i + static_cast<size_t>(k)];
      if ((t & 0xC0) != 0x80) return false;
      code = code << 6 | (t & 0x3F);
    }
    // The smallest code that needs each length, indexed by more; entry 0 is a filler, as ASCII
    // never gets here. E0 80 80 decodes to 0, below 0x800, and is refused as overlong; F4 90 80 80
    // decodes to 0x110000 and is refused as too large.
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[more] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      return false;
    if (code < 0xA0) return false;  // C1 controls, which terminals obey
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

// Two lowercase digits per byte, high half first and no separators: the byte 10 gives 0a.
// runUncompress reads this form back.
std::string hexOf(const std::vector<uint8_t>& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : data) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Bytes from 0x80 up pass through unchanged, so the result is valid JSON only if the text is valid
// UTF-8, which printableText can tell beforehand.
std::string jsonString(const std::string& text) {
  std::string s = "\"";
  // The loop variable must be unsigned: as a signed char, a byte such as 0xE2 would be negative,
  // pass the test for control characters and be escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      s += esc;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s + "\"";
}

// Only for units whose plural adds an s. Zero takes the plural too.
std::string plural(size_t n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// Returns the members without the braces, so a caller can put its own beside them. A frame too
// short to hold a header gives only its length and hex. The application id is printed as a signed
// 16-bit number, so the bytes FF FF read as -1.
std::string jsonFrameFields(const std::vector<uint8_t>& f) {
  std::string s = "\"length\":" + std::to_string(f.size());
  // readFrameHeader gets a bare pointer and no length, so the size has to be checked before the
  // call.
  if (f.size() >= static_cast<size_t>(kFrameOverhead)) {
    const FrameHeader h = readFrameHeader(f.data());
    s += ",\"frameId\":" + std::to_string(h.frameId) +
         ",\"replyToId\":" + std::to_string(h.replyToId) +
         ",\"last\":" + (h.lastFragment ? "true" : "false") +
         ",\"close\":" + (h.closeConversation ? "true" : "false");
    // An opening frame's payload begins with the sender's application id, low byte first.
    if (h.replyToId == 0 && f.size() >= static_cast<size_t>(kFrameOverhead + kAppIdPrefixLength))
      s += ",\"appId\":" + std::to_string(static_cast<int16_t>(f[4] | f[5] << 8));
  }
  return s + ",\"hex\":\"" + hexOf(f) + "\"";
}

int runCompress(const std::string& text) {
  int32_t n = 0;
  uint8_t* packed = compressText(text.c_str(), &n);
  if (packed == nullptr) {
    printError("the text cannot be compressed (too long or out of memory)");
    return kExitFailure;
  }
  // The bytes are copied so that the buffer from compressText can be released at once. It must go
  // back through free, not delete.
  const std::vector<uint8_t> bytes(packed, packed + n);
  free(packed);
  printf("%s\n", hexOf(bytes).c_str());
  return kExitOk;
}

// Takes the output of runCompress as well as hex typed in groups: spaces, newlines, tabs and
// colons are dropped before the digits are paired, and both cases of letter are accepted. So 0a:1B
// and 0A1b give the same two bytes.
int runUncompress(const std::string& hex) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
    // The cast is needed because isxdigit is undefined for negative values, which a non-ASCII char
    // can have.
    if (!isxdigit(static_cast<unsigned char>(c))) {
      printError(std::string("not a hex string: unexpected character '") + c + "'");
      return kExitFailure;
    }
    digits += c;
  }
  // Counted after the separators are gone. An even count gives the loop below two digits for each
  // byte; abc would otherwise end in a byte made of one digit.
  if (digits.size() % 2 != 0) {
    printError("not a hex string: an odd number of hex digits");
    return kExitFailure;
  }
  for (size_t i = 0; i < digits.size(); i += 2) {
    // stoi cannot throw here: both characters are known to be hex digits, and their value is at
    // most 255.
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  // n goes in as the number of packed bytes and comes back as the length of the text.
  int32_t n = static_cast<int32_t>(bytes.size());
  char* text = uncompressText(bytes.data(), &n);
  if (text == nullptr) {
    printError("the compact form cannot be restored (too long or out of memory)");
    return kExitFailure;
  }
  // Written by length and not as a C string, so that a zero byte in the text would not cut the
  // output short.
  fwrite(text, 1, static_cast<size_t>(n), stdout);
  printf("\n");
  free(text);
  return kExitOk;
}

// --- the command line ------------------------------------------------------------------------
// Each sub-command registers its options in one function and returns what runs it; main()
// parses and runs the one that was given.

namespace {

using Runner = std::function<int()>;
// A sub-command and what runs it. app belongs to the App in main, so a Command must not be used
// after that App is gone.
struct Command {
  CLI::App* app;
  Runner run;
};

// A sound is written in one modulation, so encode offers no both; the receivers can run side by
// side, so the commands that hear take the second list.
const std::vector<std::string> kModes = {"pulse", "phase"};
const std::vector<std::string> kReceiveModes = {"pulse", "phase", "both"};

// The receiver profile by name (the enum's numbers are not taken).
CLI::Validator receiverNames() {
  return CLI::Validator(
      [](std::string& text) {
        if (text != "robust" && text != "exact") return "not robust or exact: " + text;
        // The name is replaced by a number that the parser then converts to the option's type, so
        // these numbers must match the receiver enum. The validator has to be attached with
        // transform, because check would throw the changed text away. An empty string returned
        // means accepted.
        text = text == "robust" ? "1" : "0";
        return std::string();
      },
      "robust|exact");
}

// Levels in dB: infinities and NaN would switch a noise source off or fill the channel with it.
CLI::Validator finiteDb() {
  return CLI::Validator(
      [](std::string& text) {
        char* end = nullptr;
        const double v = strtod(text.c_str(), &end);
        // strtod itself accepts inf and nan, and turns 1e999 into infinity, hence the isfinite
        // test. An end that has not moved means there was no number, and one short of the
        // terminator means trailing text, as in 12x.
        return end != text.c_str() && *end == '\0' && std::isfinite(v)
                   ? std::string()
                   : "not a finite number of dB: " + text;
      },
      "DB");
}

Command addEncode(CLI::App& app) {
  // add_option keeps references to these fields and the parser fills them after this function has
  // returned. So the options live on the heap, and the runner's copy of the pointer keeps them
  // alive. The other commands do the same.
  auto o = std::make_shared<EncodeOptions>();
  CLI::App* encode = app.add_subcommand("encode", "write the sound of one message");
  CLI::Option* text = encode->add_option("text", o->text, "the message");
  CLI::Option* file = encode->add_option("-f,--file", o->inputFile,
                                         "read the message from a file (- for standard input)");
  text->excludes(file);
  encode
      ->add_option("-o,--output", o->output,
                   "sound file to write (.wav, .flac, .aiff, .ogg), or - for raw 16-bit PCM on "
                   "standard output")
      ->required();
  // capture_default_str copies the field's value at this moment into the help text, so a default
  // must be in the options object before the option is registered.
  encode->add_option("--mode", o->mode, "modulation")
      ->check(CLI::IsMember(kModes))
      ->capture_default_str();
  encode->add_option("--repeat", o->repeat, "play the frame N times in one sound")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  encode->add_flag("--close", o->close, "the frame closes the conversation");
  encode->add_option("--app-id", o->appId, "application id")
      ->check(appIdCheck())
      ->capture_default_str();
  encode->add_option("--rate", o->rate, "sample rate of the file written")
      ->check(CLI::Range(8000, 192000))
      ->capture_default_str();
  encode->add_option("--channels", o->channels, "channels of the file written")
      ->check(CLI::Range(1, 8))
      ->capture_default_str();
  // The bounds are written as int64_t because 0xFFFFFFFF does not fit a signed 32-bit integer.
  encode
      ->add_option("--seed", o->seed,
                   "seed of the frame identifier, so that the same message gives the same sound "
                   "(default: the clock, as an engine does)")
      ->check(CLI::Range(int64_t{0}, int64_t{0xFFFFFFFF}));
  encode->add_flag(
      "--force", o->force,
      "write a phase-mode sound even when the exact phase-mode receivers cannot take its frame");
  return {encode, [=] {
            // The parser already refuses TEXT together with -f, but the case of neither is left to
            // this test. It counts options instead of looking for empty strings, so an empty
            // message given on purpose still goes through.
            if (text->count() == 0 && file->count() == 0) {
              printError("encode needs a TEXT or -f FILE");
              return kExitUsage;
            }
            return runEncode(*o);
          }};
}

// The options that decode, listen and plot share.
void addReceiveOptions(CLI::App* sub, ReceiveOptions& o, bool listing) {
  sub->add_option("--mode", o.mode, "receivers to run")
      ->check(CLI::IsMember(kReceiveModes))
      ->capture_default_str();
  sub->add_option("--receiver", o.receiver,
                  "receiver profile: robust (the default, built for rooms) or exact (the reference "
                  "receivers, bit for bit)")
      ->transform(receiverNames());
  sub->add_option("--app-id", o.appId, "application id of this receiver")
      ->check(appIdCheck())
      ->capture_default_str();
  sub->add_option("--rate", o.raw.rate, "raw input (-): samples per second")
      ->check(CLI::Range(1, 768000))
      ->capture_default_str();
  sub->add_option("--channels", o.raw.channels, "raw input (-): interleaved channels")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  sub->add_option("--format", o.raw.format,
                  "raw input (-): s16 or s32 little-endian integers, f32 little-endian floats")
      ->check(CLI::IsMember({"s16", "s32", "f32"}))
      ->capture_default_str();
  // plot stops here: it draws instead of listing, so --json, --frames and the rest are unknown
  // options to it.
  if (!listing) return;
  sub->add_flag("--json", o.json, "one JSON object per line");
  sub->add_flag("--frames", o.frames,
                "also every frame heard, with its level, SNR and clock offset; bad ones classed "
                "damaged or noise");
  sub->add_flag("--all", o.all, "with --frames: also the receivers' false starts in noise");
  sub->add_flag("--openings", o.openings,
                "only messages that open a conversation, as one receiving engine delivers them");
}

Command addDecode(CLI::App& app) {
  auto o = std::make_shared<ReceiveOptions>();
  CLI::App* decode = app.add_subcommand("decode", "print every message in a recording");
  decode
      ->add_option("input", o->input,
                   "sound file (any rate and channels), or - for raw PCM on standard input "
                   "(--rate, --channels, --format)")
      ->required();
  addReceiveOptions(decode, *o, true);
  auto noProgress = std::make_shared<bool>(false);
  decode->add_flag("--no-progress", *noProgress, "no progress bar");
  decode->add_option("--plot", o->plot,
                     "also draw what was heard to a PNG file (spectrogram, frames, level)");
  return {decode, [=] {
            // The flag says no and the field says yes, so it is turned round here, when the
            // command runs: at registration the flag has not been parsed.
            o->progress = !*noProgress;
            return runDecode(*o);
          }};
}

Command addListen(CLI::App& app) {
  auto o = std::make_shared<ReceiveOptions>();
  o->input.clear();  // no input named: the sound card
  auto live = std::make_shared<ListenDeviceOptions>();
  CLI::App* listen = app.add_subcommand(
      "listen",
      "decode the sound card's input as it records (or, with -, raw PCM from standard input); "
      "exit 3 if nothing was heard");
  // The only value accepted is -, so a file name is refused by the parser and the runner meets
  // either that or an empty input.
  listen->add_option("input", o->input, "- for raw PCM on standard input instead of a device")
      ->check(CLI::IsMember({"-"}));
  addReceiveOptions(listen, *o, true);
  addListenDeviceOptions(*listen, *live);
  // --rate is the raw input's rate with -, the device's rate otherwise.
  CLI::Option* rate = listen->get_option("--rate");
  // The shared text speaks of raw input only, so it is replaced for this command. The option must
  // have been registered by addReceiveOptions before it is looked up, since get_option throws for
  // an unknown name.
  rate->description(
      "samples per second: of the raw input (-), or the rate to run the devices at (default: "
      "each device's own)");
  return {listen, [=] {
            if (!o->input.empty()) {
              // Options that make sense only for a sound card are refused on a pipe and not
              // silently ignored. A non-empty string is the message to print.
              const std::string refusal = soundCardOptionOnPipe(*listen);
              if (!refusal.empty()) {
                printError(refusal);
                return kExitUsage;
              }
              // These two were parsed into live, but runListen is given only o, so they are
              // carried over.
              o->seconds = live->seconds;
              o->once = live->once;
              return runListen(*o);
            }
            // Passed on only when --rate was really given. Otherwise the raw input's default rate
            // would be forced on the devices in place of their own.
            if (rate->count() > 0) live->devices.rate = o->raw.rate;
            return runListenDevice(*o, *live);
          }};
}

// devices, send and chat: the sound card commands register their own options.
void addLiveCommands(CLI::App& app, std::vector<Command>& commands) {
  auto live = std::make_shared<LiveCommands>();
  // Calls the overload that takes a LiveCommands, not itself. It must come before the loop, which
  // reads the sub-command pointers it sets. All three commands get the same runner, so
  // runLiveCommand has to find out by itself which one was given.
  addLiveCommands(app, *live);
  for (CLI::App* sub : {live->devices, live->send, live->chat})
    commands.push_back({sub, [=] { return runLiveCommand(*live); }});
}

Command addPlot(CLI::App& app) {
  auto o = std::make_shared<ReceiveOptions>();
  CLI::App* plot = app.add_subcommand(
      "plot", "draw a recording to a PNG: spectrogram, every frame heard, level over time");
  plot->add_option("input", o->input, "sound file, or - for raw PCM on standard input")->required();
  plot->add_option("-o,--output", o->plot, "PNG file to write")->required();
  addReceiveOptions(plot, *o, false);
  return {plot, [=] {
            // plot is decode with its listing and progress bar switched off. The image name comes
            // from -o here, where decode takes it from --plot; both end up in the same field.
            o->quiet = true;
            o->progress = false;
            return runDecode(*o);
          }};
}

Command addSimulate(CLI::App& app) {
  auto o = std::make_shared<SimulateOptions>();
  SimulateOptions& sim = *o;
  CLI::App* simulate = app.add_subcommand(
      "simulate", "two phones on one desk: A sends, B answers, through a simulated room");
  simulate
      ->add_option("--receiver", sim.receiver, "receiver profile of both phones: robust or exact")
      ->transform(receiverNames());
  simulate->add_option("--mode", sim.mode, "modulation of both phones")
      ->check(CLI::IsMember(kReceiveModes))
      ->capture_default_str();
  CLI::Option* message =
      simulate->add_option("--message", sim.message, "A's message")->capture_default_str();
  simulate->add_option("--reply", sim.reply, "B's answer")->capture_default_str();
  simulate->add_option("--farewell", sim.farewell, "A's last message, which closes")
      ->capture_default_str();
  // The exclusion looks at whether --message was given on the command line, so its default text
  // does not clash with --long.
  simulate->add_option("--long", sim.longMessage, "A sends N generated bytes instead (fragments)")
      ->check(CLI::Range(1, 4094))
      ->excludes(message);
  simulate->add_flag("--no-close", sim.noClose, "A does not close: the conversation times out");
  // Kept in a variable because two options below refer to it: --retries is refused without --ack,
  // and --repeat is refused with it.
  CLI::Option* ack =
      simulate
          ->add_option("--ack", sim.ackMs,
                       "ack mode: retransmit after MS milliseconds of silence from the peer "
                       "(the engine's timer counts 2 ms units: odd values round up)")
          ->check(CLI::Range(1, 120000));
  simulate->add_option("--retries", sim.retries, "ack mode: retransmissions allowed")
      ->check(CLI::Range(0, 100))
      ->capture_default_str()
      ->needs(ack);
  simulate->add_option("--repeat", sim.repeat, "repeat mode: each frame N times in one sound")
      ->check(CLI::Range(1, 100))
      ->capture_default_str()
      ->excludes(ack);
  simulate
      ->add_option("--timeout", sim.timeoutMs,
                   "answer timeout of both phones in milliseconds (default 10000; the engine's "
                   "timer counts 2 ms units)")
      ->check(CLI::Range(2, 2000000));
  simulate->add_option("--app-id", sim.appId, "application id of both phones")->check(appIdCheck());
  simulate->add_option("--peer-app-id", sim.peerAppId, "B's application id, when it differs")
      ->check(appIdCheck());
  simulate->add_option("--attenuation", sim.attenuationDb, "loss of the direct sound in dB")
      ->check(CLI::Range(0.0, 120.0));
  CLI::Option* snr =
      simulate
          ->add_option("--snr", sim.snrDb, "noise: dB below the RMS of the sound while it plays")
          ->check(finiteDb());
  CLI::Option* colour =
      simulate->add_option("--noise", sim.noise, "noise colour (with --snr or --noise-dbfs)")
          ->check(CLI::IsMember({"white", "pink"}))
          ->capture_default_str();
  // The noise has one level, either relative to the sound or fixed, so the two options exclude
  // each other.
  CLI::Option* dbfs =
      simulate
          ->add_option("--noise-dbfs", sim.noiseDbfs, "noise at a fixed RMS in dB of full scale")
          ->check(finiteDb())
          ->excludes(snr);
  simulate->add_option("--echo", sim.echoes, "a reflection DELAY_MS:GAIN_DB (repeatable)");
  simulate->add_option("--room", sim.room,
                       "a small room DECAY_MS:DRR_DB: 20 reflections 2 to 40 ms late drawn from "
                       "the seed, fading by e every DECAY_MS, DRR_DB the direct-to-reflected ratio");
  simulate->add_option("--ppm", sim.ppm, "B's clock against A's in parts per million")
      ->check(CLI::Range(-20000.0, 20000.0));
  simulate->add_option("--clip", sim.clip, "microphones clip at +-LEVEL")
      ->check(CLI::Range(1, 32767));
  simulate->add_option("--delay", sim.delayMs, "propagation delay in ms")
      ->check(CLI::Range(0.0, 10000.0));
  // Sounds are counted from 1; the check refuses 0.
  simulate->add_option("--drop-a", sim.dropA, "lose A's N-th sound on its way (repeatable)")
      ->check(CLI::PositiveNumber);
  simulate->add_option("--drop-b", sim.dropB, "lose B's N-th sound on its way (repeatable)")
      ->check(CLI::PositiveNumber);
  simulate->add_option("--loss", sim.loss, "probability that any sound is lost")
      ->check(CLI::Range(0.0, 1.0));
  simulate->add_option("--self-echo", sim.selfEchoDb, "each phone hears itself at this level in dB")
      ->check(finiteDb());
  // The upper bound is half the unsigned range, so adding the number of each try, at most 99999,
  // cannot wrap around in 64 unsigned bits.
  simulate->add_option("--seed", sim.seed, "seed of the channels' noise and losses (0 or more)")
      ->check(CLI::Range(uint64_t{0}, uint64_t{INT64_MAX}))
      ->capture_default_str();
  CLI::Option* tries =
      simulate
          ->add_option("--tries", sim.tries,
                       "run N conversations (seeds seed, seed+1, ...) and count the successes")
          ->check(CLI::Range(1, 100000))
          ->capture_default_str();
  simulate->add_option("--jobs", sim.jobs, "run the tries on N threads (same results, seed order)")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  simulate->add_option("--seconds", sim.seconds, "simulated time limit of one conversation")
      ->check(CLI::Range(1.0, 3600.0))
      ->capture_default_str();
  simulate->add_option("--block", sim.block, "samples per microphone block")
      ->check(CLI::Range(1, 65536))
      ->capture_default_str();
  CLI::Option* quiet =
      simulate->add_flag("-q,--quiet", sim.quiet, "no transcript, only the outcome");
  simulate->add_flag("--debug", sim.debug, "show the engines' trace lines")->excludes(quiet);
  simulate->add_flag("--json", sim.json, "one JSON object per event and per outcome");
  simulate->add_option("--record", sim.record,
                       "write what the air carried in the first try to a sound file (channel 1: "
                       "at B's microphone, channel 2: at A's)");
  (void)tries;
  // The runner must reach the options through o. Using sim here would make the capture copy the
  // object as it is now, before anything has been parsed.
  return {simulate, [=] {
            // --noise needs either of two options, while needs() would demand a particular one, so
            // the rule is tested here. The count matters because the colour has a default and is
            // set even when nobody asked for noise.
            if (colour->count() > 0 && snr->count() == 0 && dbfs->count() == 0) {
              printError(
                  "--noise sets the colour of the noise that --snr or --noise-dbfs adds: "
                  "give one of them");
              return kExitUsage;
            }
            return runSimulate(*o);
          }};
}

Command addCompress(CLI::App& app) {
  auto text = std::make_shared<std::string>();
  CLI::App* compress =
      app.add_subcommand("compress", "compact a text (hex runs packed); prints hex");
  compress->add_option("text", *text, "the text")->required();
  return {compress, [=] { return runCompress(*text); }};
}

Command addUncompress(CLI::App& app) {
  auto hex = std::make_shared<std::string>();
  CLI::App* uncompress = app.add_subcommand("uncompress", "restore a compacted text from its hex");
  uncompress->add_option("hex", *hex, "the compact form in hex")->required();
  return {uncompress, [=] { return runUncompress(*hex); }};
}

// quorvel help [COMMAND]: the same text as --help.
Command addHelp(CLI::App& app) {
  auto topic = std::make_shared<std::string>();
  CLI::App* help = app.add_subcommand("help", "show the options of a command (help COMMAND)");
  help->add_option("command", *topic, "the command");
  // A pointer, because capturing the reference by value would mean copying the App. It stays valid
  // since main runs the command while its App still exists.
  CLI::App* top = &app;
  return {
      help, [=] {
        if (topic->empty()) {
          // help() of an App describes the sub-command that was given (this one); the
          // formatter describes the App itself.
          printf(
              "%s",
              top->get_formatter()->make_help(top, "quorvel", CLI::AppFormatMode::Normal).c_str());
          return kExitOk;
        }
        // The empty filter asks for all sub-commands; called without an argument, get_subcommands
        // would give only those that were parsed, here help itself.
        for (const CLI::App* sub : top->get_subcommands({})) {
          if (sub->check_name(*topic)) {
            printf("%s", sub->help().c_str());
            return kExitOk;
          }
        }
        printError("help " + *topic + ": no such command");
        return kExitUsage;
      }};
}

}  // namespace

}  // namespace quorvel::cli

// Works in a fixed order: the App is set up, the commands register their options, a first word
// that names no command is refused, the line is parsed, and the runner of the command given
// supplies the exit code. Options get their values only in the parse, so nothing before it may
// read them.
int main(int argc, char** argv) {
  using namespace quorvel::cli;
  CLI::App app{
      "quorvel: messages over sound. Encode and decode sounds, listen to a microphone stream, "
      "picture a recording, or watch two simulated phones talk.",
      "quorvel"};
  // Before the commands are added: each takes the formatter it finds.
  app.formatter(std::make_shared<WrappingFormatter>());
  // Exactly one sub-command: none at all, or a second one, is a parse error.
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", "quorvel " QUORVEL_VERSION_STRING);
  app.footer(
      "Exit codes: 0 success; 1 bad input, or a sound card missing, busy or gone; 2 bad "
      "arguments; 3 no message heard (decode, listen), no answer (send), a message of its own "
      "failed (chat) or an incomplete conversation (simulate).");

  std::vector<Command> commands;
  commands.push_back(addEncode(app));
  commands.push_back(addDecode(app));
  commands.push_back(addListen(app));
  commands.push_back(addPlot(app));
  commands.push_back(addSimulate(app));
  commands.push_back(addCompress(app));
  commands.push_back(addUncompress(app));
  addLiveCommands(app, commands);
  commands.push_back(addHelp(app));

  // Done before the parse so that the error can name the wrong word and list the commands. A first
  // argument with a leading dash, such as --version, is left to the parser.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    std::string names;
    for (const Command& c : commands) {
      // Once known is true the name is no longer compared, but the loop goes on collecting names
      // for the message.
      known = known || c.app->check_name(argv[1]);
      names += (names.empty() ? "" : ", ") + c.app->get_name();
    }
    if (!known) {
      printError(std::string("unknown command ") + argv[1] + ": use " + names);
      return kExitUsage;
    }
  }
  // CLI11 reports requests for help and version as exceptions derived from ParseError. Their
  // handlers must stand before the general one, or --help would be printed as an error and end
  // with the code for bad arguments.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Real errors do not go through app.exit, which would return CLI11's own codes and print
    // without this tool's prefix.
    printError(e.what());
    fprintf(stderr, "run 'quorvel help' or 'quorvel help COMMAND' for the options\n");
    return kExitUsage;
  }
  for (const Command& c : commands) {
    // An App converts to true when it was given on the command line, so the first match is the one
    // command the parser insisted on.
    if (*c.app) return c.run();
  }
  // Reached only if the parse succeeded without any command of the list, which require_subcommand
  // rules out.
  return kExitUsage;
}
