// Sample intake: feedSamples (declared by the public header) records, fires the timer and
// processes the backlog.
#pragma once

#include <cstdint>

#include "frontend/frontend_state.h"
#include "quorvel/quorvel.h"

namespace quorvel {

struct Engine;

}  // namespace quorvel
