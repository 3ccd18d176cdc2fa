// The exported surface of libQuorvel.so: exactly the names the Java virtual machine and the
// library's C callers bind to, each of the right kind, and nothing else; setFlagHz's values.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace {

#ifdef QUORVEL_LIBRARY_PATH

// Name -> nm type letter (T: function, B: zero-initialised data object).
const std::map<std::string, char>& expectedExports() {
  static const std::map<std::string, char> names = {
      {"JNI_OnLoad", 'T'},
      {"getJavaFunc", 'T'},
      {"setFlagHz", 'T'},
      {"Java_com_quorvel_sdk_QVRecord_setShort", 'T'},
      {"Java_com_quorvel_sdk_QVDetect_detect", 'T'},
      {"Java_com_quorvel_sdk_QVLibInterface_libInit", 'T'},
      {"Java_com_quorvel_sdk_QVLibInterface_libSetMode", 'T'},
      {"Java_com_quorvel_sdk_QVLibInterface_libSetAskTimeout", 'T'},
      {"Java_com_quorvel_sdk_QVLibInterface_libSetExpectedLength", 'T'},
      {"Java_com_quorvel_sdk_QVLibInterface_libSetFrequency", 'T'},
      {"Java_com_quorvel_sdk_QVLibInterface_libSend", 'T'},
      {"Java_com_quorvel_sdk_QVLibInterface_libReset", 'T'},
      {"Java_com_quorvel_sdk_QVLibInterface_libSoundPlayed", 'T'},
      {"Java_com_quorvel_sdk_QVLibInterface_libCompress", 'T'},
      {"Java_com_quorvel_sdk_QVLibInterface_libUncompress", 'T'},
      // How the host sets the application identifier.
      {"Java_com_quorvel_sdk_QVLibInterface_libSetAppId", 'T'},
      // How the host chooses the receivers.
      {"Java_com_quorvel_sdk_QVLibInterface_libSetReceiverProfile", 'T'},
      {"_X1356f", 'T'},    // feedSamples
      {"_X138a2", 'T'},    // sendMessage
      {"_X137df", 'T'},    // transmitFrame
      {"_X138e3", 'T'},    // onSoundPlayed
      {"_XZab431", 'T'},   // soundPlayedHook
      {"_X13861", 'T'},    // resetConversation
      {"_X13659", 'T'},    // initEngine
      {"_X13a83", 'T'},    // setMode
      {"_X13ab7", 'T'},    // setExpectedLength
      {"_Xy78rt3", 'T'},   // setAskTimeout
      {"_Xz5467a3", 'T'},  // deliverData
      {"_Xz123b43", 'T'},  // reportError
      {"_X138d6", 'T'},    // playSound
      {"_X13a5c", 'T'},    // readConfText
      {"_X13521", 'T'},    // debugLog
      {"_X1353b", 'T'},    // detectHook
      {"_X13548", 'T'},    // compressText
      {"_X13555", 'T'},    // uncompressText
      {"_X13562", 'B'},    // currentEnv
  };
  return names;
}

// Symbols that an instrumented build adds for its sanitizer runtime (the ODR indicators of
// exported data objects); they are not part of the library's surface.
bool isSanitizerSymbol(const std::string& name) {
  return name.rfind("__odr_asan", 0) == 0 || name.rfind("__asan", 0) == 0 ||
         name.rfind("__ubsan", 0) == 0;
}

TEST(Exports, DynamicSymbolTableListsExactlyTheSurface) {
  const std::string command = std::string("nm -D --defined-only '") + QUORVEL_LIBRARY_PATH + "'";
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr) << command;
  std::map<std::string, char> found;
  char line[1024];
  while (fgets(line, sizeof line, nm) != nullptr) {
    char type = 0;
    char name[1000] = {};
    // "<address> <type> <name>"
    if (sscanf(line, "%*s %c %999s", &type, name) == 2 && !isSanitizerSymbol(name)) {
      found[name] = type;
    }
  }
  ASSERT_EQ(pclose(nm), 0) << command;
  EXPECT_EQ(found, expectedExports());
}

TEST(Exports, SetFlagHzIsTheRateLessOne) {
  void* library = dlopen(QUORVEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto setFlagHz = reinterpret_cast<double (*)(int32_t)>(dlsym(library, "setFlagHz"));
  ASSERT_NE(setFlagHz, nullptr);
  EXPECT_EQ(setFlagHz(44100), 0.0);
  EXPECT_EQ(setFlagHz(88200), 1.0);
  EXPECT_DOUBLE_EQ(setFlagHz(48000), 48000 / 44100.0 - 1.0);
  EXPECT_EQ(setFlagHz(0), -1.0);
  // The library stays loaded: its default engine lives until the process ends.
}

// The opaque transmitFrame takes a null payload: with a length it builds nothing (it used to read
// from the null pointer), with none it sends an empty frame; no host is attached, so neither sound
// goes anywhere.
TEST(Exports, OpaqueTransmitFrameTakesANullPayload) {
  void* library = dlopen(QUORVEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto transmitFrame = reinterpret_cast<void (*)(const uint8_t*, int32_t, int32_t, int32_t)>(
      dlsym(library, "_X137df"));
  ASSERT_NE(transmitFrame, nullptr);
  for (const int32_t length : {5, 240, 0}) transmitFrame(nullptr, length, 1, 0);
}

#else

TEST(Exports, DynamicSymbolTableListsExactlyTheSurface) {
  GTEST_SKIP() << "built without libQuorvel.so (QUORVEL_JNI=OFF)";
}

#endif

}  // namespace
