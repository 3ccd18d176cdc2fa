// The JNI bridge of libQuorvel.so against a stand-in virtual machine: the up-call wrappers, their
// failure logs, the bounds of the native methods' arguments and the release of every reference and
// element buffer. Each test loads its own copy of the library, so that it starts from a freshly
// loaded engine; element buffers and strings are exact-size heap copies, so that a read past them
// shows under AddressSanitizer.
#include <gtest/gtest.h>

#ifdef QUORVEL_LIBRARY_PATH

#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// --- the stand-in virtual machine -----------------------------------------------------------

struct FakeObject {
  virtual ~FakeObject() = default;
};
struct FakeClass : FakeObject {};
struct FakeByteArray : FakeObject {
  std::vector<jbyte> v;
  // What GetArrayLength answers when set: an array larger than the test can allocate.
  std::optional<jsize> claimedLength;
};
struct FakeShortArray : FakeObject {
  std::vector<jshort> v;
};
struct FakeString : FakeObject {
  std::u16string chars;
  std::string utf8;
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

// One virtual machine with the host class QVLibInterface; it records the up-calls it receives and
// every misuse of the interface (a call made while an exception is pending, a reference or an
// element buffer never released).
struct FakeJvm {
  // Configuration of a test.
  jint getEnvResult = JNI_OK;
  jint attachResult = JNI_OK;
  bool hasHostClass = true;
  std::set<std::string> missingMethods;
  std::optional<std::string> confText;  // nullopt: ndkGetConfFileData returns null
  bool handlersThrow = false;
  bool elementsFail = false;  // Get<Type>ArrayElements and GetStringUTFChars run out of memory
  std::function<void(const std::vector<uint8_t>&)> onDeliver;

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
  void checkNoException(const char* function) {
    if (exceptionPending) misuse.push_back(std::string(function) + " with an exception pending");
  }
  void raise() { exceptionPending = true; }

  std::map<std::string, std::string> signatures = {
      {"ndkOnReceiveData", "([B)V"},
      {"ndkOnReceiveError", "(ILjava/lang/String;)V"},
      {"setShortAndPlay", "([SI)V"},
      {"ndkGetConfFileData", "()Ljava/lang/String;"},
  };
  std::map<std::string, int> methodTags;  // the address of an entry is its jmethodID

