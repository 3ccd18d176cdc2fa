// The text compaction codec: declared by the public interface (quorvel/codec.h).
#pragma once

#include "quorvel/codec.h"
