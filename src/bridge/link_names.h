// The engine's internal routines as the library exports them, each under its opaque link name
// and each working on the default engine. The C++ names say what they are; the link names are
// fixed by the library's ABI.
#pragma once

#include <jni.h>

#include <cstdint>

#include "quorvel/host.h"

#define QUORVEL_LINK_NAME(name) __asm__(name)

extern "C" {

JNIEXPORT void exportedFeedSamples(const int16_t* samples, int32_t count)
    QUORVEL_LINK_NAME("_X1356f");
JNIEXPORT void exportedSendMessage(const uint8_t* data, int32_t length, int32_t interval,
                                   int32_t count, int32_t closeRequested)
    QUORVEL_LINK_NAME("_X138a2");
JNIEXPORT void exportedTransmitFrame(const uint8_t* payload, int32_t length, int32_t lastFragment,
                                     int32_t closeConversation) QUORVEL_LINK_NAME("_X137df");
JNIEXPORT void exportedOnSoundPlayed() QUORVEL_LINK_NAME("_X138e3");
// Called when the host has played a sound, before onSoundPlayed; it has no effect.
JNIEXPORT void soundPlayedHook() QUORVEL_LINK_NAME("_XZab431");
JNIEXPORT void exportedResetConversation() QUORVEL_LINK_NAME("_X13861");
JNIEXPORT void exportedInitEngine(int32_t value) QUORVEL_LINK_NAME("_X13659");
JNIEXPORT void exportedSetMode(int32_t flags) QUORVEL_LINK_NAME("_X13a83");
JNIEXPORT int32_t exportedSetExpectedLength(int32_t min, int32_t max) QUORVEL_LINK_NAME("_X13ab7");
JNIEXPORT void exportedSetAskTimeout(int32_t ms) QUORVEL_LINK_NAME("_Xy78rt3");
// The library's ABI has no link name for setAppId: it takes the same way as the routines above
// but stays hidden.
void exportedSetAppId(int32_t id);

// The up-calls of the default engine's host.
JNIEXPORT void exportedDeliverData(const uint8_t* data, int32_t length)
    QUORVEL_LINK_NAME("_Xz5467a3");
// Formats printf-style into 16384 bytes (longer texts are cut) before the up-call.
JNIEXPORT void exportedReportError(int32_t code, const char* format, ...)
    QUORVEL_LINK_NAME("_Xz123b43") __attribute__((format(printf, 2, 3)));
// A null buffer plays nothing.
JNIEXPORT void exportedPlaySound(const quorvel::SoundBuffer* buffer, int32_t playValue)
    QUORVEL_LINK_NAME("_X138d6");
// The host's configuration text, copied out; valid until the next call.
JNIEXPORT const char* exportedReadConfText() QUORVEL_LINK_NAME("_X13a5c");
JNIEXPORT void exportedDebugLog(int32_t level, const char* format, ...) QUORVEL_LINK_NAME("_X13521")
    __attribute__((format(printf, 2, 3)));

// Called by QVDetect.detect; it does nothing.
JNIEXPORT void detectHook() QUORVEL_LINK_NAME("_X1353b");

// The text codec; results are malloc'ed and belong to the caller.
JNIEXPORT uint8_t* exportedCompressText(const char* text, int32_t* outLength)
    QUORVEL_LINK_NAME("_X13548");
JNIEXPORT char* exportedUncompressText(const uint8_t* data, int32_t* length)
    QUORVEL_LINK_NAME("_X13555");

}  // extern "C"
