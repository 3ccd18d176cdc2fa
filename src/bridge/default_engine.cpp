// The process-wide engine of the library.
#include "bridge/default_engine.h"

namespace quorvel::bridge {

DefaultEngine& defaultEngine() {
  static DefaultEngine* const instance = new DefaultEngine;
  return *instance;
}

}  // namespace quorvel::bridge
