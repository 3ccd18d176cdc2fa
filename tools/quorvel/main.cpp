// The quorvel command line tool: argument parsing and the small commands.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "codec/codec.h"
#include "commands.h"
#include "link/link_state.h"
#include "live_commands.h"

namespace quorvel::cli {

void printError(const std::string& message) {
  fprintf(stderr, "quorvel: error: %s\n", message.c_str());
}

void printWarning(const std::string& message) {
  fprintf(stderr, "quorvel: warning: %s\n", message.c_str());
}

int32_t modeBits(const std::string& name) {
  if (name == "phase") return kModePhase;
  if (name == "both") return kModePulse | kModePhase;
  return kModePulse;
}

bool printableText(const std::vector<uint8_t>& d) {
  for (size_t i = 0; i < d.size();) {
    const uint8_t c = d[i];
    if (c < 0x80) {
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
    if (more < 0 || i + static_cast<size_t>(more) >= d.size()) return false;
    uint32_t code = c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      const uint8_t t = d[i + static_cast<size_t>(k)];
      if ((t & 0xC0) != 0x80) return false;
      code = code << 6 | (t & 0x3F);
    }
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[more] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      return false;
    if (code < 0xA0) return false;  // C1 controls, which terminals obey
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

std::string hexOf(const std::vector<uint8_t>& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : data) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::string jsonString(const std::string& text) {
  std::string s = "\"";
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

int runCompress(const std::string& text) {
  int32_t n = 0;
  uint8_t* packed = compressText(text.c_str(), &n);
  if (packed == nullptr) {
    printError("the text cannot be compressed (too long or out of memory)");
    return kExitFailure;
  }
  const std::vector<uint8_t> bytes(packed, packed + n);
  free(packed);
  printf("%s\n", hexOf(bytes).c_str());
  return kExitOk;
}

int runUncompress(const std::string& hex) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
    if (!isxdigit(static_cast<unsigned char>(c))) {
      printError(std::string("not a hex string: unexpected character '") + c + "'");
      return kExitFailure;
    }
    digits += c;
  }
  if (digits.size() % 2 != 0) {
    printError("not a hex string: an odd number of hex digits");
    return kExitFailure;
  }
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  int32_t n = static_cast<int32_t>(bytes.size());
  char* text = uncompressText(bytes.data(), &n);
  if (text == nullptr) {
    printError("the compact form cannot be restored (too long or out of memory)");
    return kExitFailure;
  }
  fwrite(text, 1, static_cast<size_t>(n), stdout);
  printf("\n");
  free(text);
  return kExitOk;
}

}  // namespace quorvel::cli

int main(int argc, char** argv) {
  using namespace quorvel::cli;
  CLI::App app{
      "quorvel: messages over sound. Encode and decode sounds, listen to a microphone "
      "stream, or watch two simulated phones talk."};
  app.require_subcommand(1);
  const std::vector<std::string> modes = {"pulse", "phase"};
  const std::vector<std::string> receiveModes = {"pulse", "phase", "both"};
  const auto appIdRange = CLI::Range(0, 65535);
  // Levels in dB: infinities and NaN would switch a noise source off or fill the channel with it.
  const CLI::Validator finiteDb(
      [](std::string& text) {
        char* end = nullptr;
        const double v = strtod(text.c_str(), &end);
        return end != text.c_str() && *end == '\0' && std::isfinite(v)
                   ? std::string()
                   : "not a finite number of dB: " + text;
      },
      "DB");

  EncodeOptions enc;
  CLI::App* encode = app.add_subcommand("encode", "write the sound of one message");
  CLI::Option* text = encode->add_option("text", enc.text, "the message");
  CLI::Option* file = encode->add_option("-f,--file", enc.inputFile,
                                         "read the message from a file "
                                         "(- for standard input)");
  text->excludes(file);
  encode
      ->add_option("-o,--output", enc.output,
                   "sound file to write (.wav, .flac, .aiff, .ogg), "
                   "or - for raw 16-bit PCM on standard output")
      ->required();
  encode->add_option("--mode", enc.mode, "modulation")
      ->check(CLI::IsMember(modes))
      ->capture_default_str();
  encode->add_option("--repeat", enc.repeat, "play the frame N times in one sound")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  encode->add_flag("--close", enc.close, "the frame closes the conversation");
  encode->add_option("--app-id", enc.appId, "application id (0..65535)")
      ->check(appIdRange)
      ->capture_default_str();
  encode->add_option("--rate", enc.rate, "sample rate of the file written")
      ->check(CLI::Range(8000, 192000))
      ->capture_default_str();
  encode->add_option("--channels", enc.channels, "channels of the file written")
      ->check(CLI::Range(1, 8))
      ->capture_default_str();

  ReceiveOptions dec;
  CLI::App* decode = app.add_subcommand("decode", "print the messages in a recording");
  decode
      ->add_option("input", dec.input,
                   "sound file (any rate and channels), or - for raw 16-bit "
                   "mono 44100 Hz PCM on standard input")
      ->required();
  ReceiveOptions lis;
  CLI::App* listen = app.add_subcommand("listen",
                                        "decode the microphone as it records (or, with -, "
                                        "16-bit mono 44100 Hz PCM from standard input)");
  listen->add_option("input", lis.input, "- for raw PCM on standard input instead of a device");
  ListenDeviceOptions liveListen;
  addListenDeviceOptions(*listen, liveListen);
  for (auto [sub, o] : {std::pair{decode, &dec}, std::pair{listen, &lis}}) {
    sub->add_option("--mode", o->mode, "receivers to run")
        ->check(CLI::IsMember(receiveModes))
        ->capture_default_str();
    sub->add_option("--app-id", o->appId, "application id (0..65535)")
        ->check(appIdRange)
        ->capture_default_str();
    sub->add_flag("--json", o->json, "one JSON object per line");
    sub->add_flag("--frames", o->frames, "also print every frame heard, good or bad");
  }
  decode->add_flag("!--no-progress", dec.progress, "no progress bar");

  SimulateOptions sim;
  CLI::App* simulate = app.add_subcommand("simulate",
                                          "two phones on one desk: A sends, B answers, "
                                          "through a simulated room");
  simulate->add_option("--mode", sim.mode, "modulation of both phones")
      ->check(CLI::IsMember(receiveModes))
      ->capture_default_str();
  simulate->add_option("--message", sim.message, "A's message")->capture_default_str();
  simulate->add_option("--reply", sim.reply, "B's answer")->capture_default_str();
  simulate->add_option("--farewell", sim.farewell, "A's last message, which closes")
      ->capture_default_str();
  simulate->add_option("--long", sim.longMessage, "A sends N generated bytes instead (fragments)")
      ->check(CLI::Range(1, 4094));
  simulate->add_flag("--no-close", sim.noClose, "A does not close: the conversation times out");
  simulate
      ->add_option("--ack", sim.ackInterval,
                   "ack mode: retransmission interval MS in the engine's "
                   "timer units (88.2 samples, 2 ms of sound each)")
      ->check(CLI::Range(1, 60000));
  simulate->add_option("--retries", sim.retries, "ack mode: retransmissions allowed")
      ->check(CLI::Range(0, 100))
      ->capture_default_str();
  simulate->add_option("--repeat", sim.repeat, "repeat mode: each frame N times in one sound")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  simulate->add_option("--app-id", sim.appId, "application id of both phones")->check(appIdRange);
  simulate->add_option("--peer-app-id", sim.peerAppId, "B's application id, when it differs")
      ->check(appIdRange);
  simulate->add_option("--attenuation", sim.attenuationDb, "loss of the direct sound in dB")
      ->check(CLI::Range(0.0, 120.0));
  simulate->add_option("--snr", sim.snrDb, "noise: dB below the RMS of the sound while it plays")
      ->check(finiteDb);
  simulate->add_option("--noise", sim.noise, "noise colour")
      ->check(CLI::IsMember({"white", "pink"}))
      ->capture_default_str();
  simulate->add_option("--noise-dbfs", sim.noiseDbfs, "noise at a fixed RMS in dB of full scale")
      ->check(finiteDb);
  simulate->add_option("--echo", sim.echoes, "a reflection DELAY_MS:GAIN_DB (repeatable)");
  simulate->add_option("--ppm", sim.ppm, "B's clock against A's in parts per million")
      ->check(CLI::Range(-20000.0, 20000.0));
  simulate->add_option("--clip", sim.clip, "microphones clip at +-LEVEL")
      ->check(CLI::Range(1, 32767));
  simulate->add_option("--delay", sim.delayMs, "propagation delay in ms")
      ->check(CLI::Range(0.0, 10000.0));
  simulate->add_option("--drop-a", sim.dropA, "lose A's N-th sound on its way (repeatable)")
      ->check(CLI::PositiveNumber);
  simulate->add_option("--drop-b", sim.dropB, "lose B's N-th sound on its way (repeatable)")
      ->check(CLI::PositiveNumber);
  simulate->add_option("--loss", sim.loss, "probability that any sound is lost")
      ->check(CLI::Range(0.0, 1.0));
  simulate->add_option("--self-echo", sim.selfEchoDb, "each phone hears itself at this level in dB")
      ->check(finiteDb);
  simulate->add_option("--seed", sim.seed, "seed of the channels' noise and losses")
      ->capture_default_str();
  simulate
      ->add_option("--tries", sim.tries,
                   "run N conversations (seeds seed, seed+1, ...) and "
                   "count the successes")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  simulate->add_option("--seconds", sim.seconds, "simulated time limit of one conversation")
      ->check(CLI::Range(1.0, 3600.0))
      ->capture_default_str();
  simulate->add_option("--block", sim.block, "samples per microphone block")
      ->check(CLI::Range(1, 65536))
      ->capture_default_str();
  simulate->add_flag("--debug", sim.debug, "show the engines' trace lines");
  simulate->add_flag("-q,--quiet", sim.quiet, "no transcript, only the outcome");
  simulate->add_option("--record", sim.record,
                       "write what the air carried in the first try to a sound "
                       "file (channel 1: at B's microphone, channel 2: at A's)");

  std::string compressInput, uncompressInput;
  CLI::App* compress =
      app.add_subcommand("compress", "compact a text (hex runs packed); prints hex");
  compress->add_option("text", compressInput, "the text")->required();
  CLI::App* uncompress = app.add_subcommand("uncompress", "restore a compacted text from its hex");
  uncompress->add_option("hex", uncompressInput, "the compact form in hex")->required();

  LiveCommands live;
  addLiveCommands(app, live);

  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->check_name(argv[1]);
    if (!known) {
      printError(std::string("unknown command ") + argv[1] +
                 ": use encode, decode, listen, simulate, compress, uncompress, send, chat or "
                 "devices");
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    printError(e.what());
    fprintf(stderr, "run 'quorvel --help' or 'quorvel COMMAND --help' for the options\n");
    return kExitUsage;
  }

  if (*encode) {
    if (text->count() == 0 && file->count() == 0) {
      printError("encode needs a TEXT or -f FILE");
      return kExitUsage;
    }
    return runEncode(enc);
  }
  if (*decode) return runDecode(dec);
  if (*listen) {
    if (lis.input.empty()) return runListenDevice(lis, liveListen);
    if (lis.input != "-") {
      printError(
          "listen reads the sound card, or - for raw PCM on standard input; decode reads "
          "files: " +
          lis.input);
      return kExitUsage;
    }
    return runListen(lis);
  }
  if (const int rc = runLiveCommand(live); rc >= 0) return rc;
  if (*simulate) return runSimulate(sim);
  if (*compress) return runCompress(compressInput);
  if (*uncompress) return runUncompress(uncompressInput);
  return kExitUsage;
}
