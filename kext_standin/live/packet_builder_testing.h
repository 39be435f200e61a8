// Builds IP packets byte by byte for tests: IPv4 or IPv6, TCP, UDP or ICMP
// echo, with optional IPv6 extension headers, as a netfilter queue would hand them over.
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_PACKET_BUILDER_TESTING_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_PACKET_BUILDER_TESTING_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/netfilter/nfqueue.h"

namespace kestrune {

struct TestPacket {
  int family = AF_INET;
  int protocol = IPPROTO_TCP;
  std::string src = "127.0.0.1", dst = "127.0.0.1";
  uint16_t sport = 40000, dport = 80;
  uint8_t tcp_flags = 0x02;  // SYN
  uint32_t seq = 1000;
  // ICMP or ICMPv6: the message type (an echo request by default) and the
  // echo identifier.
  int icmp_type = -1;
  uint16_t icmp_id = 0;
  // IPv6 extension headers before the transport header, as (type, bytes).
  std::vector<std::pair<int, std::vector<uint8_t>>> ext;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> l4;
    if (protocol == IPPROTO_TCP) {
      l4.assign(20, 0);
      l4[12] = 5 << 4;
      l4[13] = tcp_flags;
      l4[4] = seq >> 24;
      l4[5] = seq >> 16;
      l4[6] = seq >> 8;
      l4[7] = seq;
    } else if (protocol == IPPROTO_UDP) {
      l4.assign(8, 0);
    } else {
      l4.assign(8, 0);
      if (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) {
        l4[0] = static_cast<uint8_t>(icmp_type >= 0 ? icmp_type
                                     : protocol == IPPROTO_ICMP ? 8 : 128);
        l4[4] = icmp_id >> 8;
        l4[5] = icmp_id & 0xff;
      }
    }
    if (protocol == IPPROTO_TCP || protocol == IPPROTO_UDP) {
      l4[0] = sport >> 8;
      l4[1] = sport & 0xff;
      l4[2] = dport >> 8;
      l4[3] = dport & 0xff;
    }
    std::vector<uint8_t> p;
    if (family == AF_INET) {
      p.assign(20, 0);
      p[0] = 0x45;
      size_t total = 20 + l4.size();
      p[2] = total >> 8;
      p[3] = total & 0xff;
      p[8] = 64;
      p[9] = static_cast<uint8_t>(protocol);
      inet_pton(AF_INET, src.c_str(), &p[12]);
      inet_pton(AF_INET, dst.c_str(), &p[16]);
    } else {
      p.assign(40, 0);
      p[0] = 0x60;
      p[6] = static_cast<uint8_t>(ext.empty() ? protocol : ext[0].first);
      p[7] = 64;
      inet_pton(AF_INET6, src.c_str(), &p[8]);
      inet_pton(AF_INET6, dst.c_str(), &p[24]);
      for (size_t i = 0; i < ext.size(); ++i) {
        std::vector<uint8_t> e = ext[i].second;
        e[0] = static_cast<uint8_t>(i + 1 < ext.size() ? ext[i + 1].first : protocol);
        p.insert(p.end(), e.begin(), e.end());
      }
    }
    p.insert(p.end(), l4.begin(), l4.end());
    return p;
  }

  QueuedPacket Queued(uint32_t id, uint8_t hook = kHookLocalOut) const {
    QueuedPacket q;
    q.id = id;
    q.hook = hook;
    q.hw_protocol = family == AF_INET ? 0x0800 : 0x86dd;
    std::vector<uint8_t> b = Bytes();
    q.length = static_cast<uint16_t>(b.size() < kQueueCopyRange ? b.size() : kQueueCopyRange);
    memcpy(q.data, b.data(), q.length);
    q.received = std::chrono::steady_clock::now();
    return q;
  }
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_PACKET_BUILDER_TESTING_H_
