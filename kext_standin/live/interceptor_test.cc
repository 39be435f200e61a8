#include "kext_standin/live/interceptor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kext_standin/live/event_queue.h"
#include "kext_standin/live/packet_builder_testing.h"
#include "platform/base/log.h"
#include "platform/netfilter/nfqueue_fake.h"
#include "platform/netfilter/sock_diag_fake.h"
#include "platform/process/proc_sockets_fake.h"

namespace kestrune {
namespace {

SocketTuple TupleOf(const TestPacket& p, bool outgoing) {
  SocketTuple t;
  t.family = p.family;
  t.protocol = p.protocol;
  const std::string& local = outgoing ? p.src : p.dst;
  const std::string& remote = outgoing ? p.dst : p.src;
  inet_pton(p.family, local.c_str(), t.local_addr);
  inet_pton(p.family, remote.c_str(), t.remote_addr);
  t.local_port = outgoing ? p.sport : p.dport;
  t.remote_port = outgoing ? p.dport : p.sport;
  return t;
}

class InterceptorTest : public ::testing::Test {
 protected:
  InterceptorTest() : owners_(&diag_, &procs_) {
    EXPECT_TRUE(queue_.Open(QueueConfig()).ok());
    EXPECT_TRUE(diag_.Open().ok());
    procs_.AddProcess(4321, 1000, "curl", "/usr/bin/curl");
    procs_.AddProcess(99, 0, "sshd", "/usr/sbin/sshd");
  }

  // Declares that process `pid` holds the socket of `p`.
  void Own(const TestPacket& p, int pid, uint64_t inode, bool outgoing = true) {
    diag_.AddSocket(TupleOf(p, outgoing), SocketInfo{inode, 1000});
    procs_.AddSocketFd(pid, static_cast<int>(inode % 1000), inode);
  }

  std::unique_ptr<LiveInterceptor> Make(bool enforce = true) {
    LiveInterceptor::Options o;
    o.enforce = enforce;
    return Make(o);
  }
  std::unique_ptr<LiveInterceptor> Make(const LiveInterceptor::Options& o) {
    return std::make_unique<LiveInterceptor>(
        &queue_, &owners_,
        [this](const LiveConnection& c) {
          seen_.push_back(c);
          bool blocked = block_(c);
          // A verdict as the filter's would give it, naming a rule when it blocks.
          return blocked ? Verdict{true, VerdictReason::kListMatch, 7}
                         : Verdict{false, VerdictReason::kListNoMatch, 0};
        },
        [this](const ConnectionEvent& e) {
          events_.push_back(e.record);
          judged_.push_back(e);
        },
        o);
  }

