// Frame building, reading and checking.
#include "link/frame.h"

#include <cstring>

#include "crc.h"

namespace quorvel {

int32_t buildFrame(uint8_t* out, const uint8_t* payload, int32_t length, int32_t frameId,
                   int32_t replyToId, FrameFlags flags) {
  const uint32_t f = static_cast<uint32_t>(frameId) & 0x7FF;
  const uint32_t r = static_cast<uint32_t>(replyToId) & 0x7FF;
  // The length byte counts the whole frame: 4 header bytes, the payload and 2 CRC bytes, so a
  // payload of 10 gives 16.
  out[0] = static_cast<uint8_t>(length + 6);
  // Both ids are 11 bits, split 3, 4 and 4 over three bytes. With frameId 0x5A3, replyToId 0x2C7
  // and no flags, the bytes are 0x15, 0xCA, 0x73.
  out[1] = static_cast<uint8_t>((flags.lastFragment ? 0x80 : 0) |
                                (flags.closeConversation ? 0x40 : 0) | ((r >> 8) << 3) | (f >> 8));
  out[2] = static_cast<uint8_t>((r & 0xF0) | ((f >> 4) & 0x0F));
  out[3] = static_cast<uint8_t>(((r & 0x0F) << 4) | (f & 0x0F));
  if (length > 0) memcpy(out + 4, payload, static_cast<size_t>(length));
  const uint16_t crc = crc16(out, length + 4);
  out[length + 4] = static_cast<uint8_t>(crc & 0xFF);
  out[length + 5] = static_cast<uint8_t>(crc >> 8);
  return length + 6;
}

FrameHeader readFrameHeader(const uint8_t* frame) {
  FrameHeader h{};
  // Undoes the packing of buildFrame: from 0x15, 0xCA, 0x73 this gives 0x2C7. Neither length nor
  // CRC is checked here, so the caller must supply at least four readable bytes.
  h.replyToId = ((frame[1] & 0x38) << 5) | (frame[2] & 0xF0) | (frame[3] >> 4);
  h.frameId = ((frame[1] & 0x07) << 8) | ((frame[2] & 0x0F) << 4) | (frame[3] & 0x0F);
  h.lastFragment = ((frame[1] >> 7) & 1) != 0;
  h.closeConversation = ((frame[1] >> 6) & 1) != 0;
  return h;
}

}  // namespace quorvel
