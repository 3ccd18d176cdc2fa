// The library's exported surface towards Java: the load hook, the method lookup, setFlagHz and the
// native methods of QVLibInterface, QVRecord and QVDetect. Each native method marshals its Java
// arguments, holds the engine's lock (re-entrant on the calling thread) for its whole run and
// forwards to the engine; none lets a C++ exception reach the virtual machine.
#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "bridge/boundary.h"
#include "bridge/default_engine.h"
#include "bridge/java_text.h"
#include "bridge/jni_host.h"
#include "bridge/link_names.h"

using quorvel::bridge::clampToArray;
using quorvel::bridge::DefaultEngine;
using quorvel::bridge::enterEngine;

namespace {

template <typename Element>
struct ArrayAccess;

template <>
struct ArrayAccess<jbyte> {
  using Array = jbyteArray;
  static jbyte* get(JNIEnv* env, Array a) { return env->GetByteArrayElements(a, nullptr); }
  static void release(JNIEnv* env, Array a, jbyte* e) { env->ReleaseByteArrayElements(a, e, 0); }
};

template <>
struct ArrayAccess<jshort> {
  using Array = jshortArray;
  static jshort* get(JNIEnv* env, Array a) { return env->GetShortArrayElements(a, nullptr); }
  static void release(JNIEnv* env, Array a, jshort* e) { env->ReleaseShortArrayElements(a, e, 0); }
};

// The elements of a Java array, held for one native method and released (mode 0) when it ends.
// A null array, or one whose elements cannot be had, has no elements and length 0; the latter is
// also lost(), so that a native method does not take it for an empty array.
template <typename Element>
class ArrayElements {
  using Access = ArrayAccess<Element>;

 public:
  ArrayElements(JNIEnv* env, typename Access::Array array) : env_(env), array_(array) {
    if (array_ == nullptr) return;
    elements_ = Access::get(env_, array_);
    if (elements_ == nullptr) {
      env_->ExceptionClear();  // OutOfMemoryError
      return;
    }
    length_ = env_->GetArrayLength(array_);
  }
  ~ArrayElements() {
    if (elements_ != nullptr) Access::release(env_, array_, elements_);
  }
  ArrayElements(const ArrayElements&) = delete;
  ArrayElements& operator=(const ArrayElements&) = delete;

  const Element* data() const { return elements_; }
  int32_t length() const { return length_; }
  bool lost() const { return array_ != nullptr && elements_ == nullptr; }

 private:
  JNIEnv* env_;
  typename Access::Array array_;
  Element* elements_ = nullptr;
  int32_t length_ = 0;
};

// A result of the text codec, which the caller frees.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
template <typename T>
using MallocBuffer = std::unique_ptr<T, FreeDeleter>;

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  // Native methods are bound by their exported names; nothing is registered here.
  return enterEngine(jint{JNI_ERR}, [&](DefaultEngine& d) {
    d.host.javaVm = vm;
    return quorvel::bridge::kJniVersion;
  });
}

JNIEXPORT quorvel::bridge::JavaFunc* getJavaFunc(const char* className, const char* methodName,
                                                 const char* signature, int32_t isStatic) {
  return enterEngine(static_cast<quorvel::bridge::JavaFunc*>(nullptr), [&](DefaultEngine& d) {
    return quorvel::bridge::lookupJavaFunc(d.host.javaVm, className, methodName, signature,
                                           isStatic);
  });
}

JNIEXPORT double setFlagHz(int32_t hz) {
  return quorvel::bridge::flagHz(hz);
}

// --- QVRecord, QVDetect ----------------------------------------------------------------------

JNIEXPORT void JNICALL Java_com_quorvel_sdk_QVRecord_setShort(JNIEnv* env, jclass,
                                                              jshortArray samples, jint count) {
  enterEngine([&](DefaultEngine&) {
    ArrayElements<jshort> block(env, samples);
    exportedFeedSamples(block.data(), clampToArray(count, block.length()));
  });
}

JNIEXPORT void JNICALL Java_com_quorvel_sdk_QVDetect_detect(JNIEnv*, jclass) {
  detectHook();
}

// --- QVLibInterface --------------------------------------------------------------------------