  FakePacketQueue queue_;
  FakeSocketDiag diag_;
  FakeProcessSockets procs_;
  OwnerCache owners_;
  std::function<bool(const LiveConnection&)> block_ = [](const LiveConnection&) { return false; };
  std::vector<LiveConnection> seen_;
  std::vector<kestrune_info> events_;
  std::vector<ConnectionEvent> judged_;  // the same events whole
};

TEST_F(InterceptorTest, OutgoingSynBecomesAConnectionOfItsOwner) {
  TestPacket p;
  p.src = "192.0.2.10";
  p.dst = "198.51.100.7";
  p.sport = 45000;
  p.dport = 443;
  Own(p, 4321, 5001);
  auto in = Make();
  in->Handle(p.Queued(1));
  ASSERT_EQ(seen_.size(), 1u);
  const LiveConnection& c = seen_[0];
  EXPECT_EQ(c.direction, Direction::kOutgoing);
  EXPECT_EQ(c.protocol, IPPROTO_TCP);
  EXPECT_EQ(c.pid, 4321);
  EXPECT_EQ(c.name, "curl");
  EXPECT_EQ(c.path, "/usr/bin/curl");
  EXPECT_EQ(c.remote_text, "198.51.100.7");
  EXPECT_EQ(c.remote_port, 443);
  EXPECT_EQ(c.local_port, 45000);
  EXPECT_EQ(queue_.VerdictFor(1), QueueVerdict::kAccept);

  ASSERT_EQ(events_.size(), 1u);
  const kestrune_info& e = events_[0];
  EXPECT_EQ(e.kind, 1u);
  EXPECT_EQ(e.pid, 4321);
  EXPECT_EQ(e.family, AF_INET);
  EXPECT_EQ(e.blocked, 0u);
  EXPECT_STREQ(e.procName, "curl");
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&e);
  uint16_t port;
  memcpy(&port, raw + kInfoRemotePortOffset, 2);
  EXPECT_EQ(port, 443);  // host order, as the notifier reads it
  EXPECT_EQ(raw[kInfoRemoteIPv4Offset], 198);
  EXPECT_EQ(raw[kInfoRemoteIPv4Offset + 3], 7);
  EXPECT_EQ(e.remoteAddr.len, 16);
  EXPECT_EQ(e.remoteAddr.family, AF_INET);
  EXPECT_EQ(e.localAddr.port, 45000);
  // The event carries what the record does not: the protocol and the
  // verdict's reason; the record's unused words stay 0.
  EXPECT_EQ(judged_[0].protocol, IPPROTO_TCP);
  EXPECT_EQ(judged_[0].reason, VerdictReason::kListNoMatch);
  EXPECT_EQ(e.unused4, 0);
}

// An echo request is a connection of the ping socket that sent it, found by
// its identifier; the reply that comes back without a request, one of the
// socket it is addressed to.
TEST_F(InterceptorTest, EchoRequestAndUnaskedReplyBelongToThePingSocket) {
  block_ = [](const LiveConnection& c) { return c.name == "curl"; };
  TestPacket echo;
  echo.protocol = IPPROTO_ICMP;
  echo.dst = "192.0.2.1";
  echo.icmp_id = 4242;
  SocketTuple t;
  t.family = AF_INET;
  t.protocol = IPPROTO_ICMP;
  inet_pton(AF_INET, "127.0.0.1", t.local_addr);
  inet_pton(AF_INET, "192.0.2.1", t.remote_addr);
  t.local_port = 4242;
  diag_.AddSocket(t, SocketInfo{5101, 1000});
  procs_.AddSocketFd(4321, 5, 5101);
  auto in = Make();
  in->Handle(echo.Queued(30));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].protocol, IPPROTO_ICMP);
  EXPECT_EQ(seen_[0].direction, Direction::kOutgoing);
  EXPECT_EQ(seen_[0].pid, 4321);
  EXPECT_EQ(seen_[0].remote_port, 0);
  EXPECT_EQ(seen_[0].local_port, 4242);
  EXPECT_EQ(queue_.VerdictFor(30), QueueVerdict::kDrop);  // dropped: no reset for a ping

  TestPacket reply = echo;
  reply.icmp_type = 0;
  reply.src = "192.0.2.1";
  reply.dst = "127.0.0.1";
  in->Handle(reply.Queued(31, kHookLocalIn));
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].direction, Direction::kIncoming);
  EXPECT_EQ(seen_[1].pid, 4321);
  EXPECT_EQ(queue_.VerdictFor(31), QueueVerdict::kDrop);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(judged_[0].protocol, IPPROTO_ICMP);
  EXPECT_EQ(events_[0].unused4, 0);
}

