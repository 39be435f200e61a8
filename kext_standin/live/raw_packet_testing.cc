/*
 * Builds packets byte by byte in network order and sends them to the loopback address through raw
 * sockets. Ipv6Packet and EchoMessage only fill buffers and share Checksum; SendRawIpv6 and
 * SendRawEcho each open a socket for one send and close it again. SynAckSeen instead reads from a
 * socket that the caller opened and leaves it open.
 */
#include "kext_standin/live/raw_packet_testing.h"

#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace kestrune {
namespace {

// Adds big-endian 16-bit words, an odd last byte counting as the high half, then folds the carries
// until none is left: 0x1ffff becomes 0x10000, then 1, and the result is 0xfffe.
uint16_t Checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::vector<uint8_t> Ipv6Packet(int protocol, uint16_t sport, uint16_t dport, int ext,
                                bool fragment) {
  // A TCP header without options, or 8 bytes of UDP header and one of data; any protocol but TCP
  // is built as UDP.
  std::vector<uint8_t> l4(protocol == IPPROTO_TCP ? 20 : 9, 0);
  l4[0] = sport >> 8;
  l4[1] = sport & 0xff;
  l4[2] = dport >> 8;
  l4[3] = dport & 0xff;
  if (protocol == IPPROTO_TCP) {
    l4[7] = 1;        // sequence number
    l4[12] = 5 << 4;  // header length
    l4[13] = 0x02;    // SYN
    l4[14] = 0xff;    // window
  } else {
    l4[5] = static_cast<uint8_t>(l4.size());
    l4[8] = 'x';
  }
  const in6_addr lo = in6addr_loopback;
  // The checksum covers a pseudo header: both addresses, the length and the
  // protocol.
  std::vector<uint8_t> pseudo(40 + l4.size(), 0);
  memcpy(pseudo.data(), &lo, 16);
  memcpy(pseudo.data() + 16, &lo, 16);
  pseudo[34] = static_cast<uint8_t>(l4.size() >> 8);
  pseudo[35] = static_cast<uint8_t>(l4.size());
  pseudo[39] = static_cast<uint8_t>(protocol);
  memcpy(pseudo.data() + 40, l4.data(), l4.size());
  // The checksum field is still zero here, as the sum requires. Extension headers are not part of
  // it, so the result is the same for any ext.
  uint16_t sum = Checksum(pseudo.data(), pseudo.size());
  size_t at = protocol == IPPROTO_TCP ? 16 : 6;
  l4[at] = sum >> 8;
  l4[at + 1] = sum & 0xff;

  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> headers;
  if (fragment) headers.push_back({IPPROTO_FRAGMENT, std::vector<uint8_t>(8, 0)});
  for (int i = 0; i < ext; ++i) {
    // Next header, length 0 (8 bytes), a PadN option of 4 bytes.
    headers.push_back({IPPROTO_DSTOPTS, std::vector<uint8_t>{0, 0, 1, 4, 0, 0, 0, 0}});
  }
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  p[6] = headers.empty() ? static_cast<uint8_t>(protocol) : headers[0].first;
  p[7] = 64;
  memcpy(p.data() + 8, &lo, 16);
  memcpy(p.data() + 24, &lo, 16);
  for (size_t i = 0; i < headers.size(); ++i) {
    // Each header names the one after it, and the last names the protocol. With fragment, ext 1
    // and TCP the chain is 44 in p[6], then 60, then 6.
    headers[i].second[0] =
        i + 1 < headers.size() ? headers[i + 1].first : static_cast<uint8_t>(protocol);
    p.insert(p.end(), headers[i].second.begin(), headers[i].second.end());
  }
  p.insert(p.end(), l4.begin(), l4.end());
  // Extension headers count as payload, the fixed 40 bytes do not: a SYN behind one options header
  // gives 28.
  size_t payload = p.size() - 40;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  return p;
}

bool SendRawIpv6(const std::vector<uint8_t>& packet) {
  // With IPPROTO_RAW the kernel takes the IPv6 header from the buffer instead of writing one.
  int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return false;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  bool ok = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) == static_cast<ssize_t>(packet.size());
  close(fd);
  return ok;
}

std::vector<uint8_t> EchoMessage(bool v6, bool reply, uint16_t id) {
  std::vector<uint8_t> m = {0, 0, 0, 0, static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(id & 0xff), 0, 1, 'k', 's'};
  m[0] = v6 ? (reply ? 129 : 128) : (reply ? 0 : 8);
  if (!v6) {
    // Summed while bytes 2 and 3 are zero. A request with id 1 adds up to 0x7375, so they become
    // 0x8c and 0x8a.
    uint16_t sum = Checksum(m.data(), m.size());
    m[2] = sum >> 8;
    m[3] = sum & 0xff;
  }
  return m;
}

bool SendRawEcho(bool v6, const std::vector<uint8_t>& message) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC,
                  v6 ? static_cast<int>(IPPROTO_ICMPV6) : IPPROTO_ICMP);
  if (fd < 0) return false;
  sockaddr_storage to{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  bool ok = sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   len) == static_cast<ssize_t>(message.size());
  close(fd);
  return ok;
}

bool SynAckSeen(int raw, uint16_t from, uint16_t to, int ms) {
  // A fixed deadline, so unrelated segments cannot prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{raw, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
    // An IPv6 raw socket gets the segment without the IP header.
    uint8_t seg[128];
    ssize_t n = recv(raw, seg, sizeof seg, 0);
    // Fourteen bytes reach just as far as the flags. Both SYN (0x02) and ACK (0x10) must be set; a
    // reset with ACK, 0x14, leaves only 0x10 and is passed over.
    if (n >= 14 && (seg[0] << 8 | seg[1]) == from && (seg[2] << 8 | seg[3]) == to &&
        (seg[13] & 0x12) == 0x12) {
      return true;
    }
  }
}

}  // namespace kestrune
