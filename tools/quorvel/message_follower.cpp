#include "message_follower.h"

#include <quorvel/quorvel.h>

#include <algorithm>
#include <iterator>

namespace quorvel::cli {

const char* kindName(FollowedMessage::Kind k) {
  switch (k) {
    case FollowedMessage::Kind::kOpening:
      return "opening";
    case FollowedMessage::Kind::kReply:
      return "reply";
    case FollowedMessage::Kind::kClosing:
      return "closing";
  }
  return "reply";
}

const char* roleName(FrameRole r) {
  switch (r) {
    case FrameRole::kMessage:
      return "message";
    case FrameRole::kFragment:
      return "fragment";
    case FrameRole::kContinueRequest:
      return "continue request";
    case FrameRole::kRepeat:
      return "repeat";
  }
  return "message";
}

namespace {

FollowedMessage finished(FollowedMessage m) {
  if (m.replyToId == 0) {
    m.kind = FollowedMessage::Kind::kOpening;
    if (m.data.size() >= static_cast<size_t>(kAppIdPrefixLength)) {
      m.hasPrefix = true;
      m.appId = static_cast<uint16_t>(m.data[0] | m.data[1] << 8);
      m.data.erase(m.data.begin(), m.data.begin() + kAppIdPrefixLength);
    }
  } else {
    m.kind = m.close ? FollowedMessage::Kind::kClosing : FollowedMessage::Kind::kReply;
  }
  return m;
}

}  // namespace

bool MessageFollower::repeat(const std::vector<uint8_t>& bytes, double time) {
  // Pruned when it grows: what it holds then is what the last kRepeatSpan brought, and a hostile
  // stream of frames all heard at one time is cut at kMostRemembered.
  constexpr size_t kPruneAt = 256, kMostRemembered = 4096;
  if (seen_.size() >= kPruneAt) {
    for (auto it = seen_.begin(); it != seen_.end();)
      it = time - it->second > kRepeatSpan ? seen_.erase(it) : std::next(it);
    if (seen_.size() >= kMostRemembered) seen_.clear();
  }
  const auto [it, inserted] = seen_.try_emplace(bytes, time);
  if (inserted) return false;
  const bool again = time - it->second <= kRepeatSpan;
  it->second = std::max(it->second, time);
  return again;
}

FrameRole MessageFollower::take(const FollowedFrame& f, std::vector<FollowedMessage>& done) {
  if (f.bytes.size() < static_cast<size_t>(kFrameOverhead)) return FrameRole::kRepeat;
  const FrameHeader h = readFrameHeader(f.bytes.data());
  // A frame heard shortly before, byte for byte, carries nothing new: identifiers are drawn anew
  // for every frame, so only a repeat or a retransmission is equal to an earlier one.
  const bool again = repeat(f.bytes, f.time);
  const bool answersHeard = heardIds_[static_cast<size_t>(h.replyToId)];
  heardIds_[static_cast<size_t>(h.frameId)] = true;
  if (again) return FrameRole::kRepeat;
  const std::vector<uint8_t> payload(f.bytes.begin() + 4, f.bytes.end() - 2);

  auto chain = waiting_.find(h.replyToId);
  const bool continues = h.replyToId != 0 && chain != waiting_.end();
  if (continues && payload.size() == 1 && payload[0] == kContinueRequestByte && h.lastFragment) {
    // The next fragment will answer this request's identifier.
    Partial p = std::move(chain->second);
    waiting_.erase(chain);
    waiting_[h.frameId] = std::move(p);
    return FrameRole::kContinueRequest;
  }
  if (payload.size() == 1 && payload[0] == kContinueRequestByte && h.lastFragment) {
    return FrameRole::kContinueRequest;  // for a long message whose fragment was not heard
  }
  Partial p;
  if (continues) {
    p = std::move(chain->second);
    waiting_.erase(chain);
  } else {
    p.message.mode = f.mode;
    p.message.time = f.time;
    p.message.replyToId = h.replyToId;
    p.message.anchored = h.replyToId == 0 || answersHeard;
  }
  p.message.frameIds.push_back(h.frameId);
  p.message.data.insert(p.message.data.end(), payload.begin(), payload.end());
  p.message.mode = f.mode;
  ++p.fragments;
  // No sender holds more than its 4096-byte send buffer: a longer chain is noise's work.
  if (p.message.data.size() > static_cast<size_t>(kMaxMessageLength)) return FrameRole::kFragment;
  if (!h.lastFragment) {
    waiting_[h.frameId] = std::move(p);
    return FrameRole::kFragment;
  }
  p.message.close = h.closeConversation;
  done.push_back(finished(std::move(p.message)));
  return FrameRole::kMessage;
}

std::vector<FollowedMessage> MessageFollower::unfinished() const {
  std::vector<FollowedMessage> out;
  for (const auto& [id, p] : waiting_) out.push_back(finished(p.message));
  return out;
}

}  // namespace quorvel::cli