TEST_F(InterceptorTest, EnforceDropsABlockedConnectionObserveOnlyReportsIt) {
  block_ = [](const LiveConnection& c) { return c.name == "curl"; };
  TestPacket p;
  p.dport = 8080;
  Own(p, 4321, 5002);
  auto enforce = Make(true);
  enforce->Handle(p.Queued(10));
  EXPECT_EQ(queue_.VerdictFor(10), QueueVerdict::kDrop);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].blocked, 1u);
  // The verdict's reason and rule go with the event as the verdict gave them.
  EXPECT_EQ(judged_[0].reason, VerdictReason::kListMatch);
  EXPECT_EQ(judged_[0].rule_id, 7u);

  auto observe = Make(false);
  TestPacket q = p;
  q.sport = 40001;
  Own(q, 4321, 5003);
  observe->Handle(q.Queued(11));
  EXPECT_EQ(queue_.VerdictFor(11), QueueVerdict::kAccept);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].blocked, 1u);
  EXPECT_EQ(enforce->stats().dropped, 1u);
  EXPECT_EQ(observe->stats().dropped, 0u);
}

TEST_F(InterceptorTest, UnknownOwnerIsDecidedAsEmptyNameAndReportedAsPidZero) {
  // Whitelist-like verdict: only known names pass.
  block_ = [](const LiveConnection& c) { return c.name.empty(); };
  TestPacket p;
  p.dport = 25;
  auto in = Make();
  in->Handle(p.Queued(20));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].pid, 0);
  EXPECT_EQ(seen_[0].name, "");
  EXPECT_EQ(seen_[0].path, "");
  EXPECT_EQ(queue_.VerdictFor(20), QueueVerdict::kDrop);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].pid, 0);
  EXPECT_STREQ(events_[0].procName, "");
  EXPECT_EQ(in->stats().unknown_owner, 1u);

  // Allowed, it is accepted at once: never held.
  block_ = [](const LiveConnection&) { return false; };
  TestPacket q = p;
  q.sport = 40002;
  in->Handle(q.Queued(21));
  EXPECT_EQ(queue_.VerdictFor(21), QueueVerdict::kAccept);
}

TEST_F(InterceptorTest, IncomingSynBelongsToTheListenerAndIsKindTwo) {
  TestPacket p;
  p.src = "203.0.113.5";  // the remote client
  p.dst = "192.0.2.1";    // us
  p.sport = 51515;
  p.dport = 22;
  Own(p, 99, 6001, /*outgoing=*/false);
  auto in = Make();
  in->Handle(p.Queued(30, kHookLocalIn));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].direction, Direction::kIncoming);
  EXPECT_EQ(seen_[0].pid, 99);
  EXPECT_EQ(seen_[0].remote_text, "203.0.113.5");
  EXPECT_EQ(seen_[0].remote_port, 51515);
  EXPECT_EQ(seen_[0].local_port, 22);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, 2u);
  EXPECT_STREQ(events_[0].procName, "sshd");
}

TEST_F(InterceptorTest, IPv6EventCarriesTheAddressAtItsOffset) {
  TestPacket p;
  p.family = AF_INET6;
  p.src = "2001:db8::1";
  p.dst = "2001:db8::99";
  p.dport = 993;
  Own(p, 4321, 7001);
  auto in = Make();
  in->Handle(p.Queued(40));
  ASSERT_EQ(events_.size(), 1u);
  const kestrune_info& e = events_[0];
  EXPECT_EQ(e.family, AF_INET6);
  EXPECT_EQ(e.remoteAddr.len, 28);
  EXPECT_EQ(e.remoteAddr.family, AF_INET6);
  uint8_t want[16];
  inet_pton(AF_INET6, "2001:db8::99", want);
  EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t*>(&e) + kInfoRemoteIPv6Offset, want, 16), 0);
  EXPECT_EQ(seen_[0].remote_text, "2001:db8::99");
}

