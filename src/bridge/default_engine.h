// The process-wide engine behind the exported entry points, and the rule by which every entry
// reaches it.
#pragma once

#include <mutex>
#include <string>

#include "bridge/jni_host.h"
#include "engine.h"

namespace quorvel::bridge {

struct DefaultEngine {
  // Held by every entry for its whole run. Recursive, because an up-call's Java code may call a
  // native method again on the same thread (a handler that answers from ndkOnReceiveData).
  std::recursive_mutex lock;
  JniHost host;
  Engine engine{host};
  // The text that the exported readConfText returned last; valid until its next call.
  std::string confText;
};

// Created on first use and never destroyed, so that a Java thread still inside the library while
// the process exits finds it intact.
DefaultEngine& defaultEngine();

// Runs body(defaultEngine()) under the engine's lock and returns its result. No C++ exception
// leaves the library: if one is thrown (only an allocation can fail), fallback is returned.
template <typename Result, typename Body>
Result enterEngine(Result fallback, Body&& body) noexcept {
  try {
    DefaultEngine& d = defaultEngine();
    std::lock_guard<std::recursive_mutex> hold(d.lock);
    return body(d);
  } catch (...) {
    return fallback;
  }
}

template <typename Body>
void enterEngine(Body&& body) noexcept {
  try {
    DefaultEngine& d = defaultEngine();
    std::lock_guard<std::recursive_mutex> hold(d.lock);
    body(d);
  } catch (...) {
  }
}

}  // namespace quorvel::bridge
