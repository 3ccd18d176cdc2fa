// The engine's host over the Java Native Interface: each up-call is a call of a static method of
// com/quorvel/sdk/QVLibInterface, found by name at every call.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>

#include "quorvel/host.h"

// The JNIEnv of the thread that made the last method lookup; every lookup writes it and the
// up-call that made the lookup uses it at once (sound because entries into the engine are
// serialised). Exported as a data object under its link name.
extern "C" JNIEXPORT JNIEnv* currentEnv __asm__("_X13562");

namespace quorvel::bridge {

constexpr jint kJniVersion = 0x10004;  // JNI_VERSION_1_4
constexpr const char* kHostClass = "com/quorvel/sdk/QVLibInterface";

// A class reference and a method of it. Allocated with malloc by lookupJavaFunc; the caller
// deletes the class reference and frees the record.
struct JavaFunc {
  jclass classRef;
  jmethodID methodId;
};

// Finds className.methodName (static when isStatic is 1) through the JNIEnv of the calling thread
// and leaves that JNIEnv in currentEnv. Null when vm is null, when the thread has no JNIEnv, or
// when the class or the method is missing; every failure but a missing method is written to the
// system log, and a Java exception raised by a failed lookup is cleared.
JavaFunc* lookupJavaFunc(JavaVM* vm, const char* className, const char* methodName,
                         const char* signature, int32_t isStatic);

class JniHost final : public Host {
 public:
  // Recorded by JNI_OnLoad; until then every up-call is skipped.
  JavaVM* javaVm = nullptr;

  void deliverData(const uint8_t* data, int32_t length) override;
  void reportError(int32_t code, const char* text) override;
  // ndkOnReceiveMessage and ndkOnReceiveErrorInfo with the facts, when the host class has them;
  // a host class without them gets ndkOnReceiveData and ndkOnReceiveError.
  void deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info) override;
  void reportConversationError(const ErrorInfo& info, const char* text) override;
  // Java is handed the samples and the play value; the mode and the frame stay in the library.
  void playSound(const SoundBuffer& buffer, int32_t playValue, const SoundInfo& info) override;
  std::string readConfText() override;
  void systemLog(int32_t priority, const char* text) override;
  // debugLog keeps the Host's default and discards the engine's trace lines.
};

}  // namespace quorvel::bridge
