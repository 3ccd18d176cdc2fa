/*
 * Parses an application id option's text and tells CLI11 why an unusable one is refused.
 */
#include "app_id.h"

#include <cstdlib>
#include <string>

namespace quorvel::cli {

CLI::Validator appIdCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        char* end = nullptr;
        const long v = strtol(text.c_str(), &end, 10);
        if (end == text.c_str() || *end != '\0') return "not a whole number: " + text;
        // For 40000 the suggestion is 40000 - 65536 = -25536, which has the same low 16 bits.
        if (v > kMaxAppId && v <= 65535) {
          return "app id " + text +
                 " is never accepted: receivers read the id as a signed 16-bit number "
                 "(-32768..32767); " +
                 std::to_string(v - 65536) + " sends the same two bytes";
        }
        // Overflowing digits land here too, because strtol clamps them to the limits of long.
        if (v < kMinAppId || v > kMaxAppId) return "app id " + text + " is outside -32768..32767";
        return std::string();
      },
      "-32768..32767");
}

}  // namespace quorvel::cli