TEST_F(InterceptorTest, ARetransmittedSynIsDecidedAgainButReportedOnlyOnChange) {
  bool block = true;
  block_ = [&](const LiveConnection&) { return block; };
  TestPacket p;
  p.dport = 9999;
  Own(p, 4321, 8001);
  auto in = Make();
  in->Handle(p.Queued(50));
  in->Handle(p.Queued(51));  // same SYN, same sequence number
  EXPECT_EQ(queue_.VerdictFor(51), QueueVerdict::kDrop);
  EXPECT_EQ(events_.size(), 1u);
  // The process closed its socket meanwhile: the retry keeps its owner.
  diag_.RemoveSocket(TupleOf(p, true));
  block = false;  // the user allowed the application
  in->Handle(p.Queued(52));
  EXPECT_EQ(queue_.VerdictFor(52), QueueVerdict::kAccept);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].blocked, 0u);
  EXPECT_EQ(events_[1].pid, 4321);
  // A new connection on the same ports (another sequence number) is new.
  TestPacket fresh = p;
  fresh.seq = 777777;
  Own(fresh, 4321, 8002);
  in->Handle(fresh.Queued(53));
  EXPECT_EQ(events_.size(), 3u);
  EXPECT_EQ(in->stats().repeats, 2u);
}

TEST_F(InterceptorTest, UdpFlowIsReportedOnceAndDatagramsKeepTheirVerdict) {
  block_ = [](const LiveConnection& c) { return c.remote_port == 53; };
  TestPacket p;
  p.protocol = IPPROTO_UDP;
  p.dport = 53;
  Own(p, 4321, 9001);
  auto in = Make();
  for (uint32_t id = 60; id < 65; ++id) in->Handle(p.Queued(id));
  EXPECT_EQ(events_.size(), 1u);
  for (uint32_t id = 60; id < 65; ++id) EXPECT_EQ(queue_.VerdictFor(id), QueueVerdict::kDrop);
}

TEST_F(InterceptorTest, UnreadablePacketIsDecidedNotHeld) {
  auto in = Make();
  QueuedPacket junk;
  junk.id = 70;
  junk.hook = kHookLocalOut;
  junk.hw_protocol = 0x0800;
  junk.length = 3;
  junk.data[0] = 0x45;
  junk.received = std::chrono::steady_clock::now();
  in->Handle(junk);
  EXPECT_EQ(queue_.VerdictFor(70), QueueVerdict::kAccept);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].pid, 0);
  // It may be anyone's: the verdict function is told to fail closed.
  EXPECT_TRUE(seen_[0].owner_unknown);
  EXPECT_EQ(in->stats().unparsed, 1u);
  // A SYN-ACK is not a new connection either (the rules never queue one).
  TestPacket synack;
  synack.tcp_flags = 0x12;
  in->Handle(synack.Queued(71));
  EXPECT_EQ(queue_.VerdictFor(71), QueueVerdict::kAccept);
  EXPECT_FALSE(seen_.back().owner_unknown);
}

TEST_F(InterceptorTest, LongCommandNameIsCutToSixteenBytes) {
  LiveConnection c;
  c.name = "a-very-long-command-name";
  c.family = AF_INET;
  kestrune_info e = MakeConnectionEvent(c, Verdict{}).record;
  EXPECT_EQ(std::string(e.procName), "a-very-long-comm");
  EXPECT_EQ(e.procName[16], '\0');
}

TEST_F(InterceptorTest, RunHandlesQueuedPacketsAndLogsAnOverflowAsFailOpen) {
  CapturingLogSink log;
  TestPacket p;
  Own(p, 4321, 1111);
  auto in = Make();
  std::thread t([&] { in->Run(); });
  queue_.Inject(p.Queued(80));
  queue_.InjectOverflow();
  TestPacket q = p;
  q.sport = 40100;
  queue_.Inject(q.Queued(81));
  EXPECT_TRUE(queue_.WaitForVerdicts(2, 2000));
  in->Stop();
  t.join();
  EXPECT_EQ(in->stats().overflows, 1u);
  EXPECT_EQ(log.Count("fail open"), 1u);
  EXPECT_EQ(queue_.VerdictFor(80), QueueVerdict::kAccept);
  EXPECT_EQ(queue_.VerdictFor(81), QueueVerdict::kAccept);
}

TEST_F(InterceptorTest, AFailedVerdictIsCounted) {
  TestPacket p;
  auto in = Make();
  queue_.FailVerdicts(ENOBUFS);
  in->Handle(p.Queued(90));
  EXPECT_EQ(in->stats().verdict_errors, 1u);
}

