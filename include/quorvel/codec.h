// Text compaction codec: runs of nine or more hex digits become packed bytes behind a three-byte
// escape (0x1B 0x09 n), and a second layer doubles 0x00 and 0xFF. Stateless; no Engine needed.
// Texts and compact forms of any length up to 2^30 - 1 bytes are handled.
#pragma once

#include <cstdint>

#include "quorvel/export.h"

namespace quorvel {

// Compacts a zero-terminated text (null counts as empty). Returns a malloc'ed buffer holding the
// compact form, with no terminating zero, and stores its length in *outLength (at most twice the
// text's length). The caller frees the buffer. Returns null, with length 0, only when memory runs
// out or the text is longer than 2^30 - 1 bytes; the empty text gives a valid zero-length buffer.
QUORVEL_API uint8_t* compressText(const char* text, int32_t* outLength);

// Restores *length bytes of compact form (null data or a length <= 0 count as empty). Returns a
// malloc'ed text terminated by a zero byte and stores its length (without the zero) in *length.
// The caller frees the text. Returns null, with length 0, only when memory runs out or the input
// is longer than 2^30 - 1 bytes. Hex letters of packed runs come back in upper case.
QUORVEL_API char* uncompressText(const uint8_t* data, int32_t* length);

}  // namespace quorvel