 private:
  JNINativeInterface_ functions_{};
  JNIInvokeInterface_ invoke_{};
  FakeEnv env_{};
  FakeVm vm_{};
  std::vector<std::unique_ptr<FakeObject>> objects_;
};

FakeJvm* jvmOf(JNIEnv* env) { return reinterpret_cast<FakeEnv*>(env)->owner; }
FakeJvm* jvmOf(JavaVM* vm) { return reinterpret_cast<FakeVm*>(vm)->owner; }
template <typename T>
T* as(jobject o) {
  return dynamic_cast<T*>(reinterpret_cast<FakeObject*>(o));
}

std::string methodName(FakeJvm* j, jmethodID id) {
  for (auto& [name, tag] : j->methodTags) {
    if (reinterpret_cast<jmethodID>(&tag) == id) return name;
  }
  return "?";
}

template <typename Element>
Element* copyElements(JNIEnv* env, const std::vector<Element>& v) {
  FakeJvm* j = jvmOf(env);
  j->checkNoException("Get<Type>ArrayElements");
  if (j->elementsFail) {
    j->raise();
    return nullptr;
  }
  auto* e = static_cast<Element*>(malloc(v.empty() ? 1 : v.size() * sizeof(Element)));
  if (e == nullptr) return nullptr;
  ++j->heldElements;
  if (!v.empty()) memcpy(e, v.data(), v.size() * sizeof(Element));
  return e;
}

template <typename Element>
void releaseElements(JNIEnv* env, std::vector<Element>& v, Element* e, jint mode) {
  FakeJvm* j = jvmOf(env);
  --j->heldElements;
  if (mode != JNI_ABORT && !v.empty()) memcpy(v.data(), e, v.size() * sizeof(Element));
  free(e);
}

FakeJvm::FakeJvm() {
  for (auto& [name, signature] : signatures) methodTags[name] = 0;
  env_.owner = this;
  vm_.owner = this;
  env_.env.functions = &functions_;
  vm_.vm.functions = &invoke_;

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

  functions_.FindClass = [](JNIEnv* env, const char* name) -> jclass {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("FindClass");
    if (!j->hasHostClass || std::string(name) != "com/quorvel/sdk/QVLibInterface") {
      j->raise();
      return nullptr;
    }
    return reinterpret_cast<jclass>(j->make<FakeClass>());
  };
  functions_.GetStaticMethodID = [](JNIEnv* env, jclass, const char* name,
                                    const char* sig) -> jmethodID {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("GetStaticMethodID");
    auto it = j->signatures.find(name);
    if (it == j->signatures.end() || it->second != sig || j->missingMethods.count(name) != 0) {
      j->raise();
      return nullptr;
    }
    return reinterpret_cast<jmethodID>(&j->methodTags[name]);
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

  functions_.NewByteArray = [](JNIEnv* env, jsize n) -> jbyteArray {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("NewByteArray");
    auto* a = j->make<FakeByteArray>();
    a->v.assign(static_cast<size_t>(n), 0);
    return reinterpret_cast<jbyteArray>(a);
  };
  functions_.NewShortArray = [](JNIEnv* env, jsize n) -> jshortArray {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("NewShortArray");
    auto* a = j->make<FakeShortArray>();
    a->v.assign(static_cast<size_t>(n), 0);
    return reinterpret_cast<jshortArray>(a);
  };
  functions_.SetByteArrayRegion = [](JNIEnv* env, jbyteArray a, jsize start, jsize n,
                                     const jbyte* buf) {
    FakeJvm* j = jvmOf(env);
    auto& v = as<FakeByteArray>(a)->v;
    if (start < 0 || n < 0 || static_cast<size_t>(start + n) > v.size()) {
      j->misuse.push_back("SetByteArrayRegion out of bounds");
      return;
    }
    memcpy(v.data() + start, buf, static_cast<size_t>(n));
  };
  functions_.SetShortArrayRegion = [](JNIEnv* env, jshortArray a, jsize start, jsize n,
                                      const jshort* buf) {
    FakeJvm* j = jvmOf(env);
    auto& v = as<FakeShortArray>(a)->v;
    if (start < 0 || n < 0 || static_cast<size_t>(start + n) > v.size()) {
      j->misuse.push_back("SetShortArrayRegion out of bounds");
      return;
    }
    memcpy(v.data() + start, buf, static_cast<size_t>(n) * sizeof(jshort));
  };
  functions_.GetArrayLength = [](JNIEnv* env, jarray a) -> jsize {
    jvmOf(env)->checkNoException("GetArrayLength");
    if (auto* b = as<FakeByteArray>(a)) {
      return b->claimedLength.value_or(static_cast<jsize>(b->v.size()));
    }
    return static_cast<jsize>(as<FakeShortArray>(a)->v.size());
  };
  functions_.GetByteArrayElements = [](JNIEnv* env, jbyteArray a, jboolean* isCopy) -> jbyte* {
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return copyElements<jbyte>(env, as<FakeByteArray>(a)->v);
  };
  functions_.ReleaseByteArrayElements = [](JNIEnv* env, jbyteArray a, jbyte* e, jint mode) {
    releaseElements(env, as<FakeByteArray>(a)->v, e, mode);
  };
  functions_.GetShortArrayElements = [](JNIEnv* env, jshortArray a, jboolean* isCopy) -> jshort* {
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return copyElements<jshort>(env, as<FakeShortArray>(a)->v);
  };
  functions_.ReleaseShortArrayElements = [](JNIEnv* env, jshortArray a, jshort* e, jint mode) {
    releaseElements(env, as<FakeShortArray>(a)->v, e, mode);
  };

  functions_.NewString = [](JNIEnv* env, const jchar* chars, jsize n) -> jstring {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("NewString");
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
    j->checkNoException("GetStringUTFChars");
    if (j->elementsFail) {
      j->raise();
      return nullptr;
    }
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    ++j->heldElements;
    const std::string& utf8 = as<FakeString>(s)->utf8;
    char* copy = static_cast<char*>(malloc(utf8.size() + 1));
    memcpy(copy, utf8.c_str(), utf8.size() + 1);
    return copy;
  };
  functions_.ReleaseStringUTFChars = [](JNIEnv* env, jstring, const char* chars) {
    --jvmOf(env)->heldElements;
    free(const_cast<char*>(chars));
  };

  functions_.CallStaticVoidMethodV = [](JNIEnv* env, jclass, jmethodID id, va_list args) {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("CallStaticVoidMethodV");
    const std::string name = methodName(j, id);
    if (name == "ndkOnReceiveData") {
      auto* a = as<FakeByteArray>(va_arg(args, jobject));
      j->delivered.emplace_back(a->v.begin(), a->v.end());
      if (j->onDeliver) j->onDeliver(j->delivered.back());
    } else if (name == "ndkOnReceiveError") {
      const jint code = va_arg(args, jint);
      auto* s = as<FakeString>(va_arg(args, jobject));
      j->errors.emplace_back(code, s->chars);
    } else if (name == "setShortAndPlay") {
      auto* a = as<FakeShortArray>(va_arg(args, jobject));
      const jint playValue = va_arg(args, jint);
      j->played.push_back({std::vector<int16_t>(a->v.begin(), a->v.end()), playValue});
    } else {
      j->misuse.push_back("CallStaticVoidMethodV of " + name);
    }
    if (j->handlersThrow) j->raise();
  };
  functions_.CallStaticObjectMethodV = [](JNIEnv* env, jclass, jmethodID id, va_list) -> jobject {
    FakeJvm* j = jvmOf(env);
    j->checkNoException("CallStaticObjectMethodV");
    if (methodName(j, id) != "ndkGetConfFileData") {
      j->misuse.push_back("CallStaticObjectMethodV of " + methodName(j, id));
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

// --- one copy of the library ----------------------------------------------------------------

// Every copy is a file of its own, so that dlopen gives it its own default engine. Copies are never
// unloaded: a copy's engine lives as long as the process, as it does in an application.
class Library {
 public:
  Library() {
    static int copies = 0;
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
        ("libQuorvel-" + std::to_string(getpid()) + "-" + std::to_string(++copies) + ".so");
    std::filesystem::copy_file(QUORVEL_LIBRARY_PATH, path,
                               std::filesystem::copy_options::overwrite_existing);
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::filesystem::remove(path);
    if (handle_ == nullptr) ADD_FAILURE() << dlerror();
  }
  template <typename Function>
  Function* get(const char* name) {
    void* symbol = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
    if (symbol == nullptr) ADD_FAILURE() << "missing " << name;
    return reinterpret_cast<Function*>(symbol);
  }

 private:
  void* handle_ = nullptr;
};

struct SoundBuffer {  // the layout the library's playSound takes
  uint32_t count;
  int16_t* samples;
};

// The entry points a test uses, resolved in one copy of the library.
struct Bridge {
  Library library;
  jint (*onLoad)(JavaVM*, void*) = library.get<jint(JavaVM*, void*)>("JNI_OnLoad");
  void* (*getJavaFunc)(const char*, const char*, const char*, int32_t) =
      library.get<void*(const char*, const char*, const char*, int32_t)>("getJavaFunc");
  void (*deliverData)(const uint8_t*, int32_t) =
      library.get<void(const uint8_t*, int32_t)>("_Xz5467a3");
  void (*reportError)(int32_t, const char*, ...) =
      library.get<void(int32_t, const char*, ...)>("_Xz123b43");
  void (*playSound)(const SoundBuffer*, int32_t) =
      library.get<void(const SoundBuffer*, int32_t)>("_X138d6");
  const char* (*readConfText)() = library.get<const char*()>("_X13a5c");
  void (*setMode)(int32_t) = library.get<void(int32_t)>("_X13a83");
  void (*setShort)(JNIEnv*, jclass, jshortArray, jint) =
      library.get<void(JNIEnv*, jclass, jshortArray, jint)>("Java_com_quorvel_sdk_QVRecord_setShort");
  void (*libSend)(JNIEnv*, jclass, jbyteArray, jint, jint, jint, jint) =
      library.get<void(JNIEnv*, jclass, jbyteArray, jint, jint, jint, jint)>(
          "Java_com_quorvel_sdk_QVLibInterface_libSend");
  void (*libInit)(JNIEnv*, jclass, jint) =
      library.get<void(JNIEnv*, jclass, jint)>("Java_com_quorvel_sdk_QVLibInterface_libInit");
  void (*libSetAppId)(JNIEnv*, jclass, jint) =
      library.get<void(JNIEnv*, jclass, jint)>("Java_com_quorvel_sdk_QVLibInterface_libSetAppId");
  jbyteArray (*libCompress)(JNIEnv*, jclass, jstring) =
      library.get<jbyteArray(JNIEnv*, jclass, jstring)>(
          "Java_com_quorvel_sdk_QVLibInterface_libCompress");
  jstring (*libUncompress)(JNIEnv*, jclass, jbyteArray, jint) =
      library.get<jstring(JNIEnv*, jclass, jbyteArray, jint)>(
          "Java_com_quorvel_sdk_QVLibInterface_libUncompress");
};

// Captures what the process writes to stderr (the desktop stand-in of the Android log) between
// construction and text().
class StderrCapture {
 public:
  StderrCapture() : file_(tmpfile()) {
    fflush(stderr);
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::string out;
    rewind(file_);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_ = -1;
};

jbyteArray byteArray(FakeJvm& j, const std::string& bytes) {
  auto* a = j.make<FakeByteArray>();
  a->v.assign(bytes.begin(), bytes.end());
  return reinterpret_cast<jbyteArray>(a);
}

jshortArray shortArray(FakeJvm& j, const std::vector<int16_t>& samples) {
  auto* a = j.make<FakeShortArray>();
  a->v.assign(samples.begin(), samples.end());
  return reinterpret_cast<jshortArray>(a);
}

// Every element buffer released, no exception left pending, no interface function misused.
void expectNoMisuse(const FakeJvm& j) {
  EXPECT_EQ(j.heldElements, 0);
  EXPECT_FALSE(j.exceptionPending);
  EXPECT_TRUE(j.misuse.empty()) << j.misuse.front();
}

// ... and every local reference the library made deleted again.
void expectCleanInterface(const FakeJvm& j) {
  EXPECT_TRUE(j.liveRefs.empty());
  expectNoMisuse(j);
}

// --- the up-calls -------------------------------------------------------------------------------

TEST(UpCalls, BeforeLoadTheyAreSkippedWithoutALogLine) {
  Bridge b;
  FakeJvm j;
  StderrCapture log;
  const uint8_t data[] = {1, 2, 3};
  b.deliverData(data, 3);
  b.reportError(2, "Ask Timeout");
  EXPECT_STREQ(b.readConfText(), "");
  EXPECT_EQ(b.getJavaFunc("com/quorvel/sdk/QVLibInterface", "ndkOnReceiveData", "([B)V", 1),
            nullptr);
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(j.delivered.empty());
  EXPECT_TRUE(j.errors.empty());
}

TEST(UpCalls, MarshalTheirArgumentsAndReleaseEveryReference) {
  Bridge b;
  FakeJvm j;
  EXPECT_EQ(b.onLoad(j.vm(), nullptr), 0x10004);

  const uint8_t data[] = {0x00, 0x7F, 0x80, 0xFF};
  b.deliverData(data, 4);
  b.deliverData(nullptr, 0);
  b.reportError(2, "Ask Timeout");
  b.reportError(1, "Exceeded retries (%d)", 3);
  int16_t samples[] = {-32768, 0, 32767};
  const SoundBuffer sound{3, samples};
  const SoundBuffer silence{0, nullptr};
  b.playSound(&sound, 60);
  b.playSound(&silence, 75);  // an empty sound still reaches the host, as an empty array

  ASSERT_EQ(j.delivered.size(), 2u);
  EXPECT_EQ(j.delivered[0], (std::vector<uint8_t>{0x00, 0x7F, 0x80, 0xFF}));
  EXPECT_TRUE(j.delivered[1].empty());
  ASSERT_EQ(j.errors.size(), 2u);
  EXPECT_EQ(j.errors[0], std::make_pair(int32_t{2}, std::u16string(u"Ask Timeout")));
  EXPECT_EQ(j.errors[1], std::make_pair(int32_t{1}, std::u16string(u"Exceeded retries (3)")));
  ASSERT_EQ(j.played.size(), 2u);
  EXPECT_EQ(j.played[0].samples, (std::vector<int16_t>{-32768, 0, 32767}));
  EXPECT_EQ(j.played[0].playValue, 60);
  EXPECT_TRUE(j.played[1].samples.empty());
  EXPECT_EQ(j.played[1].playValue, 75);
  expectCleanInterface(j);
}

TEST(UpCalls, ReportErrorCutsItsTextAt16383Characters) {
  Bridge b;
  FakeJvm j;
  b.onLoad(j.vm(), nullptr);
  const std::string longText(20000, 'x');
  b.reportError(1, "%s", longText.c_str());
  ASSERT_EQ(j.errors.size(), 1u);
  EXPECT_EQ(j.errors[0].second, std::u16string(16383, u'x'));
}

TEST(UpCalls, ConfigurationTextIsCopiedOutBeforeItsCharactersAreReleased) {
  Bridge b;
  FakeJvm j;
  b.onLoad(j.vm(), nullptr);
  j.confText = "75 and the rest";
  // The stand-in frees the characters on release: reading them afterwards would show under ASan.
  EXPECT_STREQ(b.readConfText(), "75 and the rest");
  j.confText.reset();  // the method returns null
  EXPECT_STREQ(b.readConfText(), "");
  j.confText = "80";
  j.missingMethods = {"ndkGetConfFileData"};
  EXPECT_STREQ(b.readConfText(), "");
  expectCleanInterface(j);
}

struct LookupFailure {
  const char* what;
  jint getEnvResult;
  jint attachResult;
  bool hasHostClass;
  const char* missingMethod;
  const char* log;
  int attachCalls;
};

TEST(UpCalls, FailedLookupsAreLoggedAndSkipped) {
  const LookupFailure cases[] = {
      {"thread unknown to the VM", JNI_EDETACHED, JNI_OK, true, "",
       "E/NDKMain: Failed to get the environment using GetEnv()\n", 0},
      {"attach refused", JNI_OK, JNI_ERR, true, "",
       "E/NDKMain: Failed to get the environment using AttachCurrentThread()\n", 1},
      {"host class missing", JNI_OK, JNI_OK, false, "",
       "E/NDKMain: Failed to find class of com/quorvel/sdk/QVLibInterface\n", 1},
      {"method missing", JNI_OK, JNI_OK, true, "ndkOnReceiveData", "", 1},
  };
  Bridge b;
  for (const LookupFailure& c : cases) {
    SCOPED_TRACE(c.what);
    FakeJvm j;
    b.onLoad(j.vm(), nullptr);
    j.getEnvResult = c.getEnvResult;
    j.attachResult = c.attachResult;
    j.hasHostClass = c.hasHostClass;
    if (*c.missingMethod != 0) j.missingMethods = {c.missingMethod};
    StderrCapture log;
    const uint8_t data[] = {42};
    b.deliverData(data, 1);
    EXPECT_EQ(log.text(), c.log);
    EXPECT_TRUE(j.delivered.empty());
    EXPECT_EQ(j.attachCalls, c.attachCalls);
    // The exception that FindClass or GetStaticMethodID left is cleared.
    expectCleanInterface(j);
  }
}

TEST(UpCalls, AnExceptionThrownByTheHostIsCleared) {
  Bridge b;
  FakeJvm j;
  b.onLoad(j.vm(), nullptr);
  j.handlersThrow = true;
  const uint8_t data[] = {1};
  b.deliverData(data, 1);
  b.reportError(3, "Invalid appId");
  j.confText = "70";
  EXPECT_STREQ(b.readConfText(), "");
  EXPECT_EQ(j.delivered.size(), 1u);
  EXPECT_EQ(j.errors.size(), 1u);
  expectCleanInterface(j);
}

// --- the native methods ---------------------------------------------------------------------

TEST(NativeMethods, CountsAndLengthsAreCutToTheirArray) {
  Bridge b;
  FakeJvm j;
  b.onLoad(j.vm(), nullptr);
  b.libInit(j.env(), nullptr, 0);
  b.setMode(2);

  // Exact-size element copies: a read past them fails under ASan.
  jshortArray block = shortArray(j, std::vector<int16_t>(100, 0));
  b.setShort(j.env(), nullptr, block, 1000000);
  b.setShort(j.env(), nullptr, block, -5);
  b.setShort(j.env(), nullptr, nullptr, 10);

  jbyteArray message = byteArray(j, "hello");
  b.libSend(j.env(), nullptr, message, 4096, 0, 0, 0);
  ASSERT_EQ(j.played.size(), 1u);
  EXPECT_FALSE(j.played[0].samples.empty());
  // libSend deletes its data argument's reference.
  EXPECT_EQ(j.liveRefs.count(reinterpret_cast<jobject>(message)), 0u);
  b.libSend(j.env(), nullptr, byteArray(j, "hello"), -1, 0, 0, 0);  // refused: nothing is sent
  EXPECT_EQ(j.played.size(), 1u);

  jbyteArray compact = byteArray(j, "abc");
  auto text = [&](jbyteArray data, jint length) {
    auto* s = as<FakeString>(b.libUncompress(j.env(), nullptr, data, length));
    return s != nullptr ? s->chars : u"<null>";
  };
  EXPECT_EQ(text(compact, 3), u"abc");
  EXPECT_EQ(text(compact, 1 << 30), u"abc");
  EXPECT_EQ(text(compact, 2), u"ab");
  EXPECT_EQ(text(compact, -3), u"");
  EXPECT_EQ(text(nullptr, 10), u"");

  // The test's own arrays and the strings returned to it are still referenced.
  expectNoMisuse(j);
}

TEST(NativeMethods, RestoredTextOfAnyBytesBecomesAValidString) {
  Bridge b;
  FakeJvm j;
  b.onLoad(j.vm(), nullptr);
  struct Case {
    std::string bytes;
    std::u16string chars;
  };
  const Case cases[] = {
      {"plain", u"plain"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},               // standard UTF-8, four bytes
      {"\xED\xA0\xBD\xED\xB8\x80", u"\U0001F600"},       // modified UTF-8: the surrogate pair
      {"\xC0\x80", std::u16string(1, u'\0')},            // modified UTF-8's U+0000
      {"\xC3", u"\uFFFD"},                               // cut short at the end
      {"\xE2\x82", u"\uFFFD\uFFFD"},
      {"a\x80z", u"a\uFFFDz"},                           // stray continuation byte
      {"\xC1\xBF", u"\uFFFD\uFFFD"},                     // overlong
      {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    jbyteArray data = byteArray(j, c.bytes);
    auto* s = as<FakeString>(b.libUncompress(j.env(), nullptr, data,
                                             static_cast<jint>(c.bytes.size())));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->chars, c.chars) << c.bytes;
  }
}

// An argument whose contents cannot be had, or a codec that gives no result, is never taken for
// an empty one: libSend sends nothing (rather than an empty message) and the codec's methods
// return null (rather than the compact form of "" or the empty text).
TEST(NativeMethods, ArgumentsOrResultsLostToMemoryAreNeverTakenForEmptyOnes) {
  Bridge b;
  FakeJvm j;
  b.onLoad(j.vm(), nullptr);
  b.libInit(j.env(), nullptr, 0);
  b.setMode(2);
  jbyteArray message = byteArray(j, "hello");
  jstring text = reinterpret_cast<jstring>(j.make<FakeString>());
  j.elementsFail = true;
  b.libSend(j.env(), nullptr, message, 5, 0, 0, 0);
  EXPECT_TRUE(j.played.empty());
  EXPECT_EQ(j.liveRefs.count(reinterpret_cast<jobject>(message)), 0u);
  EXPECT_EQ(b.libCompress(j.env(), nullptr, text), nullptr);
  EXPECT_EQ(b.libUncompress(j.env(), nullptr, byteArray(j, "abc"), 3), nullptr);
  expectNoMisuse(j);

  // The codec itself gives nothing for an input of 2^30 bytes (as it does with no memory).
  j.elementsFail = false;
  jbyteArray huge = byteArray(j, "abc");
  as<FakeByteArray>(huge)->claimedLength = jsize{1} << 30;
  EXPECT_EQ(b.libUncompress(j.env(), nullptr, huge, jint{1} << 30), nullptr);
  expectNoMisuse(j);
}

TEST(NativeMethods, CompressOfNullOrEmptyGivesAnEmptyArray) {
  Bridge b;
  FakeJvm j;
  b.onLoad(j.vm(), nullptr);
  auto* empty = j.make<FakeString>();
  for (jstring text : {static_cast<jstring>(nullptr), reinterpret_cast<jstring>(empty)}) {
    auto* a = as<FakeByteArray>(b.libCompress(j.env(), nullptr, text));
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->v.empty());
  }
  EXPECT_EQ(j.heldElements, 0);
}

// Two copies of the library in one process are two engines: what one sends, the other receives,
// and its application check reports and logs a mismatch.
TEST(NativeMethods, TwoCopiesAreIndependentEngines) {
  Bridge a, b;
  FakeJvm ja, jb;
  a.onLoad(ja.vm(), nullptr);
  b.onLoad(jb.vm(), nullptr);
  for (Bridge* x : {&a, &b}) {
    x->libInit(nullptr, nullptr, 0);
    x->setMode(2);
  }
  b.libSetAppId(jb.env(), nullptr, 7);

  auto hear = [](Bridge& to, FakeJvm& j, const std::vector<int16_t>& sound, size_t events) {
    std::vector<int16_t> padded = sound;
    padded.resize(sound.size() + 44100, 0);
    for (size_t at = 0; at < padded.size() && j.delivered.size() + j.errors.size() < events;
         at += 4410) {
      const size_t n = std::min<size_t>(4410, padded.size() - at);
      jshortArray block = shortArray(j, std::vector<int16_t>(padded.begin() + at,
                                                              padded.begin() + at + n));
      to.setShort(j.env(), nullptr, block, static_cast<jint>(n));
    }
  };

  a.libSetAppId(ja.env(), nullptr, 7);
  a.libSend(ja.env(), nullptr, byteArray(ja, "to b"), 4, 0x2, 0, 0);
  ASSERT_EQ(ja.played.size(), 1u);
  hear(b, jb, ja.played[0].samples, 1);
  ASSERT_EQ(jb.delivered.size(), 1u) << "phase-mode reception";
  EXPECT_EQ(jb.delivered[0], (std::vector<uint8_t>{'t', 'o', ' ', 'b'}));
  EXPECT_TRUE(ja.delivered.empty());

  a.libSetAppId(ja.env(), nullptr, 8);
  a.libSend(ja.env(), nullptr, byteArray(ja, "wrong id"), 8, 0x2, 0, 0);
  ASSERT_EQ(ja.played.size(), 2u);
  StderrCapture log;
  hear(b, jb, ja.played[1].samples, 2);
  EXPECT_EQ(log.text(), "D/NDKMain: invalid appid\n");
  ASSERT_EQ(jb.errors.size(), 1u);
  EXPECT_EQ(jb.errors[0], std::make_pair(int32_t{3}, std::u16string(u"Invalid appId")));
  EXPECT_EQ(jb.delivered.size(), 1u);
}

}  // namespace

#else

TEST(JniBridge, NeedsTheLibrary) { GTEST_SKIP() << "built without libQuorvel.so (QUORVEL_JNI=OFF)"; }

#endif