JNIEXPORT void JNICALL Java_com_quorvel_sdk_QVLibInterface_libSend(JNIEnv* env, jclass,
                                                                   jbyteArray data, jint length,
                                                                   jint flags, jint retryInterval,
                                                                   jint count) {
  enterEngine([&](DefaultEngine& d) {
    {
      ArrayElements<jbyte> message(env, data);
      const quorvel::bridge::SendArguments a =
          quorvel::bridge::decodeSendFlags(flags, retryInterval, count);
      if (message.lost()) {
        // Sending what could be read (nothing) would put an empty message on the air.
        quorvel::debugLogf(d.engine, 1, "libSend: the message's bytes could not be read");
      } else {
        exportedSendMessage(reinterpret_cast<const uint8_t*>(message.data()),
                            clampToArray(length, message.length()), a.interval, a.count, a.close);
      }
    }
    if (data != nullptr) env->DeleteLocalRef(data);
  });
}

JNIEXPORT void JNICALL Java_com_quorvel_sdk_QVLibInterface_libReset(JNIEnv*, jclass) {
  exportedResetConversation();
}

JNIEXPORT void JNICALL Java_com_quorvel_sdk_QVLibInterface_libSetAskTimeout(JNIEnv*, jclass,
                                                                            jint ms) {
  exportedSetAskTimeout(ms);
}

JNIEXPORT void JNICALL Java_com_quorvel_sdk_QVLibInterface_libInit(JNIEnv*, jclass, jint value) {
  exportedInitEngine(value);
}

// Kept for the hosts that call it; the engine runs at 44100 samples per second only.
JNIEXPORT void JNICALL Java_com_quorvel_sdk_QVLibInterface_libSetFrequency(JNIEnv*, jclass, jint) {}

JNIEXPORT void JNICALL Java_com_quorvel_sdk_QVLibInterface_libSetMode(JNIEnv*, jclass, jint flags) {
  exportedSetMode(flags);
}

JNIEXPORT jint JNICALL Java_com_quorvel_sdk_QVLibInterface_libSetExpectedLength(JNIEnv*, jclass,
                                                                                jint minimum,
                                                                                jint maximum) {
  return exportedSetExpectedLength(minimum, maximum);
}

JNIEXPORT void JNICALL Java_com_quorvel_sdk_QVLibInterface_libSetAppId(JNIEnv*, jclass, jint id) {
  exportedSetAppId(id);
}

JNIEXPORT void JNICALL Java_com_quorvel_sdk_QVLibInterface_libSoundPlayed(JNIEnv*, jclass) {
  enterEngine([](DefaultEngine&) {
    soundPlayedHook();
    exportedOnSoundPlayed();
  });
}

JNIEXPORT jbyteArray JNICALL Java_com_quorvel_sdk_QVLibInterface_libCompress(JNIEnv* env, jclass,
                                                                             jstring text) {
  return enterEngine(jbyteArray{nullptr}, [&](DefaultEngine&) {
    // A null string compacts like the empty text; a string whose characters cannot be had gives
    // null, as does a compact form that cannot be made (no memory): never an empty array that
    // Java would take for the compact form of the empty text.
    const char* chars = text != nullptr ? env->GetStringUTFChars(text, nullptr) : nullptr;
    if (text != nullptr && chars == nullptr) {
      env->ExceptionClear();  // OutOfMemoryError
      return jbyteArray{nullptr};
    }
    int32_t n = 0;
    const MallocBuffer<uint8_t> compact(exportedCompressText(chars != nullptr ? chars : "", &n));
    if (chars != nullptr) env->ReleaseStringUTFChars(text, chars);
    if (compact == nullptr) return jbyteArray{nullptr};
    jbyteArray array = env->NewByteArray(n);
    if (array == nullptr) {
      env->ExceptionClear();
    } else if (n > 0) {
      env->SetByteArrayRegion(array, 0, n, reinterpret_cast<const jbyte*>(compact.get()));
    }
    return array;
  });
}

JNIEXPORT jstring JNICALL Java_com_quorvel_sdk_QVLibInterface_libUncompress(JNIEnv* env, jclass,
                                                                            jbyteArray data,
                                                                            jint length) {
  return enterEngine(jstring{nullptr}, [&](DefaultEngine&) {
    // Null, not the empty string, when the compact form cannot be read or no text can be made
    // (no memory).
    ArrayElements<jbyte> compact(env, data);
    if (compact.lost()) return jstring{nullptr};
    int32_t n = clampToArray(length, compact.length());
    const MallocBuffer<char> text(
        exportedUncompressText(reinterpret_cast<const uint8_t*>(compact.data()), &n));
    if (text == nullptr) return jstring{nullptr};
    return quorvel::bridge::newJavaString(env, text.get());
  });
}

}  // extern "C"
