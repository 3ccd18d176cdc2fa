// The four up-calls over the Java Native Interface, and the method lookup they share.
#include "bridge/jni_host.h"

#include <algorithm>
#include <cstdlib>

#include "bridge/android_log.h"
#include "bridge/java_text.h"

JNIEnv* currentEnv = nullptr;

namespace quorvel::bridge {

namespace {

// A Java exception that escapes an up-call's method would make every later JNI call of the native
// method in progress invalid; it is printed (to the Java log) and cleared, and the engine goes on.
void endUpCall(JNIEnv* env) {
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
}

// A Java copy of a received message; null (with nothing pending) when memory runs out.
jbyteArray newMessageArray(JNIEnv* env, const uint8_t* data, int32_t length) {
  const jsize n = std::max(length, 0);
  jbyteArray array = env->NewByteArray(n);
  if (array == nullptr) {
    env->ExceptionClear();  // OutOfMemoryError: the message cannot reach Java
    return nullptr;
  }
  if (n > 0) env->SetByteArrayRegion(array, 0, n, reinterpret_cast<const jbyte*>(data));
  return array;
}

// One up-call's method of the host class, looked up on construction. The class reference and the
// record are released when the up-call is over.
class HostMethod {
 public:
  HostMethod(JavaVM* vm, const char* name, const char* signature)
      : func_(lookupJavaFunc(vm, kHostClass, name, signature, 1)) {}
  ~HostMethod() {
    if (func_ == nullptr) return;
    currentEnv->DeleteLocalRef(func_->classRef);
    free(func_);
  }
  HostMethod(const HostMethod&) = delete;
  HostMethod& operator=(const HostMethod&) = delete;

  bool found() const { return func_ != nullptr; }
  JNIEnv* env() const { return currentEnv; }
  jclass classRef() const { return func_->classRef; }
  jmethodID methodId() const { return func_->methodId; }

