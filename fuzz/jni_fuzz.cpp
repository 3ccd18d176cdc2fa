// Fuzz target for the native methods as Java calls them: any sequence of calls with any arguments
// (null arrays and strings, arrays of any length, counts and lengths of any value, strings that
// are not UTF-8), against the library's own default engine and a stand-in virtual machine that
// records every misuse of the interface. The host's Java code may call back into the library from
// its up-calls, throw, or fail to hand over array elements, as a real one can.
//
// Checked after every call: no element buffer left held, no exception left pending, no local
// reference left behind, no interface function misused, and the codec methods answer null only
// when the virtual machine failed them.
#include <fuzzer/FuzzedDataProvider.h>
#include <jni.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "bridge/default_engine.h"
#include "engine.h"
#include "fake_jni.h"
#include "frontend/intake.h"
#include "link/config.h"
#include "link/link_state.h"
#include "link/send.h"
#include "null_host.h"

extern "C" {
jint JNI_OnLoad(JavaVM* vm, void* reserved);
void Java_com_quorvel_sdk_QVRecord_setShort(JNIEnv*, jclass, jshortArray, jint);
void Java_com_quorvel_sdk_QVDetect_detect(JNIEnv*, jclass);
void Java_com_quorvel_sdk_QVLibInterface_libSend(JNIEnv*, jclass, jbyteArray, jint, jint, jint,
                                                 jint);
void Java_com_quorvel_sdk_QVLibInterface_libReset(JNIEnv*, jclass);
void Java_com_quorvel_sdk_QVLibInterface_libSetAskTimeout(JNIEnv*, jclass, jint);
void Java_com_quorvel_sdk_QVLibInterface_libInit(JNIEnv*, jclass, jint);
void Java_com_quorvel_sdk_QVLibInterface_libSetFrequency(JNIEnv*, jclass, jint);
void Java_com_quorvel_sdk_QVLibInterface_libSetMode(JNIEnv*, jclass, jint);
jint Java_com_quorvel_sdk_QVLibInterface_libSetExpectedLength(JNIEnv*, jclass, jint, jint);
void Java_com_quorvel_sdk_QVLibInterface_libSetAppId(JNIEnv*, jclass, jint);
void Java_com_quorvel_sdk_QVLibInterface_libSoundPlayed(JNIEnv*, jclass);
jbyteArray Java_com_quorvel_sdk_QVLibInterface_libCompress(JNIEnv*, jclass, jstring);
jstring Java_com_quorvel_sdk_QVLibInterface_libUncompress(JNIEnv*, jclass, jbyteArray, jint);
}

namespace {

using quorvel::test::FakeJvm;
using quorvel::test::FakeString;

void require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "jni_fuzz: %s\n", what);
  abort();
}

// The other device of a conversation: a plain engine whose sounds the library hears, and which
// hears the library's sounds in turn, so that frames really reach the library's receivers and its
// up-calls for messages and errors. Its clocks are fixed, so an input replays the same way.
class PeerHost : public quorvel::test::NullHost {
 public:
  void playSound(const quorvel::SoundBuffer& b, int32_t, const quorvel::SoundInfo&) override {
    sounds.emplace_back(b.samples, b.samples + b.count);
  }
  int64_t calendarSeconds() override { return 1700000000; }
  std::vector<std::vector<int16_t>> sounds;  // played and not yet heard by the library
};

// Values at the edges of what the engine and the bridge distinguish, picked more often than raw
// 32-bit values would hit them.
constexpr int32_t kEdgeValues[] = {INT32_MIN, INT32_MIN + 1,
                                   -65536,    -241,
                                   -1,        0,
                                   1,         2,
                                   3,         4,
                                   5,         7,
                                   8,         9,
                                   232,       240,
                                   241,       248,
                                   255,       256,
                                   1024,      65535,
                                   65536,     INT32_MAX - 1,
                                   INT32_MAX};