// With a reject mark, a blocked outgoing TCP connect whose owner is known
// is sent to the reject rule; everything else that is blocked is dropped.
TEST_F(InterceptorTest, OnlyABlockedOutgoingTcpConnectOfAKnownOwnerIsRejected) {
  block_ = [](const LiveConnection&) { return true; };
  struct Case {
    const char* what;
    int protocol;
    uint8_t hook;
    bool owned;
    uint32_t mark;         // the packet's mark when queued
    uint32_t reject_mark;  // the interceptor's
    QueueVerdict want;
  } cases[] = {
      {"outgoing TCP of a known owner", IPPROTO_TCP, kHookLocalOut, true, 0x5, 0x40000000,
       QueueVerdict::kReject},
      {"no reject rule", IPPROTO_TCP, kHookLocalOut, true, 0, 0, QueueVerdict::kDrop},
      {"incoming SYN", IPPROTO_TCP, kHookLocalIn, true, 0, 0x40000000, QueueVerdict::kDrop},
      {"UDP", IPPROTO_UDP, kHookLocalOut, true, 0, 0x40000000, QueueVerdict::kDrop},
      {"back again with the reject mark", IPPROTO_TCP, kHookLocalOut, true, 0x40000000, 0x40000000,
       QueueVerdict::kDrop},
      {"owner not found", IPPROTO_TCP, kHookLocalOut, false, 0, 0x40000000, QueueVerdict::kDrop},
  };
  uint32_t id = 100;
  uint16_t port = 41000;
  for (const Case& c : cases) {
    TestPacket p;
    p.protocol = c.protocol;
    p.sport = port++;
    bool out = c.hook == kHookLocalOut;
    if (c.owned) {
      Own(p, 4321, 6000 + id, out);
    } else {
      // A user's socket that no process holds: in flight, say.
      diag_.AddSocket(TupleOf(p, out), SocketInfo{6000 + id, 1000});
    }
    LiveInterceptor::Options o;
    o.reject_mark = c.reject_mark;
    auto in = Make(o);
    QueuedPacket q = p.Queued(id, c.hook);
    q.mark = c.mark;
    in->Handle(q);
    EXPECT_EQ(queue_.VerdictFor(id), c.want) << c.what;
    // The packet's own mark goes with the verdict, for the queue to add to.
    EXPECT_EQ(queue_.verdicts().back().mark, c.mark) << c.what;
    ++id;
  }
}

// A socket whose holder is not found may be any application's: the verdict
// function is told so (and fails closed on it), and the SYN that comes again
// gets a new search, whose owner is then reported.
TEST_F(InterceptorTest, AnOwnerNotFoundIsMarkedUnknownAndSearchedForAgain) {
  block_ = [](const LiveConnection& c) { return c.owner_unknown || c.name == "curl"; };
  TestPacket p;
  p.dport = 8443;
  diag_.AddSocket(TupleOf(p, true), SocketInfo{7001, 1000});
  auto in = Make();
  in->Handle(p.Queued(30));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(seen_[0].owner_unknown);
  EXPECT_EQ(seen_[0].pid, 0);
  EXPECT_EQ(queue_.VerdictFor(30), QueueVerdict::kDrop);
  EXPECT_EQ(in->stats().owner_not_found, 1u);
  // Now the process holds it (it got the socket handed over).
  procs_.AddSocketFd(4321, 9, 7001);
  in->Handle(p.Queued(31));
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_FALSE(seen_[1].owner_unknown);
  EXPECT_EQ(seen_[1].pid, 4321);
  EXPECT_EQ(queue_.VerdictFor(31), QueueVerdict::kDrop);  // blocked by name
  ASSERT_EQ(events_.size(), 2u);  // same verdict, but now with its owner
  EXPECT_EQ(events_[1].pid, 4321);
  EXPECT_STREQ(events_[1].procName, "curl");

  // root's socket that no process holds is taken for the kernel's own: its
  // empty name is judged as before.
  TestPacket k = p;
  k.sport = 40777;
  diag_.AddSocket(TupleOf(k, true), SocketInfo{7002, 0});
  in->Handle(k.Queued(32));
  EXPECT_FALSE(seen_.back().owner_unknown);
  EXPECT_EQ(queue_.VerdictFor(32), QueueVerdict::kAccept);
}

