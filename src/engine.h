// The Engine context: every piece of engine state, grouped by subsystem, and the host it talks
// to. Engine routines are free functions taking the Engine first; two engines in one process are
// fully independent.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "frontend/frontend_state.h"
#include "link/air.h"
#include "link/link_state.h"
#include "modem/phase/phase_rx.h"
#include "modem/phase/phase_tx.h"
#include "modem/phase/robust_phase_rx.h"
#include "modem/pulse/pulse_rx.h"
#include "modem/pulse/pulse_tx.h"
#include "modem/pulse/robust_pulse_rx.h"
#include "quorvel/quorvel.h"
#include "timer.h"

namespace quorvel {

struct Engine {
  explicit Engine(Host& h) : host(&h) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Host* host;
  Timer timer;  // armed by the link layer and the dispatcher, fired by feedSamples
  LinkState link;
  AirState air;  // the sounds on the air, the hold before a sound, the answer timeout's counting
  Frontend front;
  PhaseTx phaseTx;
  PhaseRx phaseRx;
  PulseTx pulseTx;
  PulseRx pulseRx;

  // The receivers that run: the exact ones above, or the room receivers below (set by
  // setReceiverProfile).
  ReceiverProfile receiverProfile = ReceiverProfile::kRobust;
  RobustPhaseRx robustPhaseRx;
  RobustPulseRx robustPulseRx;
};

// The single timer on the engine's sample clock.
void armTimer(Engine& e, TimerRoutine routine, uint64_t delaySamples);
void armTimerMs(Engine& e, TimerRoutine routine, uint32_t ms);
void cancelTimer(Engine& e);

// The engine's formatting bound: a text longer than 16383 characters is cut, never overflowed.
struct FormattedText {
  static constexpr size_t kSize = 16384;
  char text[kSize];
};
// vsnprintf into out; a null format gives the empty text.
void formatText(FormattedText& out, const char* format, va_list args);
// Formats the variable arguments of the enclosing printf-style function, those after its last
// named parameter `format`, into the FormattedText `out`.
#define QUORVEL_FORMAT_ARGS(out, format)              \
  do {                                                \
    va_list quorvel_args;                             \
    va_start(quorvel_args, format);                   \
    ::quorvel::formatText(out, format, quorvel_args); \
    va_end(quorvel_args);                             \
  } while (false)

// Formats printf-style into a 16384-byte buffer (longer texts are cut, never overflowed) and
// passes the text to the host.
void reportErrorf(Engine& e, const ErrorInfo& info, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void debugLogf(Engine& e, int32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace quorvel
