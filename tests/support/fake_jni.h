// A stand-in Java virtual machine for driving the native methods of libQuorvel.so without a JVM:
// a JavaVM and a JNIEnv whose functions are the handful the library uses, a host class
// QVLibInterface whose up-call methods record what they receive, and a record of every misuse of
// the interface (a call made while an exception is pending, a dead or mistyped reference, an
// element buffer released twice or never, a region outside its array).
//
// Element buffers and strings are exact-size heap copies, so a read or write past an array's
// elements lands outside an allocation and shows under AddressSanitizer whatever length the
// library believed the array had.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::test {

struct FakeObject {
  virtual ~FakeObject() = default;
};
struct FakeClass : FakeObject {};
struct FakeByteArray : FakeObject {
  std::vector<jbyte> v;
  // What GetArrayLength answers when set: an array larger than the caller can allocate.
  std::optional<jsize> claimedLength;
};
struct FakeShortArray : FakeObject {
  std::vector<jshort> v;
};
struct FakeString : FakeObject {
  std::u16string chars;
  std::string utf8;  // what GetStringUTFChars hands out
};

struct FakeJvm;
struct FakeEnv {
  JNIEnv_ env;
  FakeJvm* owner;
};
struct FakeVm {
  JavaVM_ vm;
  FakeJvm* owner;
};

struct Played {
  std::vector<int16_t> samples;
  int32_t playValue;
};

inline FakeJvm* jvmOf(JNIEnv* env) {
  return reinterpret_cast<FakeEnv*>(env)->owner;
}
inline FakeJvm* jvmOf(JavaVM* vm) {
  return reinterpret_cast<FakeVm*>(vm)->owner;
}

// The object behind a reference, or null when it is null or of another kind. For reading what the
// library returned; the interface functions use FakeJvm::use, which also checks liveness.
template <typename T>
T* as(jobject o) {
  return dynamic_cast<T*>(reinterpret_cast<FakeObject*>(o));
}

// One virtual machine with the host class QVLibInterface; it records the up-calls it receives and
// every misuse of the interface.
struct FakeJvm {
  // Configuration.
  jint getEnvResult = JNI_OK;
  jint attachResult = JNI_OK;
  bool hasHostClass = true;
  std::set<std::string> missingMethods;
  std::optional<std::string> confText;  // nullopt: ndkGetConfFileData returns null
  bool handlersThrow = false;
  bool elementsFail = false;  // Get<Type>ArrayElements and GetStringUTFChars run out of memory
  // Run inside the up-call, after it is recorded (the host's Java code may call native methods).
  std::function<void(const std::vector<uint8_t>&)> onDeliver;
  std::function<void(const Played&)> onPlay;

  // What happened.
  std::vector<std::vector<uint8_t>> delivered;
  std::vector<std::pair<int32_t, std::u16string>> errors;
  std::vector<Played> played;
  std::vector<std::string> misuse;
  int attachCalls = 0;
  bool exceptionPending = false;
  std::set<jobject> liveRefs;  // local references handed out and not deleted
  int heldElements = 0;        // element buffers and UTF chars not yet released

  FakeJvm();
  FakeJvm(const FakeJvm&) = delete;
  FakeJvm& operator=(const FakeJvm&) = delete;
  JNIEnv* env() { return &env_.env; }
  JavaVM* vm() { return &vm_.vm; }

  template <typename T>
  T* make() {
    auto object = std::make_unique<T>();
    T* raw = object.get();
    objects_.push_back(std::move(object));
    liveRefs.insert(reinterpret_cast<jobject>(raw));
    return raw;
  }
  jbyteArray byteArray(const std::string& bytes) {
    auto* a = make<FakeByteArray>();
    a->v.assign(bytes.begin(), bytes.end());
    return reinterpret_cast<jbyteArray>(a);
  }
  jshortArray shortArray(const std::vector<int16_t>& samples) {
    auto* a = make<FakeShortArray>();
    a->v.assign(samples.begin(), samples.end());
    return reinterpret_cast<jshortArray>(a);
  }

  void checkNoException(const char* function) {
    if (exceptionPending) misuse.push_back(std::string(function) + " with an exception pending");
  }
  void raise() { exceptionPending = true; }

  // The object behind a reference that function was given; null (and a misuse) when the
  // reference is null, already deleted or of another kind.
  template <typename T>
  T* use(jobject o, const char* function) {
    T* object = liveRefs.count(o) != 0 ? as<T>(o) : nullptr;
    if (object == nullptr) misuse.push_back(std::string(function) + " of a bad reference");
    return object;
  }