// The kernel lets packets pass without a verdict when the queue is full
// (fail open): Run reads the counts and logs them, the first at once and
// then at most once per interval, with what came meanwhile.
TEST_F(InterceptorTest, PacketsThatPassedOrWereLostUndecidedAreLoggedRateLimited) {
  CapturingLogSink log;
  LiveInterceptor::Options o;
  o.counters_interval = std::chrono::milliseconds(10);
  o.unjudged_log_interval = std::chrono::milliseconds(400);
  auto in = Make(o);
  std::thread t([&] { in->Run(); });
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 300 && log.Count(text) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log.Count(text);
  };
  QueueCounters c;
  c.unjudged = 5;
  queue_.SetCounters(c);
  EXPECT_EQ(wait_for("5 new connections passed without a verdict"), 1u);
  EXPECT_EQ(log.Count("fail open"), 1u);
  auto first = std::chrono::steady_clock::now();
  c.unjudged = 9;
  c.dropped = 2;
  queue_.SetCounters(c);
  EXPECT_EQ(wait_for("4 new connections passed without a verdict (the packet queue was full or "
                     "not being read: fail open) and 2 were dropped undecided since the last "
                     "report"),
            1u);
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(350));
  in->Stop();
  t.join();
  EXPECT_EQ(log.Count("passed without a verdict"), 2u);
  EXPECT_EQ(in->stats().unjudged, 9u);
  EXPECT_EQ(in->stats().lost, 2u);
}

// A machine of many processes, as the packet path meets it when its budget
// runs out early: the owner of the socket (pid 500) is older than forty
// others of its uid, and the packet path's search may look at four.
class DeferredSearchTest : public InterceptorTest {
 protected:
  DeferredSearchTest() : quick_(&diag_, &procs_, QuickOptions()), searches_(&search_diag_, &procs_) {
    EXPECT_TRUE(search_diag_.Open().ok());
    procs_.AddProcess(500, 1000, "server", "/usr/bin/server");
    for (int pid = 1000; pid < 1040; ++pid) procs_.AddProcess(pid, 1000, "idle", "/usr/bin/idle");
  }
  static OwnerCache::Options QuickOptions() {
    OwnerCache::Options o;
    o.max_scans = 4;
    o.min_scans = 4;
    return o;
  }
  // Process 500 holds the socket of `p` (both diag sockets know it).
  void OwnByServer(const TestPacket& p, uint64_t inode, bool outgoing = true) {
    SocketTuple t = TupleOf(p, outgoing);
    diag_.AddSocket(t, SocketInfo{inode, 1000});
    search_diag_.AddSocket(t, SocketInfo{inode, 1000});
    procs_.AddSocketFd(500, static_cast<int>(inode % 1000), inode);
  }
  std::unique_ptr<LiveInterceptor> MakeDeferring(LiveInterceptor::Options o = LiveInterceptor::Options()) {
    auto in = std::make_unique<LiveInterceptor>(
        &queue_, &quick_,
        [this](const LiveConnection& c) {
          std::lock_guard<std::mutex> lock(mu_);
          seen_.push_back(c);
          // As the stand-in: unknown fails closed.
          return c.owner_unknown ? Verdict{true, VerdictReason::kOwnerUnknown, 0} : Verdict{};
        },
        [this](const ConnectionEvent& e) {
          std::lock_guard<std::mutex> lock(mu_);
          events_.push_back(e.record);
        },
        o);
    in->set_deferred_searches(&searches_);
    return in;
  }

