// Reading the network and transport headers of a queued packet: the
// addresses, the ports and, for TCP, the flags and sequence number, for an
// ICMP echo its type and identifier. Pure code on a byte buffer; it never
// reads past the length it is given.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_PACKET_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_PACKET_H_

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace kestrune {

struct PacketHeaders {
  int family = 0;    // AF_INET or AF_INET6
  int protocol = 0;  // IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMP or IPPROTO_ICMPV6 when kOk
  uint8_t src[16] = {};  // IPv4 in the first 4 bytes, network order
  uint8_t dst[16] = {};
  // Host order. An echo request carries its identifier (the ping socket's)
  // as the source port, an echo reply as the destination port; the other
  // port is 0.
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint8_t tcp_flags = 0;  // FIN 0x01, SYN 0x02, RST 0x04, ACK 0x10
  uint32_t tcp_seq = 0;   // host order
  uint8_t icmp_type = 0;
};

enum class ParseStatus {
  kOk,         // TCP, UDP or an ICMP echo request or reply, every field filled
  kTruncated,  // the headers run past the bytes given
  kNotIp,      // not IPv4 or IPv6, or a malformed IP header
  kOtherProtocol,  // IP, but none of those (addresses filled)
  kFragment,   // a later fragment: no transport header (addresses filled)
  kTooManyHeaders,  // more IPv6 extension headers than are followed (addresses filled)
};

// The IPv6 extension headers followed to the transport header: as many as
// the BPF filter follows (KS_MAX_EXT_HEADERS), so the engines agree.
inline constexpr int kMaxExtensionHeaders = 32;

// Parses the IP packet in data[0, len). IPv6 extension headers (hop-by-hop,
// routing, destination options, fragment, authentication, mobility, HIP,
// shim6) are skipped, at most kMaxExtensionHeaders of them. Fills *out as
// far as the status says.
ParseStatus ParsePacket(const uint8_t* data, size_t len, PacketHeaders* out);

// A TCP segment that opens a connection: SYN set, ACK, RST and FIN clear.
inline bool IsTcpSyn(const PacketHeaders& h) { return (h.tcp_flags & 0x17) == 0x02; }
// An ICMP or ICMPv6 echo request or reply (which parse as kOk).
inline bool IsIcmpEcho(const PacketHeaders& h) {
  return h.protocol == IPPROTO_ICMP || h.protocol == IPPROTO_ICMPV6;
}

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_PACKET_H_
