// The C interface's version, status texts and memory release.
#include <cstdlib>

#include "quorvel/quorvel_c.h"
#include "quorvel/version.h"

// Three decimal digits each for minor and patch: 1.2.3 gives 1002003. A header that disagrees with
// the build stops compilation.
static_assert(QV_VERSION_NUMBER == QUORVEL_VERSION_MAJOR * 1000000 + QUORVEL_VERSION_MINOR * 1000 +
                                       QUORVEL_VERSION_PATCH,
              "quorvel_c.h names another version than the build");

extern "C" {

const char* qv_version(void) {
  return QUORVEL_VERSION_STRING;
}

// Returns string literals, which the caller must not free. The default case covers unknown codes,
// so the result is never null.
const char* qv_strerror(int code) {
  switch (code) {
    case QV_OK:
      return "no error";
    case QV_ERR_ARGUMENT:
      return "invalid argument";
    case QV_ERR_NO_MEMORY:
      return "out of memory";
    case QV_ERR_TOO_LONG:
      return "message too long";
    case QV_ERR_EMPTY:
      return "empty message";
    case QV_ERR_BUSY:
      return "engine busy: called from one of its own callbacks";
    case QV_ERR_UNSENDABLE:
      return "no receiver of this mode can take this frame";
    case QV_ERR_RATE:
      return "sample rate cannot be converted";
    case QV_ERR_CALLBACK:
      return "stopped by the callback";
    case QV_ERROR_EXCEEDED_RETRIES:
      return "Exceeded retries";
    case QV_ERROR_ASK_TIMEOUT:
      return "Ask Timeout";
    case QV_ERROR_INVALID_APP_ID:
      return "Invalid appId";
    default:
      return "unknown error";
  }
}

// Pairs with the malloc in qv_encode's sample buffer; a buffer allocated any other way must not
// come here. Null is allowed and does nothing.
void qv_free(void* pointer) {
  std::free(pointer);
}

}  // extern "C"