// libSend's count and retryInterval. A repeat count is a multiplier of the sound's length, so
// between the small ones and the ones the transmitter refuses (2^30 and up: more than 2^31 - 1
// samples for any frame) nothing is offered; a retry interval or count only paces retries,
// which happen at most once per block of samples.
constexpr int32_t kSendCounts[] = {INT32_MIN, -1000, -1, 0, 1, 2, 3, 4, 1 << 30, INT32_MAX};
constexpr int32_t kRetryIntervals[] = {INT32_MIN, -300, -1, 0, 1, 20, 300, 1000, 5000, INT32_MAX};

// Arrays built from the input are at most this long; a silent block is up to 2 s of samples,
// enough to let the retry and answer timers run.
constexpr size_t kMaxInputArray = 4096;
constexpr int32_t kSilenceStep = 4410;  // 100 ms at 44100 samples per second
constexpr int32_t kMaxSilenceSteps = 20;
// Nested calls from inside up-calls stop at this depth: a host that answers every sound with
// libSoundPlayed at once could otherwise recurse once per fragment.
constexpr int kMaxNesting = 3;
// Silence after a sound that is heard: the receivers finish a frame only some time after its end.
constexpr size_t kTrailingSilence = 44100;
// The peer's messages fit in two fragments.
constexpr size_t kMaxPeerMessage = 480;

template <size_t N>
int32_t pickFrom(FuzzedDataProvider& in, const int32_t (&values)[N]) {
  return values[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

int32_t anyInt(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? pickFrom(in, kEdgeValues) : in.ConsumeIntegral<int32_t>();
}

// A length or count that goes with an array of arrayLength elements: near the array's length
// as often as anywhere else.
int32_t lengthFor(FuzzedDataProvider& in, int32_t arrayLength) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return arrayLength + in.ConsumeIntegralInRange(-2, 2);
    case 1:
      return in.ConsumeIntegralInRange(0, arrayLength);
    default:
      return anyInt(in);
  }
}

// Which nested call an up-call's handler makes, if any.
enum class Answer { kNone, kSendBack, kReset, kSoundPlayed, kFeedSilence, kCount };

class Session {
 public:
  explicit Session(FuzzedDataProvider& in) : in_(in), peer_(peerHost_) {
    j_.onDeliver = [this](const std::vector<uint8_t>& data) { answer(deliverAnswer_, data); };
    j_.onPlay = [this](const quorvel::test::Played&) { answer(playAnswer_, {}); };
  }

  void run() {
    require(JNI_OnLoad(j_.vm(), nullptr) == 0x10004, "JNI_OnLoad");
    quorvel::initEngine(peer_, 0);
    quorvel::setMode(peer_, in_.ConsumeBool() ? quorvel::kModePhase : quorvel::kModePulse);
    quorvel::setAppId(peer_, in_.ConsumeBool() ? 0 : anyInt(in_));
    while (in_.remaining_bytes() > 0) step();
  }

 private:
  JNIEnv* env() { return j_.env(); }

  // The references the caller made for one call's arguments; they end with the call, as they
  // would with a Java caller's local frame.
  struct CallRefs {
    std::vector<jobject> arguments;
  };

