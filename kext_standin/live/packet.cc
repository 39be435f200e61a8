#include "kext_standin/live/packet.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

namespace kestrune {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

ParseStatus ParseTransport(int protocol, const uint8_t* p, size_t len, PacketHeaders* out) {
  out->protocol = protocol;
  if (protocol == IPPROTO_TCP) {
    if (len < 20) return ParseStatus::kTruncated;
    out->src_port = Be16(p);
    out->dst_port = Be16(p + 2);
    out->tcp_seq = Be32(p + 4);
    out->tcp_flags = p[13];
    return ParseStatus::kOk;
  }
  if (protocol == IPPROTO_UDP) {
    if (len < 8) return ParseStatus::kTruncated;
    out->src_port = Be16(p);
    out->dst_port = Be16(p + 2);
    return ParseStatus::kOk;
  }
  return ParseStatus::kOtherProtocol;
}

ParseStatus ParseIPv4(const uint8_t* data, size_t len, PacketHeaders* out) {
  if (len < 20) return ParseStatus::kTruncated;
  size_t ihl = static_cast<size_t>(data[0] & 0x0f) * 4;
  if (ihl < 20) return ParseStatus::kNotIp;
  if (len < ihl) return ParseStatus::kTruncated;
  out->family = AF_INET;
  memcpy(out->src, data + 12, 4);
  memcpy(out->dst, data + 16, 4);
  out->protocol = data[9];
  if ((Be16(data + 6) & 0x1fff) != 0) return ParseStatus::kFragment;
  return ParseTransport(data[9], data + ihl, len - ihl, out);
}

ParseStatus ParseIPv6(const uint8_t* data, size_t len, PacketHeaders* out) {
  if (len < 40) return ParseStatus::kTruncated;
  out->family = AF_INET6;
  memcpy(out->src, data + 8, 16);
  memcpy(out->dst, data + 24, 16);
  int next = data[6];
  size_t off = 40;
  for (int hops = 0; hops < 8; ++hops) {
    switch (next) {
      case IPPROTO_HOPOPTS:
      case IPPROTO_ROUTING:
      case IPPROTO_DSTOPTS: {
        if (len < off + 8) return ParseStatus::kTruncated;
        size_t ext = (static_cast<size_t>(data[off + 1]) + 1) * 8;
        next = data[off];
        off += ext;
        continue;
      }
      case IPPROTO_FRAGMENT: {
        if (len < off + 8) return ParseStatus::kTruncated;
        next = data[off];
        bool later = (Be16(data + off + 2) & 0xfff8) != 0;
        off += 8;
        if (later) {
          out->protocol = next;
          return ParseStatus::kFragment;
        }
        continue;
      }
      case IPPROTO_AH: {
        if (len < off + 8) return ParseStatus::kTruncated;
        size_t ext = (static_cast<size_t>(data[off + 1]) + 2) * 4;
        next = data[off];
        off += ext;
        continue;
      }
      default:
        if (off > len) return ParseStatus::kTruncated;
        return ParseTransport(next, data + off, len - off, out);
    }
  }
  out->protocol = next;
  return ParseStatus::kOtherProtocol;
}

}  // namespace

ParseStatus ParsePacket(const uint8_t* data, size_t len, PacketHeaders* out) {
  *out = PacketHeaders();
  if (data == nullptr || len < 1) return ParseStatus::kTruncated;
  switch (data[0] >> 4) {
    case 4:
      return ParseIPv4(data, len, out);
    case 6:
      return ParseIPv6(data, len, out);
    default:
      return ParseStatus::kNotIp;
  }
}

}  // namespace kestrune
