/*
 * Reads a packet from the outside in. ParsePacket picks the IP parser by the version nibble; that
 * parser records the addresses, works out where its header ends and hands the remaining bytes to
 * ParseTransport. Lengths are checked before the reads that depend on them, and the first check
 * that fails decides the status.
 */
#include "kext_standin/live/packet.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

namespace kestrune {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  // The casts come before the shifts because a byte promotes to signed int, where a value of 0x80
  // or more shifted by 24 would overflow.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

constexpr uint8_t kEchoRequest = 8, kEchoReply = 0;
constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;

// The protocol is stored before the length checks, so a truncated transport header still reports
// which protocol it was.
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
  if (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) {
    if (len < 8) return ParseStatus::kTruncated;
    out->icmp_type = p[0];
    bool v6 = protocol == IPPROTO_ICMPV6;
    if (p[0] == (v6 ? kEchoRequest6 : kEchoRequest)) {
      out->src_port = Be16(p + 4);
      return ParseStatus::kOk;
    }
    if (p[0] == (v6 ? kEchoReply6 : kEchoReply)) {
      out->dst_port = Be16(p + 4);
      return ParseStatus::kOk;
    }
  }
  // Reached by ICMP messages that are no echo as well as by other protocols; the ports stay 0.
  return ParseStatus::kOtherProtocol;
}

ParseStatus ParseIPv4(const uint8_t* data, size_t len, PacketHeaders* out) {
  if (len < 20) return ParseStatus::kTruncated;
  // The low nibble counts 4-byte words: 0x46 gives 6 * 4 = 24 bytes.
  size_t ihl = static_cast<size_t>(data[0] & 0x0f) * 4;
  if (ihl < 20) return ParseStatus::kNotIp;
  // Also keeps len - ihl below from wrapping.
  if (len < ihl) return ParseStatus::kTruncated;
  out->family = AF_INET;
  memcpy(out->src, data + 12, 4);
  memcpy(out->dst, data + 16, 4);
  out->protocol = data[9];
  // The mask drops the flag bits, so a first fragment, with offset 0, is still parsed for its
  // ports.
  if ((Be16(data + 6) & 0x1fff) != 0) return ParseStatus::kFragment;
  return ParseTransport(data[9], data + ihl, len - ihl, out);
}

bool IsExtensionHeader(int next) {
  switch (next) {
    case IPPROTO_HOPOPTS:
    case IPPROTO_ROUTING:
    case IPPROTO_FRAGMENT:
    case IPPROTO_AH:
    case IPPROTO_DSTOPTS:
    case IPPROTO_MH:
    case 139:  // HIP
    case 140:  // shim6
      return true;
    default:
      return false;
  }
}

ParseStatus ParseIPv6(const uint8_t* data, size_t len, PacketHeaders* out) {
  if (len < 40) return ParseStatus::kTruncated;
  out->family = AF_INET6;
  memcpy(out->src, data + 8, 16);
  memcpy(out->dst, data + 24, 16);
  int next = data[6];
  size_t off = 40;
  // As far as the packet goes, up to the bound: the kernel delivers a packet
  // past any number of extension headers.
  for (int hops = 0; IsExtensionHeader(next); ++hops) {
    // hops counts the headers already passed: 32 go through, the 33rd stops here.
    if (hops == kMaxExtensionHeaders) return ParseStatus::kTooManyHeaders;
    if (len < off + 8) return ParseStatus::kTruncated;
    int following = data[off];
    size_t ext;
    if (next == IPPROTO_FRAGMENT) {
      // The offset sits above the three low bits, which the mask ignores.
      if ((Be16(data + off + 2) & 0xfff8) != 0) {
        out->protocol = following;
        return ParseStatus::kFragment;
      }
      ext = 8;  // the first fragment, or an atomic one, goes on
    } else if (next == IPPROTO_AH) {
      // The field is the length in words minus 2: a value of 2 means 16 bytes.
      ext = (static_cast<size_t>(data[off + 1]) + 2) * 4;  // in 4-byte units
    } else {
      ext = (static_cast<size_t>(data[off + 1]) + 1) * 8;
    }
    next = following;
    off += ext;
  }
  // The last header may claim more than the packet holds; without this check len - off would wrap
  // to a huge length.
  if (off > len) return ParseStatus::kTruncated;
  return ParseTransport(next, data + off, len - off, out);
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
