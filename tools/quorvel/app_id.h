// The application id options of the tool. The id travels as two bytes, low byte first, and every
// receiving engine reads them back as a signed 16-bit number, so only -32768..32767 can ever be
// matched: an id of 32768 or more would be sent but rejected by every receiver.
#pragma once

#include <CLI/CLI.hpp>

namespace quorvel::cli {

constexpr int32_t kMinAppId = -32768;
constexpr int32_t kMaxAppId = 32767;

// Takes -32768..32767; refuses 32768..65535 with the reason and the id that sends the same bytes.
CLI::Validator appIdCheck();

}  // namespace quorvel::cli
