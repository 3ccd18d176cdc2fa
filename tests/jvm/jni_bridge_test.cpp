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
#include <filesystem>
#include <string>
#include <vector>

#include "fake_jni.h"

namespace {

using namespace quorvel::test;

// --- one copy of the library ----------------------------------------------------------------

// Every copy is a file of its own, so that dlopen gives it its own default engine. Copies are never
// unloaded: a copy's engine lives as long as the process, as it does in an application.
class Library {
 public:
  Library() {
    static int copies = 0;
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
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
  void (*deliverData)(const uint8_t*,
                      int32_t) = library.get<void(const uint8_t*, int32_t)>("_Xz5467a3");
  void (*reportError)(int32_t, const char*,
                      ...) = library.get<void(int32_t, const char*, ...)>("_Xz123b43");
  void (*playSound)(const SoundBuffer*,
                    int32_t) = library.get<void(const SoundBuffer*, int32_t)>("_X138d6");
  const char* (*readConfText)() = library.get<const char*()>("_X13a5c");
  void (*setMode)(int32_t) = library.get<void(int32_t)>("_X13a83");
  void (*setShort)(JNIEnv*, jclass, jshortArray, jint) =
      library.get<void(JNIEnv*, jclass, jshortArray, jint)>(
          "Java_com_quorvel_sdk_QVRecord_setShort");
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

// A fresh copy of the library, loaded into a stand-in virtual machine of its own.
class Loaded : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(b.onLoad(j.vm(), nullptr), 0x10004); }
  // The engine initialised and sending in phase mode, as the host classes set it up.
  void initPhaseMode() {
    b.libInit(j.env(), nullptr, 0);
    b.setMode(2);
  }
  Bridge b;
  FakeJvm j;
};
using UpCalls = Loaded;
using NativeMethods = Loaded;

// --- the up-calls -------------------------------------------------------------------------------

TEST(UpCallsBeforeLoad, AreSkippedWithoutALogLine) {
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

TEST_F(UpCalls, MarshalTheirArgumentsAndReleaseEveryReference) {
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

TEST_F(UpCalls, ReportErrorCutsItsTextAt16383Characters) {
  const std::string longText(20000, 'x');
  b.reportError(1, "%s", longText.c_str());
  ASSERT_EQ(j.errors.size(), 1u);
  EXPECT_EQ(j.errors[0].second, std::u16string(16383, u'x'));
}

TEST_F(UpCalls, ConfigurationTextIsCopiedOutBeforeItsCharactersAreReleased) {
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

TEST(UpCallLookups, FailuresAreLoggedAndSkipped) {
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

TEST_F(UpCalls, AnExceptionThrownByTheHostIsCleared) {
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

TEST_F(NativeMethods, CountsAndLengthsAreCutToTheirArray) {
  initPhaseMode();

  // Exact-size element copies: a read past them fails under ASan.
  jshortArray block = j.shortArray(std::vector<int16_t>(100, 0));
  b.setShort(j.env(), nullptr, block, 1000000);
  b.setShort(j.env(), nullptr, block, -5);
  b.setShort(j.env(), nullptr, nullptr, 10);

  jbyteArray message = j.byteArray("hello");
  b.libSend(j.env(), nullptr, message, 4096, 0, 0, 0);
  ASSERT_EQ(j.played.size(), 1u);
  EXPECT_FALSE(j.played[0].samples.empty());
  // libSend deletes its data argument's reference.
  EXPECT_EQ(j.liveRefs.count(reinterpret_cast<jobject>(message)), 0u);
  b.libSend(j.env(), nullptr, j.byteArray("hello"), -1, 0, 0, 0);  // refused: nothing is sent
  EXPECT_EQ(j.played.size(), 1u);

  jbyteArray compact = j.byteArray("abc");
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

TEST_F(NativeMethods, RestoredTextOfAnyBytesBecomesAValidString) {
  struct Case {
    std::string bytes;
    std::u16string chars;
  };
  const Case cases[] = {
      {"plain", u"plain"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},          // standard UTF-8, four bytes
      {"\xED\xA0\xBD\xED\xB8\x80", u"\U0001F600"},  // modified UTF-8: the surrogate pair
      {"\xC0\x80", std::u16string(1, u'\0')},       // modified UTF-8's U+0000
      {"\xC3", u"\uFFFD"},                          // cut short at the end
      {"\xE2\x82", u"\uFFFD\uFFFD"},
      {"a\x80z", u"a\uFFFDz"},                            // stray continuation byte
      {"\xC1\xBF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    jbyteArray data = j.byteArray(c.bytes);
    auto* s =
        as<FakeString>(b.libUncompress(j.env(), nullptr, data, static_cast<jint>(c.bytes.size())));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->chars, c.chars) << c.bytes;
  }
}

// An argument whose contents cannot be had, or a codec that gives no result, is never taken for
// an empty one: libSend sends nothing (rather than an empty message) and the codec's methods
// return null (rather than the compact form of "" or the empty text).
TEST_F(NativeMethods, ArgumentsOrResultsLostToMemoryAreNeverTakenForEmptyOnes) {
  initPhaseMode();
  jbyteArray message = j.byteArray("hello");
  jstring text = reinterpret_cast<jstring>(j.make<FakeString>());
  j.elementsFail = true;
  b.libSend(j.env(), nullptr, message, 5, 0, 0, 0);
  EXPECT_TRUE(j.played.empty());
  EXPECT_EQ(j.liveRefs.count(reinterpret_cast<jobject>(message)), 0u);
  EXPECT_EQ(b.libCompress(j.env(), nullptr, text), nullptr);
  EXPECT_EQ(b.libUncompress(j.env(), nullptr, j.byteArray("abc"), 3), nullptr);
  expectNoMisuse(j);

  // The codec itself gives nothing for an input of 2^30 bytes (as it does with no memory).
  j.elementsFail = false;
  jbyteArray huge = j.byteArray("abc");
  as<FakeByteArray>(huge)->claimedLength = jsize{1} << 30;
  EXPECT_EQ(b.libUncompress(j.env(), nullptr, huge, jint{1} << 30), nullptr);
  expectNoMisuse(j);
}

TEST_F(NativeMethods, CompressOfNullOrEmptyGivesAnEmptyArray) {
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
TEST(TwoCopies, AreIndependentEngines) {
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
      jshortArray block =
          j.shortArray(std::vector<int16_t>(padded.begin() + at, padded.begin() + at + n));
      to.setShort(j.env(), nullptr, block, static_cast<jint>(n));
    }
  };

  a.libSetAppId(ja.env(), nullptr, 7);
  a.libSend(ja.env(), nullptr, ja.byteArray("to b"), 4, 0x2, 0, 0);
  ASSERT_EQ(ja.played.size(), 1u);
  hear(b, jb, ja.played[0].samples, 1);
  ASSERT_EQ(jb.delivered.size(), 1u) << "phase-mode reception";
  EXPECT_EQ(jb.delivered[0], (std::vector<uint8_t>{'t', 'o', ' ', 'b'}));
  EXPECT_TRUE(ja.delivered.empty());

  a.libSetAppId(ja.env(), nullptr, 8);
  a.libSend(ja.env(), nullptr, ja.byteArray("wrong id"), 8, 0x2, 0, 0);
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

TEST(JniBridge, NeedsTheLibrary) {
  GTEST_SKIP() << "built without libQuorvel.so (QUORVEL_JNI=OFF)";
}

#endif
