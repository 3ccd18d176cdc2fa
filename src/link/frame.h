// The frame: building and reading it are part of the public interface (quorvel/frame.h).
#pragma once

#include "quorvel/frame.h"