  FakeSocketDiag search_diag_;
  OwnerCache quick_;
  DeferredSearches searches_;
  std::mutex mu_;
};

// The fault of a busy machine: the packet path's search runs out, and the
// allowed connection used to fail closed as of an unknown owner. Its search
// goes on instead and finds the owner, and the packet is accepted as its.
TEST_F(DeferredSearchTest, ASearchThatRunsOutGoesOnAndItsConnectionIsDecidedAsTheOwners) {
  TestPacket p;
  p.src = "192.0.2.5";
  p.dst = "192.0.2.1";
  p.sport = 50001;
  p.dport = 8080;
  OwnByServer(p, 4242, /*outgoing=*/false);  // an incoming SYN at the server's listener
  auto in = MakeDeferring();
  in->Handle(p.Queued(1, kHookLocalIn));
  EXPECT_EQ(queue_.VerdictFor(1), QueueVerdict::kAccept);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].pid, 500);
  EXPECT_STREQ(events_[0].procName, "server");
  EXPECT_EQ(events_[0].blocked, 0u);
  ASSERT_EQ(seen_.size(), 1u) << "decided once, when the search ended";
  EXPECT_FALSE(seen_[0].owner_unknown);
  EXPECT_EQ(in->stats().deferred, 1u);
  EXPECT_EQ(in->stats().deferred_found, 1u);
  EXPECT_EQ(in->stats().owner_not_found, 0u);

  // The packet path learnt where the listener is: its next SYN is found
  // there, without another long search.
  TestPacket q = p;
  q.sport = 50002;
  diag_.AddSocket(TupleOf(q, false), SocketInfo{4242, 1000});
  in->Handle(q.Queued(2, kHookLocalIn));
  EXPECT_EQ(queue_.VerdictFor(2), QueueVerdict::kAccept);
  EXPECT_EQ(in->stats().deferred, 1u);
  EXPECT_EQ(events_.back().pid, 500);

  // Without the deferred searches (and with a cache that has not learnt
  // anything yet) the same kind of packet fails closed.
  LiveInterceptor::Options o;
  OwnerCache fresh(&diag_, &procs_, QuickOptions());
  auto plain = std::make_unique<LiveInterceptor>(
      &queue_, &fresh,
      [](const LiveConnection& c) {
        return c.owner_unknown ? Verdict{true, VerdictReason::kOwnerUnknown, 0} : Verdict{};
      },
      nullptr, o);
  TestPacket r = p;
  r.sport = 50003;
  r.dport = 8081;
  OwnByServer(r, 4343, false);
  plain->Handle(r.Queued(3, kHookLocalIn));
  EXPECT_EQ(queue_.VerdictFor(3), QueueVerdict::kDrop);
}

// Only a search that ends without an owner fails closed: one that has looked
// through every process and found no holder, or one whose packet has waited
// its time.
TEST_F(DeferredSearchTest, ASearchThatEndsWithoutAnOwnerFailsClosed) {
  struct Case {
    const char* what;
    bool held;
    std::chrono::seconds age;  // of the packet when it is read
  } cases[] = {
      {"nobody holds the socket", false, std::chrono::seconds(0)},
      {"the packet has waited longer than it may", true, std::chrono::seconds(10)},
  };
  uint32_t id = 10;
  for (const Case& c : cases) {
    events_.clear();
    TestPacket p;
    p.sport = static_cast<uint16_t>(41000 + id);
    p.dport = 9000;
    if (c.held) {
      OwnByServer(p, 5000 + id);
    } else {
      diag_.AddSocket(TupleOf(p, true), SocketInfo{5000 + id, 1000});
      search_diag_.AddSocket(TupleOf(p, true), SocketInfo{5000 + id, 1000});
    }
    auto in = MakeDeferring();
    QueuedPacket q = p.Queued(id);
    q.received -= c.age;
    in->Handle(q);
    EXPECT_EQ(queue_.VerdictFor(id), QueueVerdict::kDrop) << c.what;
    ASSERT_EQ(events_.size(), 1u) << c.what;
    EXPECT_EQ(events_[0].pid, 0) << c.what;
    EXPECT_EQ(events_[0].blocked, 1u) << c.what;
    EXPECT_EQ(in->stats().deferred, 1u) << c.what;
    EXPECT_EQ(in->stats().deferred_found, 0u) << c.what;
    ++id;
  }
}

