// Engine configuration by the host, and the conversation reset: initEngine, setMode,
// setExpectedLength, setAskTimeout, setAppId and resetConversation, declared by the public header.
#pragma once

#include "quorvel/quorvel.h"
