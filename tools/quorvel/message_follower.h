// A passive reader of conversations: it follows good frames by their identifiers, whoever sent
// them, and puts together every message they carry (openings, replies, closing messages, long
// messages from their fragments), independent of any engine's own conversation state. A
// recording of both phones thus yields both sides' messages.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorvel::cli {

struct FollowedFrame {
  int32_t mode = 0;
  double time = 0;  // seconds into the recording where its sound began
  std::vector<uint8_t> bytes;
};

struct FollowedMessage {
  enum class Kind { kOpening, kReply, kClosing };
  Kind kind = Kind::kReply;
  int32_t mode = 0;  // of the frame that completed it
  double time = 0;   // where the sound of its first frame began
  std::vector<int32_t> frameIds;
  int32_t replyToId = 0;  // of its first frame
  bool close = false;
  // A reply or closing message names the frame it answers; anchored while that frame was heard
  // too. One that answers a frame nobody heard may be a false frame: noise passes the CRC check
  // now and then.
  bool anchored = true;
  bool hasPrefix = false;     // an opening message carries the sender's application id first
  uint16_t appId = 0;         // that id, as sent
  std::vector<uint8_t> data;  // the message without the prefix
};
const char* kindName(FollowedMessage::Kind k);

// What one good frame meant to the follower.
enum class FrameRole {
  kMessage,          // it completed a message
  kFragment,         // a fragment of a long message, more to come
  kContinueRequest,  // the receiver of a long message asks for the next fragment
  kRepeat,           // the same frame again (a repeat or a retransmission)
};
const char* roleName(FrameRole r);

class MessageFollower {
 public:
  // Seconds within which the same frame heard again is a repeat: the engine's answer timeout
  // (5000 ms by the timer rule, 10 s of sound) and the longest frame's airtime (4.2 s in pulse
  // mode). The same bytes later are a new message; a sender opening conversations with the same
  // text draws the same frame identifier about once in 2040 times.
  static constexpr double kRepeatSpan = 15.0;

  // Takes one good frame; a message it completes is appended to done.
  FrameRole take(const FollowedFrame& f, std::vector<FollowedMessage>& done);
  // Messages whose last fragment never came.
  std::vector<FollowedMessage> unfinished() const;
  // Frames remembered to tell repeats (bounded: those of about the last kRepeatSpan).
  size_t remembered() const { return seen_.size(); }

 private:
  struct Partial {
    FollowedMessage message;  // data so far, prefix included
    int32_t fragments = 0;
  };
  // Partial messages by the identifier that the next frame of their chain answers: the frameId of
  // the last fragment, then that of the continue request asking for the next.
  std::map<int32_t, Partial> waiting_;
  // The frames heard within the last kRepeatSpan (and a few older ones until the next pruning),
  // with when each was last heard.
  std::map<std::vector<uint8_t>, double> seen_;
  // Whether each frame identifier (11 bits) has been heard.
  std::vector<bool> heardIds_ = std::vector<bool>(2048, false);

  bool repeat(const std::vector<uint8_t>& bytes, double time);
};

}  // namespace quorvel::cli