  // An exact-size copy of v, held until released; null when elementsFail (OutOfMemoryError).
  template <typename Element>
  Element* copyElements(const std::vector<Element>& v, const char* function) {
    checkNoException(function);
    if (elementsFail) {
      raise();
      return nullptr;
    }
    const size_t bytes = v.size() * sizeof(Element);
    void* e = malloc(bytes);
    if (e == nullptr && bytes == 0) e = malloc(1);
    if (e == nullptr) return nullptr;
    if (bytes > 0) memcpy(e, v.data(), bytes);
    held_[e] = bytes;
    ++heldElements;
    return static_cast<Element*>(e);
  }
  // JNI_ABORT drops the buffer, JNI_COMMIT writes it back and keeps it, 0 does both.
  template <typename Element>
  void releaseElements(std::vector<Element>& v, const void* e, jint mode, const char* function) {
    auto it = held_.find(e);
    if (it == held_.end()) {
      misuse.push_back(std::string(function) + " of a buffer not held");
      return;
    }
    if (mode != JNI_ABORT && it->second > 0) memcpy(v.data(), e, it->second);
    if (mode == JNI_COMMIT) return;
    free(const_cast<void*>(e));
    held_.erase(it);
    --heldElements;
  }

  template <typename Element>
  void setRegion(std::vector<Element>& v, jsize start, jsize n, const Element* buf,
                 const char* function) {
    if (start < 0 || n < 0 || int64_t{start} + n > static_cast<int64_t>(v.size())) {
      misuse.push_back(std::string(function) + " out of bounds");
      return;
    }
    if (n > 0) memcpy(v.data() + start, buf, static_cast<size_t>(n) * sizeof(Element));
  }

  std::string methodName(jmethodID id) const {
    for (auto& [name, tag] : methodTags_) {
      if (reinterpret_cast<jmethodID>(const_cast<int*>(&tag)) == id) return name;
    }
    return "?";
  }

  const std::map<std::string, std::string> signatures = {
      {"ndkOnReceiveData", "([B)V"},
      {"ndkOnReceiveError", "(ILjava/lang/String;)V"},
      {"setShortAndPlay", "([SI)V"},
      {"ndkGetConfFileData", "()Ljava/lang/String;"},
  };

 private:
  void installInvokeInterface();
  void installReferencesAndExceptions();
  void installArrays();
  void installStrings();
  void installCalls();

  std::map<std::string, int> methodTags_;  // the address of an entry is its jmethodID
  std::map<const void*, size_t> held_;     // element buffers handed out, with their sizes
  JNINativeInterface_ functions_{};
  JNIInvokeInterface_ invoke_{};
  FakeEnv env_{};
  FakeVm vm_{};
  std::vector<std::unique_ptr<FakeObject>> objects_;
};

inline FakeJvm::FakeJvm() {
  for (auto& [name, signature] : signatures) methodTags_[name] = 0;
  env_.owner = this;
  vm_.owner = this;
  env_.env.functions = &functions_;
  vm_.vm.functions = &invoke_;
  installInvokeInterface();
  installReferencesAndExceptions();
  installArrays();
  installStrings();
  installCalls();
}

inline void FakeJvm::installInvokeInterface() {
  invoke_.GetEnv = [](JavaVM* vm, void** penv, jint version) -> jint {
    FakeJvm* j = jvmOf(vm);
    if (version != 0x10004) j->misuse.push_back("GetEnv version " + std::to_string(version));
    if (j->getEnvResult != JNI_OK) return j->getEnvResult;
    *penv = j->env();
    return JNI_OK;
  };
  invoke_.AttachCurrentThread = [](JavaVM* vm, void** penv, void*) -> jint {
    FakeJvm* j = jvmOf(vm);
    ++j->attachCalls;
    if (j->attachResult < 0) return j->attachResult;
    *penv = j->env();
    return JNI_OK;
  };
}

