/*
 * Checks ParsePacket on packets built by TestPacket and then, where needed, damaged by hand. Small
 * helpers make extension headers and cut packets short; the table test runs the results through
 * the parser and compares status, protocol, ports and the SYN test. Two further tests cover
 * addresses with the sequence number, and every shorter length of one valid packet.
 */
#include "kext_standin/live/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "kext_standin/live/packet_builder_testing.h"

namespace kestrune {
namespace {

// The real size and the length field are given separately so that a header can lie about its size.
// Byte 0, the type of the next header, is filled in by TestPacket::Bytes.
std::vector<uint8_t> Ext(size_t len, uint8_t len_field) {
  std::vector<uint8_t> e(len, 0);
  e[1] = len_field;
  return e;
}

// The offset is in 8-byte units and sits above three low bits, the lowest of which says more
// fragments follow. Fragment(100, false) stores 800, or 0x0320, as bytes 0x03 and 0x20.
std::vector<uint8_t> Fragment(uint16_t offset_units, bool more) {
  std::vector<uint8_t> e(8, 0);
  uint16_t v = static_cast<uint16_t>(offset_units << 3 | (more ? 1 : 0));
  e[2] = v >> 8;
  e[3] = v & 0xff;
  return e;
}

// Not every expectation is compared for every status: the ports count only for kOk, syn only for
// TCP that parsed as kOk, and protocol only for kOk, kFragment and kOtherProtocol. In the other
// rows those values are placeholders.
struct Case {
  const char* what;
  std::vector<uint8_t> bytes;
  ParseStatus status;
  int protocol;
  uint16_t sport, dport;
  bool syn;
};

std::vector<uint8_t> Cut(std::vector<uint8_t> b, size_t n) {
  b.resize(n);
  return b;
}

TEST(ParsePacketTest, Table) {
  TestPacket v4syn;
  v4syn.sport = 51000;
  v4syn.dport = 443;
  TestPacket v4synack = v4syn;
  // SYN and ACK. IsTcpSyn masks with 0x17, which leaves 0x12 here and 0x06 for the SYN with RST
  // below; neither equals 0x02.
  v4synack.tcp_flags = 0x12;
  TestPacket v4rst = v4syn;
  v4rst.tcp_flags = 0x06;
  TestPacket v4udp;
  v4udp.protocol = IPPROTO_UDP;
  v4udp.sport = 5353;
  v4udp.dport = 53;
  TestPacket v4echo;
  v4echo.protocol = IPPROTO_ICMP;
  v4echo.icmp_id = 4242;
  TestPacket v4echo_reply = v4echo;
  // Type 0 has to be set explicitly: the default of -1 makes the builder write an echo request.
  v4echo_reply.icmp_type = 0;
  TestPacket v4unreachable = v4echo;
  v4unreachable.icmp_type = 3;
  TestPacket v6echo;
  v6echo.family = AF_INET6;
  v6echo.src = "::1";
  v6echo.dst = "::1";
  v6echo.protocol = IPPROTO_ICMPV6;
  v6echo.icmp_id = 7;
  v6echo.ext = {{IPPROTO_DSTOPTS, Ext(8, 0)}};
  TestPacket v6echo_reply = v6echo;
  v6echo_reply.icmp_type = 129;
  TestPacket v6syn;
  v6syn.family = AF_INET6;
  v6syn.src = "::1";
  v6syn.dst = "2001:db8::7";
  v6syn.sport = 33000;
  v6syn.dport = 22;
  TestPacket v6ext = v6syn;
  v6ext.protocol = IPPROTO_UDP;
  // The second header is 16 bytes with a length field of 1, as (1 + 1) * 8 = 16, so a parser that
  // assumed 8 bytes for each header would miss the UDP ports.
  v6ext.ext = {{IPPROTO_HOPOPTS, Ext(8, 0)}, {IPPROTO_DSTOPTS, Ext(16, 1)}};
  TestPacket v6frag0 = v6syn;
  // Offset 0 with more to come: the transport header is in this piece, so the ports must be read.
  v6frag0.ext = {{IPPROTO_FRAGMENT, Fragment(0, true)}};
  TestPacket v6frag_later = v6syn;
  v6frag_later.ext = {{IPPROTO_FRAGMENT, Fragment(100, false)}};
  TestPacket v6ah = v6syn;
  // An authentication header counts differently: (2 + 2) * 4 = 16. By the rule of the other
  // headers it would be 24, and the parser would land 8 bytes into the TCP header.
  v6ah.ext = {{IPPROTO_AH, Ext(16, 2)}};
  TestPacket v6long_ext = v6syn;
  // The parser moves to offset 40 + 328 = 368 in a packet of 68 bytes. TCP comes next, so the loop
  // ends and the check after it reports the truncation.
  v6long_ext.ext = {{IPPROTO_DSTOPTS, Ext(8, 40)}};  // claims 328 bytes
  TestPacket v6atomic = v6syn;
  v6atomic.ext = {{IPPROTO_FRAGMENT, Fragment(0, false)}};
  TestPacket v6mixed = v6syn;
  v6mixed.protocol = IPPROTO_UDP;
  // The sizes add up to 8 + 24 + 8 + 24 + 8 + 8 = 80 bytes, which puts the UDP header at offset
  // 120. A wrong step over any one of them would spoil the ports.
  v6mixed.ext = {{IPPROTO_HOPOPTS, Ext(8, 0)},  {IPPROTO_ROUTING, Ext(24, 2)},
                 {IPPROTO_FRAGMENT, Fragment(0, true)}, {IPPROTO_AH, Ext(24, 4)},
                 {IPPROTO_MH, Ext(8, 0)}, {IPPROTO_DSTOPTS, Ext(8, 0)}};
  // As many destination options headers as are followed, and one more.
  TestPacket v6at_bound = v6syn;
  v6at_bound.protocol = IPPROTO_UDP;
  for (int i = 0; i < kMaxExtensionHeaders; ++i) {
    v6at_bound.ext.push_back({IPPROTO_DSTOPTS, Ext(8, 0)});
  }
  TestPacket v6past_bound = v6at_bound;
  // Copied from the packet at the bound, so this one header is the only difference between kOk and
  // kTooManyHeaders.
  v6past_bound.ext.push_back({IPPROTO_DSTOPTS, Ext(8, 0)});

  std::vector<uint8_t> v4frag = v4syn.Bytes();
  v4frag[6] = 0x00;
  v4frag[7] = 0x10;  // fragment offset 16
  std::vector<uint8_t> v4_ihl4 = v4syn.Bytes();
  // Version 4 with a header of 4 * 4 = 16 bytes, less than the fixed part, which counts as
  // malformed and not as truncated.
  v4_ihl4[0] = 0x44;
  std::vector<uint8_t> v4_options = v4syn.Bytes();
  v4_options[0] = 0x46;  // 24-byte header: 4 option bytes before TCP
  // The total length field keeps its old value, which does not matter here: the parser goes by the
  // buffer's length.
  v4_options.insert(v4_options.begin() + 20, {1, 1, 1, 0});
  std::vector<uint8_t> v5 = v4syn.Bytes();
  v5[0] = 0x55;

  // The cuts fall just short of a limit. 27 bytes leave 7 of the 8 that UDP or an echo needs after
  // the IPv4 header, 33 leave 13 of TCP's 20, so the flags byte is the first one gone, and 19 and
  // 39 are one less than the fixed IP headers.
  std::vector<Case> cases = {
      {"IPv4 TCP SYN", v4syn.Bytes(), ParseStatus::kOk, IPPROTO_TCP, 51000, 443, true},
      {"IPv4 TCP SYN-ACK is not a SYN", v4synack.Bytes(), ParseStatus::kOk, IPPROTO_TCP, 51000,
       443, false},
      {"IPv4 TCP SYN with RST is not a SYN", v4rst.Bytes(), ParseStatus::kOk, IPPROTO_TCP, 51000,
       443, false},
      {"IPv4 UDP", v4udp.Bytes(), ParseStatus::kOk, IPPROTO_UDP, 5353, 53, false},
      {"IPv4 with options", v4_options, ParseStatus::kOk, IPPROTO_TCP, 51000, 443, true},
      {"IPv4 echo request: the identifier is the source port", v4echo.Bytes(), ParseStatus::kOk,
       IPPROTO_ICMP, 4242, 0, false},
      {"IPv4 echo reply: the identifier is the destination port", v4echo_reply.Bytes(),
       ParseStatus::kOk, IPPROTO_ICMP, 0, 4242, false},
      {"IPv4 ICMP that is no echo", v4unreachable.Bytes(), ParseStatus::kOtherProtocol,
       IPPROTO_ICMP, 0, 0, false},
      {"IPv4 echo cut short", Cut(v4echo.Bytes(), 27), ParseStatus::kTruncated, IPPROTO_ICMP, 0,
       0, false},
      {"IPv6 echo request after destination options", v6echo.Bytes(), ParseStatus::kOk,
       IPPROTO_ICMPV6, 7, 0, false},
      {"IPv6 echo reply", v6echo_reply.Bytes(), ParseStatus::kOk, IPPROTO_ICMPV6, 0, 7, false},
      {"IPv4 later fragment", v4frag, ParseStatus::kFragment, IPPROTO_TCP, 0, 0, false},
      {"IPv4 header length below 20", v4_ihl4, ParseStatus::kNotIp, 0, 0, 0, false},
      {"IPv4 TCP header cut short", Cut(v4syn.Bytes(), 33), ParseStatus::kTruncated, IPPROTO_TCP,
       0, 0, false},
      {"IPv4 header cut short", Cut(v4syn.Bytes(), 19), ParseStatus::kTruncated, 0, 0, 0, false},
      {"IPv4 UDP header cut short", Cut(v4udp.Bytes(), 27), ParseStatus::kTruncated, IPPROTO_UDP,
       0, 0, false},
      {"IP version 5", v5, ParseStatus::kNotIp, 0, 0, 0, false},
      {"empty", {}, ParseStatus::kTruncated, 0, 0, 0, false},
      {"IPv6 TCP SYN", v6syn.Bytes(), ParseStatus::kOk, IPPROTO_TCP, 33000, 22, true},
      {"IPv6 hop-by-hop and destination options before UDP", v6ext.Bytes(), ParseStatus::kOk,
       IPPROTO_UDP, 33000, 22, false},
      {"IPv6 first fragment", v6frag0.Bytes(), ParseStatus::kOk, IPPROTO_TCP, 33000, 22, true},
      {"IPv6 later fragment", v6frag_later.Bytes(), ParseStatus::kFragment, IPPROTO_TCP, 0, 0,
       false},
      {"IPv6 authentication header", v6ah.Bytes(), ParseStatus::kOk, IPPROTO_TCP, 33000, 22, true},
      {"IPv6 extension header longer than the packet", v6long_ext.Bytes(),
       ParseStatus::kTruncated, 0, 0, 0, false},
      {"IPv6 atomic fragment", v6atomic.Bytes(), ParseStatus::kOk, IPPROTO_TCP, 33000, 22, true},
      {"IPv6 every kind of extension header", v6mixed.Bytes(), ParseStatus::kOk, IPPROTO_UDP,
       33000, 22, false},
      {"IPv6 as many extension headers as are followed", v6at_bound.Bytes(), ParseStatus::kOk,
       IPPROTO_UDP, 33000, 22, false},
      {"IPv6 one extension header more", v6past_bound.Bytes(), ParseStatus::kTooManyHeaders, 0,
       0, 0, false},
      {"IPv6 header cut short", Cut(v6syn.Bytes(), 39), ParseStatus::kTruncated, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacketHeaders h;
    ParseStatus s = ParsePacket(c.bytes.data(), c.bytes.size(), &h);
    EXPECT_EQ(s, c.status);
    if (c.status == ParseStatus::kOk || c.status == ParseStatus::kFragment ||
        c.status == ParseStatus::kOtherProtocol) {
      EXPECT_EQ(h.protocol, c.protocol);
    }
    if (c.status == ParseStatus::kOk) {
      EXPECT_EQ(h.src_port, c.sport);
      EXPECT_EQ(h.dst_port, c.dport);
      if (c.protocol == IPPROTO_TCP) {
        EXPECT_EQ(IsTcpSyn(h), c.syn);
      }
    }
  }
}

TEST(ParsePacketTest, AddressesAndSequence) {
  TestPacket p;
  p.src = "10.1.2.3";
  p.dst = "192.0.2.9";
  // Four different bytes with the top bit set, so a swapped byte order or a sign slip would show.
  p.seq = 0xdeadbeef;
  std::vector<uint8_t> b = p.Bytes();
  PacketHeaders h;
  ASSERT_EQ(ParsePacket(b.data(), b.size(), &h), ParseStatus::kOk);
  EXPECT_EQ(h.family, AF_INET);
  char text[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, h.src, text, sizeof text), "10.1.2.3");
  EXPECT_STREQ(inet_ntop(AF_INET, h.dst, text, sizeof text), "192.0.2.9");
  EXPECT_EQ(h.tcp_seq, 0xdeadbeefu);

  TestPacket q;
  q.family = AF_INET6;
  q.src = "fe80::1";
  q.dst = "::1";
  b = q.Bytes();
  // h still holds the IPv4 result, so this also depends on ParsePacket resetting and refilling it.
  ASSERT_EQ(ParsePacket(b.data(), b.size(), &h), ParseStatus::kOk);
  EXPECT_EQ(h.family, AF_INET6);
  EXPECT_STREQ(inet_ntop(AF_INET6, h.src, text, sizeof text), "fe80::1");
  EXPECT_STREQ(inet_ntop(AF_INET6, h.dst, text, sizeof text), "::1");
}

// Every prefix of a valid packet parses without reading past its end (the
// sanitizer build checks the reads).
TEST(ParsePacketTest, EveryPrefixIsSafe) {
  TestPacket p;
  p.family = AF_INET6;
  p.src = "::1";
  p.dst = "::1";
  p.ext = {{IPPROTO_HOPOPTS, Ext(8, 0)}, {IPPROTO_FRAGMENT, Fragment(0, true)}};
  std::vector<uint8_t> b = p.Bytes();
  for (size_t n = 0; n <= b.size(); ++n) {
    // A copy of its own for each length, so that a read past the end leaves the buffer instead of
    // landing in the rest of b.
    std::vector<uint8_t> prefix(b.begin(), b.begin() + static_cast<long>(n));
    PacketHeaders h;
    // Length 0 is passed with a null pointer, which the parser must answer with kTruncated before
    // it reads the version.
    ParseStatus s = ParsePacket(prefix.empty() ? nullptr : prefix.data(), n, &h);
    // Only the full 40 + 8 + 8 + 20 = 76 bytes may parse as kOk.
    EXPECT_EQ(s == ParseStatus::kOk, n == b.size()) << n;
  }
}

}  // namespace
}  // namespace kestrune
