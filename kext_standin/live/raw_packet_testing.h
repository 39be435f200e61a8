// Packets written by hand for tests that play the far end of a connection:
// IPv6 datagrams and SYNs behind extension headers, ICMP echo messages, sent
// through raw sockets (root only), and a watch for the SYN-ACK that answers
// a SYN.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_RAW_PACKET_TESTING_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_RAW_PACKET_TESTING_H_

#include <cstdint>
#include <vector>

namespace kestrune {

// An IPv6 packet from ::1 port `sport` to ::1 port `dport`: a one-byte UDP
// datagram (`protocol` IPPROTO_UDP) or a TCP SYN (IPPROTO_TCP) behind `ext`
// destination options headers, and first an atomic fragment header when
// `fragment`; checksums are correct.
std::vector<uint8_t> Ipv6Packet(int protocol, uint16_t sport, uint16_t dport, int ext,
                                bool fragment = false);

// Sends a whole IPv6 packet (header included) to ::1 through a raw socket.
// True when the kernel took all of it.
bool SendRawIpv6(const std::vector<uint8_t>& packet);

// An ICMP (`v6` false) or ICMPv6 echo request or reply with identifier `id`
// and a short payload; the ICMP checksum is filled in (the kernel sums
// ICMPv6 itself).
std::vector<uint8_t> EchoMessage(bool v6, bool reply, uint16_t id);

// Sends an echo message to the loopback of its family through a raw socket.
bool SendRawEcho(bool v6, const std::vector<uint8_t>& message);

// Whether a TCP SYN-ACK from port `from` to port `to` reaches `raw` (an IPv6
// raw socket of IPPROTO_TCP, open before the SYN went out) within `ms`.
bool SynAckSeen(int raw, uint16_t from, uint16_t to, int ms);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_RAW_PACKET_TESTING_H_