// On the packet thread (Run): the packets wait while the search goes on,
// a retransmission joins its first packet, and past max_waiting a packet
// fails closed at once rather than take more of the kernel's queue.
TEST_F(DeferredSearchTest, WaitingPacketsAreBoundedAndDecidedWhenTheSearchEnds) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::thread::id run_thread;
  // The search thread's scans wait at the gate; the packet path's do not.
  procs_.set_on_scan([&](int) {
    std::unique_lock<std::mutex> lock(gate_mu);
    if (std::this_thread::get_id() == run_thread) return;
    gate_cv.wait(lock, [&] { return open; });
  });
  TestPacket a;
  a.sport = 42001;
  OwnByServer(a, 6001);
  TestPacket b;
  b.sport = 42002;
  OwnByServer(b, 6002);
  LiveInterceptor::Options o;
  o.max_waiting = 2;
  auto in = MakeDeferring(o);
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    t = std::thread([&] { in->Run(); });
    run_thread = t.get_id();
  }
  queue_.Inject(a.Queued(1));
  queue_.Inject(a.Queued(2));  // the same SYN again
  queue_.Inject(b.Queued(3));  // no room to wait: fails closed at once
  ASSERT_TRUE(queue_.WaitForVerdicts(1, 2000));
  EXPECT_EQ(queue_.VerdictFor(3), QueueVerdict::kDrop);
  EXPECT_FALSE(queue_.VerdictFor(1).has_value());
  EXPECT_FALSE(queue_.VerdictFor(2).has_value());
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(queue_.WaitForVerdicts(3, 2000));
  in->Stop();
  t.join();
  procs_.set_on_scan(nullptr);
  EXPECT_EQ(queue_.VerdictFor(1), QueueVerdict::kAccept);
  EXPECT_EQ(queue_.VerdictFor(2), QueueVerdict::kAccept);
  LiveInterceptor::Stats st = in->stats();
  EXPECT_EQ(st.deferred, 1u);
  EXPECT_EQ(st.deferred_found, 1u);
  EXPECT_EQ(st.deferred_full, 1u);
  std::lock_guard<std::mutex> lock(mu_);
  size_t of_a = 0;
  for (const kestrune_info& e : events_) of_a += e.pid == 500 && e.blocked == 0;
  EXPECT_EQ(of_a, 1u) << "connection a is reported once, with its owner";
}

TEST(EventQueueTest, DeliversInOrderOnItsOwnThreadAndDropsWhenFull) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> got;
  std::thread::id delivery_thread;
  {
    CapturingLogSink log;
    EventQueue q(
        [&](const ConnectionEvent& e) {
          std::unique_lock<std::mutex> lock(mu);
          delivery_thread = std::this_thread::get_id();
          cv.wait(lock, [&] { return release; });
          got.push_back(e.record.pid);
        },
        4);
    ConnectionEvent e;
    int accepted = 0;
    // The first is taken by the (blocked) delivery thread, four wait; the
    // rest are dropped, and Push never waits.
    for (int i = 0; i < 10; ++i) {
      e.record.pid = i;
      accepted += q.Push(e) ? 1 : 0;
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(accepted, 5);
    EXPECT_EQ(q.dropped(), 5u);
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(q.Drain(2000));
    EXPECT_EQ(log.Count("5 connection events were dropped"), 1u);
  }
  EXPECT_EQ(got, std::vector<int>({0, 1, 2, 3, 4}));
  EXPECT_NE(delivery_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace kestrune
