// Sample intake: feedSamples (declared by the public header) records, fires the timer and
// processes the backlog.
#pragma once

#include "quorvel/quorvel.h"