inline void FakeJvm::installReferencesAndExceptions() {
  functions_.FindClass = [](JNIEnv* env, const char* name) -> jclass {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("FindClass");
    if (!j->hasHostClass || std::string(name) != "com/quorvel/sdk/QVLibInterface") {
      j->raise();
      return nullptr;
    }
    return reinterpret_cast<jclass>(j->make<FakeClass>());
  };
  functions_.GetStaticMethodID = [](JNIEnv* env, jclass c, const char* name,
                                    const char* sig) -> jmethodID {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("GetStaticMethodID");
    if (j->use<FakeClass>(c, "GetStaticMethodID") == nullptr) return nullptr;
    auto it = j->signatures.find(name);
    if (it == j->signatures.end() || it->second != sig || j->missingMethods.count(name) != 0) {
      j->raise();
      return nullptr;
    }
    return reinterpret_cast<jmethodID>(&j->methodTags_[name]);
  };
  functions_.DeleteLocalRef = [](JNIEnv* env, jobject o) {
    FakeJvm* j = jvmOf(env);
    if (j->liveRefs.erase(o) == 0) j->misuse.push_back("DeleteLocalRef of a dead reference");
  };
  functions_.ExceptionCheck = [](JNIEnv* env) -> jboolean {
    return jvmOf(env)->exceptionPending ? JNI_TRUE : JNI_FALSE;
  };
  functions_.ExceptionClear = [](JNIEnv* env) { jvmOf(env)->exceptionPending = false; };
  functions_.ExceptionDescribe = [](JNIEnv* env) { jvmOf(env)->exceptionPending = false; };
}

inline void FakeJvm::installArrays() {
  functions_.NewByteArray = [](JNIEnv* env, jsize n) -> jbyteArray {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("NewByteArray");
    if (n < 0) {
      j->misuse.push_back("NewByteArray of a negative length");
      return nullptr;
    }
    auto* a = j->make<FakeByteArray>();
    a->v.assign(static_cast<size_t>(n), 0);
    return reinterpret_cast<jbyteArray>(a);
  };
  functions_.NewShortArray = [](JNIEnv* env, jsize n) -> jshortArray {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("NewShortArray");
    if (n < 0) {
      j->misuse.push_back("NewShortArray of a negative length");
      return nullptr;
    }
    auto* a = j->make<FakeShortArray>();
    a->v.assign(static_cast<size_t>(n), 0);
    return reinterpret_cast<jshortArray>(a);
  };
  functions_.SetByteArrayRegion = [](JNIEnv* env, jbyteArray a, jsize start, jsize n,
                                     const jbyte* buf) {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("SetByteArrayRegion");
    if (auto* b = j->use<FakeByteArray>(a, "SetByteArrayRegion")) {
      j->setRegion(b->v, start, n, buf, "SetByteArrayRegion");
    }
  };
  functions_.SetShortArrayRegion = [](JNIEnv* env, jshortArray a, jsize start, jsize n,
                                      const jshort* buf) {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("SetShortArrayRegion");
    if (auto* s = j->use<FakeShortArray>(a, "SetShortArrayRegion")) {
      j->setRegion(s->v, start, n, buf, "SetShortArrayRegion");
    }
  };
  functions_.GetArrayLength = [](JNIEnv* env, jarray a) -> jsize {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("GetArrayLength");
    if (j->liveRefs.count(a) != 0) {
      if (auto* b = as<FakeByteArray>(a)) {
        return b->claimedLength.value_or(static_cast<jsize>(b->v.size()));
      }
      if (auto* s = as<FakeShortArray>(a)) return static_cast<jsize>(s->v.size());
    }
    j->misuse.push_back("GetArrayLength of a bad reference");
    return 0;
  };
  functions_.GetByteArrayElements = [](JNIEnv* env, jbyteArray a, jboolean* isCopy) -> jbyte* {
    FakeJvm* j = jvmOf(env);
    auto* b = j->use<FakeByteArray>(a, "GetByteArrayElements");
    if (b == nullptr) return nullptr;
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return j->copyElements(b->v, "GetByteArrayElements");
  };
  functions_.ReleaseByteArrayElements = [](JNIEnv* env, jbyteArray a, jbyte* e, jint mode) {
    FakeJvm* j = jvmOf(env);
    if (auto* b = j->use<FakeByteArray>(a, "ReleaseByteArrayElements")) {
      j->releaseElements(b->v, e, mode, "ReleaseByteArrayElements");
    }
  };
  functions_.GetShortArrayElements = [](JNIEnv* env, jshortArray a, jboolean* isCopy) -> jshort* {
    FakeJvm* j = jvmOf(env);
    auto* s = j->use<FakeShortArray>(a, "GetShortArrayElements");
    if (s == nullptr) return nullptr;
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return j->copyElements(s->v, "GetShortArrayElements");
  };
  functions_.ReleaseShortArrayElements = [](JNIEnv* env, jshortArray a, jshort* e, jint mode) {
    FakeJvm* j = jvmOf(env);
    if (auto* s = j->use<FakeShortArray>(a, "ReleaseShortArrayElements")) {
      j->releaseElements(s->v, e, mode, "ReleaseShortArrayElements");
    }
  };
}