  jbyteArray byteArgument(CallRefs& f) {
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0:
        return nullptr;
      case 1: {
        // A long array of one repeated byte: many fragments without a long input.
        const size_t n = in_.ConsumeIntegralInRange<size_t>(0, 8 * kMaxInputArray);
        return keep(
            f, j_.byteArray(std::string(n, static_cast<char>(in_.ConsumeIntegral<uint8_t>()))));
      }
      default: {
        const size_t n = in_.ConsumeIntegralInRange<size_t>(0, kMaxInputArray);
        return keep(f, j_.byteArray(in_.ConsumeBytesAsString(n)));
      }
    }
  }

  jshortArray shortArgument(CallRefs& f) {
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0:
        return nullptr;
      case 1: {
        const int32_t steps = in_.ConsumeIntegralInRange(1, kMaxSilenceSteps);
        return keep(
            f, j_.shortArray(std::vector<int16_t>(static_cast<size_t>(steps) * kSilenceStep, 0)));
      }
      default: {
        const size_t n = in_.ConsumeIntegralInRange<size_t>(0, kMaxInputArray);
        std::vector<int16_t> samples;
        while (samples.size() < n && in_.remaining_bytes() >= 2) {
          samples.push_back(in_.ConsumeIntegral<int16_t>());
        }
        return keep(f, j_.shortArray(samples));
      }
    }
  }

  jstring stringArgument(CallRefs& f) {
    if (in_.ConsumeIntegralInRange(0, 7) == 0) return nullptr;
    auto* s = j_.make<FakeString>();
    s->utf8 = in_.ConsumeRandomLengthString(kMaxInputArray);  // any bytes, UTF-8 or not
    return keep(f, reinterpret_cast<jstring>(s));
  }

  template <typename Ref>
  Ref keep(CallRefs& f, Ref r) {
    f.arguments.push_back(reinterpret_cast<jobject>(r));
    return r;
  }

  // The length of an array the fuzzer made; 0 for null.
  static int32_t lengthOf(jobject a) {
    if (auto* b = quorvel::test::as<quorvel::test::FakeByteArray>(a)) {
      return static_cast<int32_t>(b->v.size());
    }
    if (auto* s = quorvel::test::as<quorvel::test::FakeShortArray>(a)) {
      return static_cast<int32_t>(s->v.size());
    }
    return 0;
  }

  void requireNoMisuse() {
    if (!j_.misuse.empty()) require(false, j_.misuse.front().c_str());
  }

  // After a call: its result and its arguments' references are dropped, and nothing of the
  // call may be left behind in the virtual machine.
  void endCall(CallRefs& f, jobject result) {
    for (jobject a : f.arguments) j_.liveRefs.erase(a);
    if (result != nullptr) {
      require(j_.liveRefs.erase(result) == 1, "the result is not a live local reference");
    }
    requireNoMisuse();
    require(!j_.exceptionPending, "an exception is left pending");
    if (nesting_ == 0) {
      require(j_.heldElements == 0, "an element buffer is not released");
      require(j_.liveRefs.empty(), "a local reference made by the library is not deleted");
    }
  }

  void libSend() {
    CallRefs f;
    jbyteArray data = byteArgument(f);
    const int32_t arrayLength = lengthOf(data);
    const jint length = lengthFor(in_, arrayLength);
    const jint flags = in_.ConsumeBool() ? in_.ConsumeIntegralInRange(0, 7) : anyInt(in_);
    const jint interval = pickFrom(in_, kRetryIntervals);
    const jint count = pickFrom(in_, kSendCounts);
    Java_com_quorvel_sdk_QVLibInterface_libSend(env(), nullptr, data, length, flags, interval,
                                                count);
    endCall(f, nullptr);
  }

  void setShort() {
    CallRefs f;
    jshortArray samples = shortArgument(f);
    const int32_t arrayLength = lengthOf(samples);
    Java_com_quorvel_sdk_QVRecord_setShort(env(), nullptr, samples, lengthFor(in_, arrayLength));
    endCall(f, nullptr);
  }

  void libCompress() {
    CallRefs f;
    jstring text = stringArgument(f);
    const bool canFail = j_.elementsFail && text != nullptr;
    jbyteArray compact = Java_com_quorvel_sdk_QVLibInterface_libCompress(env(), nullptr, text);
    require(compact != nullptr || canFail, "libCompress failed with its input at hand");
    endCall(f, compact);
  }

  void libUncompress() {
    CallRefs f;
    jbyteArray data = byteArgument(f);
    const int32_t arrayLength = lengthOf(data);
    const bool canFail = j_.elementsFail && data != nullptr;
    jstring text = Java_com_quorvel_sdk_QVLibInterface_libUncompress(env(), nullptr, data,
                                                                     lengthFor(in_, arrayLength));
    require(text != nullptr || canFail, "libUncompress failed with its input at hand");
    endCall(f, text);
  }

  // The peer's next sound, played once it has been heard (the peer's host reports the end of
  // playing), and heard by the library in blocks of any size.
  void peerPlays() {
    if (peerHost_.sounds.empty()) return;
    std::vector<int16_t> sound = std::move(peerHost_.sounds.front());
    peerHost_.sounds.erase(peerHost_.sounds.begin());
    quorvel::onSoundPlayed(peer_);
    sound.resize(sound.size() + kTrailingSilence, 0);
    const size_t block = in_.ConsumeIntegralInRange<size_t>(1, 44100);
    for (size_t at = 0; at < sound.size(); at += block) {
      CallRefs f;
      const size_t n = std::min(block, sound.size() - at);
      jshortArray samples = keep(f, j_.shortArray(std::vector<int16_t>(
                                        sound.begin() + static_cast<std::ptrdiff_t>(at),
                                        sound.begin() + static_cast<std::ptrdiff_t>(at + n))));
      Java_com_quorvel_sdk_QVRecord_setShort(env(), nullptr, samples, static_cast<jint>(n));
      endCall(f, nullptr);
    }
  }

  // The peer hears the last sound the library played, and may answer it.
  void peerHears() {
    if (j_.played.empty()) return;
    std::vector<int16_t> sound = j_.played.back().samples;
    sound.resize(sound.size() + kTrailingSilence, 0);
    quorvel::feedSamples(peer_, sound.data(), static_cast<int32_t>(sound.size()));
  }

  void peerSends() {
    const std::string message =
        in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<size_t>(0, kMaxPeerMessage));
    const bool ack = in_.ConsumeBool();
    quorvel::sendMessage(peer_, reinterpret_cast<const uint8_t*>(message.data()),
                         static_cast<int32_t>(message.size()), ack ? 300 : 0,
                         in_.ConsumeIntegralInRange(0, 3), in_.ConsumeBool() ? 1 : 0);
  }

  // How the stand-in's Java side behaves from now on.
  void configure() {
    switch (in_.ConsumeIntegralInRange(0, 6)) {
      case 0:
        j_.elementsFail = in_.ConsumeBool();
        break;
      case 1:
        j_.handlersThrow = in_.ConsumeBool();
        break;
      case 2:
        if (in_.ConsumeBool()) {
          j_.confText = in_.ConsumeRandomLengthString(64);
        } else {
          j_.confText.reset();
        }
        break;
      case 3:
        j_.hasHostClass = in_.ConsumeBool();
        break;
      case 4:
        j_.getEnvResult = in_.ConsumeBool() ? JNI_OK : JNI_EDETACHED;
        break;
      case 5: {
        static const char* const kMethods[] = {"ndkOnReceiveData", "ndkOnReceiveError",
                                               "setShortAndPlay", "ndkGetConfFileData"};
        const char* name = kMethods[in_.ConsumeIntegralInRange(0, 3)];
        if (in_.ConsumeBool()) {
          j_.missingMethods.insert(name);
        } else {
          j_.missingMethods.erase(name);
        }
        break;
      }
      default:
        deliverAnswer_ = static_cast<Answer>(
            in_.ConsumeIntegralInRange(0, static_cast<int>(Answer::kCount) - 1));
        playAnswer_ = static_cast<Answer>(
            in_.ConsumeIntegralInRange(0, static_cast<int>(Answer::kCount) - 1));
        break;
    }
  }

  // A native method called by the host's Java code from inside an up-call.
  void answer(Answer what, const std::vector<uint8_t>& data) {
    if (nesting_ >= kMaxNesting || what == Answer::kNone) return;
    ++nesting_;
    CallRefs f;
    switch (what) {
      case Answer::kSendBack: {
        jbyteArray reply = keep(f, j_.byteArray(std::string(data.begin(), data.end())));
        Java_com_quorvel_sdk_QVLibInterface_libSend(env(), nullptr, reply,
                                                    static_cast<jint>(data.size()), 0x2, 0, 0);
        break;
      }
      case Answer::kReset:
        Java_com_quorvel_sdk_QVLibInterface_libReset(env(), nullptr);
        break;
      case Answer::kSoundPlayed:
        Java_com_quorvel_sdk_QVLibInterface_libSoundPlayed(env(), nullptr);
        break;
      default: {
        jshortArray silence = keep(f, j_.shortArray(std::vector<int16_t>(kSilenceStep, 0)));
        Java_com_quorvel_sdk_QVRecord_setShort(env(), nullptr, silence, kSilenceStep);
        break;
      }
    }
    // The handler's own references are the handler's to drop; what the library left is checked
    // when the outermost call returns.
    for (jobject a : f.arguments) j_.liveRefs.erase(a);
    requireNoMisuse();
    --nesting_;
  }

  void step() {
    CallRefs f;
    JNIEnv* e = env();
    switch (in_.ConsumeIntegralInRange(0, 16)) {
      case 0:
        libSend();
        break;
      case 1:
        setShort();
        break;
      case 2:
        Java_com_quorvel_sdk_QVLibInterface_libSetMode(e, nullptr, anyInt(in_));
        break;
      case 3: {
        const jint minimum = anyInt(in_);
        Java_com_quorvel_sdk_QVLibInterface_libSetExpectedLength(e, nullptr, minimum, anyInt(in_));
        break;
      }
      case 4:
        Java_com_quorvel_sdk_QVLibInterface_libSetAskTimeout(e, nullptr, anyInt(in_));
        break;
      case 5:
        Java_com_quorvel_sdk_QVLibInterface_libSetAppId(e, nullptr, anyInt(in_));
        break;
      case 6:
        Java_com_quorvel_sdk_QVLibInterface_libReset(e, nullptr);
        break;
      case 7:
        Java_com_quorvel_sdk_QVLibInterface_libSoundPlayed(e, nullptr);
        break;
      case 8:
        Java_com_quorvel_sdk_QVLibInterface_libInit(e, nullptr, anyInt(in_));
        break;
      case 9:
        libCompress();
        break;
      case 10:
        libUncompress();
        break;
      case 11:
        peerPlays();
        break;
      case 12:
        configure();
        break;
      case 13:
        Java_com_quorvel_sdk_QVLibInterface_libSetFrequency(e, nullptr, anyInt(in_));
        Java_com_quorvel_sdk_QVDetect_detect(e, nullptr);
        break;
      case 14:
        peerSends();
        break;
      case 15:
        peerHears();
        break;
      default: {
        // The usual start of a session, so that sends and receptions happen early in an input.
        Java_com_quorvel_sdk_QVLibInterface_libInit(e, nullptr, 0);
        Java_com_quorvel_sdk_QVLibInterface_libSetMode(e, nullptr,
                                                       in_.ConsumeIntegralInRange(1, 3));
        break;
      }
    }
    endCall(f, nullptr);
  }

  FuzzedDataProvider& in_;
  FakeJvm j_;
  PeerHost peerHost_;
  quorvel::Engine peer_;
  Answer deliverAnswer_ = Answer::kNone;
  Answer playAnswer_ = Answer::kNone;
  int nesting_ = 0;
};

// The library's engine lives for the whole process; each input starts it afresh, as a newly
// loaded library would, so that an input's outcome does not depend on the inputs before it.
void freshEngine() {
  quorvel::bridge::DefaultEngine& d = quorvel::bridge::defaultEngine();
  d.engine.~Engine();
  new (&d.engine) quorvel::Engine(d.host);
  d.host.javaVm = nullptr;
  d.confText.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  freshEngine();
  FuzzedDataProvider in(data, size);
  Session(in).run();
  return 0;
}
