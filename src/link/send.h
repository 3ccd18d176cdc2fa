// Sending: one message whole or in fragments, played once, repeated within one sound or
// retransmitted in ack mode; the two timer routines of the link protocol.
#pragma once

#include <cstdint>
#include <string>

#include "link/frame.h"
#include "quorvel/quorvel.h"

namespace quorvel {

// Sends the part of sendBuffer from sendOffset on: a fragment while more remains than one frame
// of the conversation's mode holds (240 bytes in phase mode, 233 in pulse mode, whose receiver
// takes frames of at most 239 bytes), otherwise the last frame (closing the conversation when a
// close is pending), and advances sendOffset. Serves sendMessage and the answer to a
// continueRequest.
void sendNextFragment(Engine& e);
void transmitFrame(Engine& e, const uint8_t* payload, int32_t length, FrameFlags flags);
// The ack-mode retransmission, due retryIntervalMs after a playing has ended; put off while a
// receiver is busy or this engine's own sound is still on the air.
void retransmitTimer(Engine& e);
// The answer timeout: the peer's next frame is due within answerTimeoutMs (plus, while a fragment
// is awaited, the airtime of a fragment like the one before); when it does not come the
// conversation is reset and "Ask Timeout" reported. It is armed anew when the own sound has been
// played (link/air.h).
void armAnswerTimeout(Engine& e);
void answerTimeoutTimer(Engine& e);

// Modulates one frame in the mode of the transmit-mode rule (pulse mode when its bit is in the
// mode value, phase mode otherwise) and hands the sound, with that mode and the frame, to the
// host's playSound with playValue. A sound that cannot be built is not played; a trace line says
// why.
void playFrame(Engine& e, const uint8_t* frame, int32_t length, int32_t playValue);
// The same in the given mode (kModePulse or kModePhase), told to the host as a frame of the given
// conversation (SoundInfo::conversation).
void playFrameInMode(Engine& e, const uint8_t* frame, int32_t length, int32_t playValue,
                     int32_t mode, int32_t conversation);
// The play value of the host's configuration text, read afresh.
int32_t currentPlayValue(Engine& e);
// The play value of the configuration text: its leading integer by atoi rules, 60 when that is 0.
int32_t playValueFromText(const std::string& text);
// Sends resendFrame again, by the transmit-mode rule with the identifiers as they stand.
void resendLastFrame(Engine& e);
// A retransmission: in ack mode it waits 400 ms of the timer rule while busy (a receiver is taking
// a frame, or the own sound is on the air; not counted), and gives up with "Exceeded retries" once
// maxRetries retransmissions have been made; then resendLastFrame. The retransmission timer runs
// it, and so does the answer to a peer that repeated a frame.
void retransmitLastFrame(Engine& e, bool busy);

}  // namespace quorvel