 private:
  JavaFunc* func_;
};

}  // namespace

JavaFunc* lookupJavaFunc(JavaVM* vm, const char* className, const char* methodName,
                         const char* signature, int32_t isStatic) {
  if (vm == nullptr) return nullptr;
  auto* func = static_cast<JavaFunc*>(calloc(1, sizeof(JavaFunc)));
  if (func == nullptr) return nullptr;
  void** envSlot = reinterpret_cast<void**>(&currentEnv);
  // GetEnv first: a thread unknown to the virtual machine gets no up-call (and is not attached).
  if (vm->GetEnv(envSlot, kJniVersion) != JNI_OK) {
    __android_log_print(kLogError, kLogTag, "Failed to get the environment using GetEnv()");
    free(func);
    return nullptr;
  }
  if (vm->AttachCurrentThread(envSlot, nullptr) < 0) {
    __android_log_print(kLogError, kLogTag,
                        "Failed to get the environment using AttachCurrentThread()");
    free(func);
    return nullptr;
  }
  JNIEnv* env = currentEnv;
  func->classRef = env->FindClass(className);
  if (func->classRef == nullptr) {
    env->ExceptionClear();  // NoClassDefFoundError
    __android_log_print(kLogError, kLogTag, "Failed to find class of %s", className);
    free(func);
    return nullptr;
  }
  func->methodId = isStatic == 1 ? env->GetStaticMethodID(func->classRef, methodName, signature)
                                 : env->GetMethodID(func->classRef, methodName, signature);
  if (func->methodId == nullptr) {
    env->ExceptionClear();  // NoSuchMethodError; a missing method is skipped without a log line
    env->DeleteLocalRef(func->classRef);
    free(func);
    return nullptr;
  }
  return func;
}

// The array and the string that an up-call makes are deleted right after the call instead of
// being left to the native method's local frame: one recorded block can produce several up-calls,
// and Android's local reference table is small.

void JniHost::deliverData(const uint8_t* data, int32_t length) {
  HostMethod m(javaVm, "ndkOnReceiveData", "([B)V");
  if (!m.found()) return;
  JNIEnv* env = m.env();
  jbyteArray array = newMessageArray(env, data, length);
  if (array == nullptr) return;
  env->CallStaticVoidMethod(m.classRef(), m.methodId(), array);
  endUpCall(env);
  env->DeleteLocalRef(array);
}

void JniHost::deliverMessage(const uint8_t* data, int32_t length, const MessageInfo& info) {
  // kind, opensConversation, mode, firstFrameId, lastFrameId, replyToId, fragmentCount,
  // conversation, openingFrameId, appId
  HostMethod m(javaVm, "ndkOnReceiveMessage", "([BIZIIIIIIII)V");
  if (!m.found()) {
    deliverData(data, length);
    return;
  }
  JNIEnv* env = m.env();
  jbyteArray array = newMessageArray(env, data, length);
  if (array == nullptr) return;
  env->CallStaticVoidMethod(m.classRef(), m.methodId(), array, static_cast<jint>(info.kind),
                            static_cast<jboolean>(info.opensConversation ? JNI_TRUE : JNI_FALSE),
                            static_cast<jint>(info.mode), static_cast<jint>(info.firstFrameId),
                            static_cast<jint>(info.lastFrameId), static_cast<jint>(info.replyToId),
                            static_cast<jint>(info.fragmentCount),
                            static_cast<jint>(info.conversation),
                            static_cast<jint>(info.openingFrameId), static_cast<jint>(info.appId));
  endUpCall(env);
  env->DeleteLocalRef(array);
}

void JniHost::reportError(int32_t code, const char* text) {
  HostMethod m(javaVm, "ndkOnReceiveError", "(ILjava/lang/String;)V");
  if (!m.found()) return;
  JNIEnv* env = m.env();
  jstring message = newJavaString(env, text);
  if (message == nullptr) return;
  env->CallStaticVoidMethod(m.classRef(), m.methodId(), static_cast<jint>(code), message);
  endUpCall(env);
  env->DeleteLocalRef(message);
}

void JniHost::reportConversationError(const ErrorInfo& info, const char* text) {
  // code, message, conversation, openingFrameId, mode, lastSentFrameId, lastHeardFrameId,
  // retries, appId
  HostMethod m(javaVm, "ndkOnReceiveErrorInfo", "(ILjava/lang/String;IIIIIII)V");
  if (!m.found()) {
    reportError(info.code, text);
    return;
  }
  JNIEnv* env = m.env();
  jstring message = newJavaString(env, text);
  if (message == nullptr) return;
  env->CallStaticVoidMethod(m.classRef(), m.methodId(), static_cast<jint>(info.code), message,
                            static_cast<jint>(info.conversation),
                            static_cast<jint>(info.openingFrameId), static_cast<jint>(info.mode),
                            static_cast<jint>(info.lastSentFrameId),
                            static_cast<jint>(info.lastHeardFrameId),
                            static_cast<jint>(info.retries), static_cast<jint>(info.appId));
  endUpCall(env);
  env->DeleteLocalRef(message);
}

void JniHost::playSound(const SoundBuffer& buffer, int32_t playValue, const SoundInfo&) {
  HostMethod m(javaVm, "setShortAndPlay", "([SI)V");
  if (!m.found()) return;
  JNIEnv* env = m.env();
  // A Java array holds at most 2^31 - 1 elements; no sound comes near that.
  const jsize n = static_cast<jsize>(std::min<uint32_t>(buffer.count, 0x7FFFFFFF));
  jshortArray array = env->NewShortArray(n);
  if (array == nullptr) {
    env->ExceptionClear();
    return;
  }
  if (n > 0) env->SetShortArrayRegion(array, 0, n, reinterpret_cast<const jshort*>(buffer.samples));
  env->CallStaticVoidMethod(m.classRef(), m.methodId(), array, static_cast<jint>(playValue));
  endUpCall(env);
  env->DeleteLocalRef(array);
}

std::string JniHost::readConfText() {
  HostMethod m(javaVm, "ndkGetConfFileData", "()Ljava/lang/String;");
  if (!m.found()) return {};
  JNIEnv* env = m.env();
  auto text = static_cast<jstring>(env->CallStaticObjectMethod(m.classRef(), m.methodId()));
  endUpCall(env);
  if (text == nullptr) return {};
  // The characters are copied out before they are released: the caller reads them afterwards.
  std::string copy;
  if (const char* chars = env->GetStringUTFChars(text, nullptr)) {
    copy = chars;
    env->ReleaseStringUTFChars(text, chars);
  } else {
    env->ExceptionClear();
  }
  env->DeleteLocalRef(text);
  return copy;
}

void JniHost::systemLog(int32_t priority, const char* text) {
  __android_log_print(priority, kLogTag, "%s", text);
}

}  // namespace quorvel::bridge
