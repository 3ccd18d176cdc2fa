// Java strings made from the library's texts.
#pragma once

#include <jni.h>

#include <cstddef>

namespace quorvel::bridge {

// The UTF-16 characters of a zero-terminated text read as UTF-8. Besides standard UTF-8 it takes
// what GetStringUTFChars produces (modified UTF-8: C0 80 for U+0000, surrogates as three-byte
// sequences each), so any Java string survives the way there and back. Every byte that starts no
// well-formed sequence becomes U+FFFD. out has room for strlen(text) units, which is always
// enough (no unit takes less than one byte); returns the number written.
size_t utf16FromUtf8(const char* text, jchar* out);

// A new Java string with the characters of text; null (and no exception left pending) when the
// virtual machine cannot allocate it. NewStringUTF is not used: the text may come from a peer, and
// Android aborts the process on input that is not modified UTF-8.
jstring newJavaString(JNIEnv* env, const char* text);

}  // namespace quorvel::bridge