inline void FakeJvm::installStrings() {
  functions_.NewString = [](JNIEnv* env, const jchar* chars, jsize n) -> jstring {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("NewString");
    if (n < 0) {
      j->misuse.push_back("NewString of a negative length");
      return nullptr;
    }
    auto* s = j->make<FakeString>();
    s->chars.assign(reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(n));
    return reinterpret_cast<jstring>(s);
  };
  functions_.NewStringUTF = [](JNIEnv* env, const char* utf) -> jstring {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("NewStringUTF");
    auto* s = j->make<FakeString>();
    for (const char* p = utf; *p != 0; ++p) s->chars.push_back(static_cast<unsigned char>(*p));
    return reinterpret_cast<jstring>(s);
  };
  functions_.GetStringUTFChars = [](JNIEnv* env, jstring s, jboolean* isCopy) -> const char* {
    FakeJvm* j = jvmOf(env);
    auto* text = j->use<FakeString>(s, "GetStringUTFChars");
    if (text == nullptr) return nullptr;
    // The terminating zero is part of the copy, so the copy ends right after it.
    std::vector<char> withZero(text->utf8.c_str(), text->utf8.c_str() + text->utf8.size() + 1);
    char* chars = j->copyElements(withZero, "GetStringUTFChars");
    if (chars != nullptr && isCopy != nullptr) *isCopy = JNI_TRUE;
    return chars;
  };
  functions_.ReleaseStringUTFChars = [](JNIEnv* env, jstring s, const char* chars) {
    FakeJvm* j = jvmOf(env);
    if (j->use<FakeString>(s, "ReleaseStringUTFChars") == nullptr) return;
    std::vector<char> discarded;
    j->releaseElements(discarded, chars, JNI_ABORT, "ReleaseStringUTFChars");
  };
}

inline void FakeJvm::installCalls() {
  functions_.CallStaticVoidMethodV = [](JNIEnv* env, jclass c, jmethodID id, va_list args) {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("CallStaticVoidMethodV");
    if (j->use<FakeClass>(c, "CallStaticVoidMethodV") == nullptr) return;
    const std::string name = j->methodName(id);
    if (name == "ndkOnReceiveData") {
      auto* a = j->use<FakeByteArray>(va_arg(args, jobject), "ndkOnReceiveData");
      if (a == nullptr) return;
      j->delivered.emplace_back(a->v.begin(), a->v.end());
      // A copy: the handler may deliver again and grow the list.
      const std::vector<uint8_t> data = j->delivered.back();
      if (j->onDeliver) j->onDeliver(data);
    } else if (name == "ndkOnReceiveError") {
      const jint code = va_arg(args, jint);
      auto* s = j->use<FakeString>(va_arg(args, jobject), "ndkOnReceiveError");
      if (s == nullptr) return;
      j->errors.emplace_back(code, s->chars);
    } else if (name == "setShortAndPlay") {
      auto* a = j->use<FakeShortArray>(va_arg(args, jobject), "setShortAndPlay");
      const jint playValue = va_arg(args, jint);
      if (a == nullptr) return;
      j->played.push_back({std::vector<int16_t>(a->v.begin(), a->v.end()), playValue});
      const Played sound = j->played.back();
      if (j->onPlay) j->onPlay(sound);
    } else {
      j->misuse.push_back("CallStaticVoidMethodV of " + name);
    }
    if (j->handlersThrow) j->raise();
  };
  functions_.CallStaticObjectMethodV = [](JNIEnv* env, jclass c, jmethodID id, va_list) -> jobject {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("CallStaticObjectMethodV");
    if (j->use<FakeClass>(c, "CallStaticObjectMethodV") == nullptr) return nullptr;
    if (j->methodName(id) != "ndkGetConfFileData") {
      j->misuse.push_back("CallStaticObjectMethodV of " + j->methodName(id));
      return nullptr;
    }
    if (j->handlersThrow) {
      j->raise();
      return nullptr;
    }
    if (!j->confText) return nullptr;
    auto* s = j->make<FakeString>();
    s->utf8 = *j->confText;
    return reinterpret_cast<jobject>(s);
  };
}

}  // namespace quorvel::test
