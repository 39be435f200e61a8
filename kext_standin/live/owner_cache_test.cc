#include "kext_standin/live/owner_cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/base/clock_fake.h"
#include "platform/netfilter/sock_diag_fake.h"
#include "platform/process/proc_sockets_fake.h"

namespace kestrune {
namespace {

SocketTuple Tuple(uint16_t local_port) {
  SocketTuple t;
  t.family = AF_INET;
  t.protocol = IPPROTO_TCP;
  inet_pton(AF_INET, "127.0.0.1", t.local_addr);
  inet_pton(AF_INET, "127.0.0.1", t.remote_addr);
  t.local_port = local_port;
  t.remote_port = 80;
  return t;
}

class OwnerCacheTest : public ::testing::Test {
 protected:
  OwnerCacheTest() {
    EXPECT_TRUE(diag_.Open().ok());
    // A small machine: pids 1..5 of root, 100..102 of uid 1000, 500 of 1001.
    for (int pid : {1, 2, 3, 4, 5}) procs_.AddProcess(pid, 0, "root" + std::to_string(pid), "");
    for (int pid : {100, 101, 102}) {
      procs_.AddProcess(pid, 1000, "user" + std::to_string(pid), "/usr/bin/u");
      procs_.AddSocketFd(pid, 3, 9000 + static_cast<uint64_t>(pid));
    }
    procs_.AddProcess(500, 1001, "other", "/usr/bin/other");
  }

  OwnerCache MakeCache(OwnerCache::Options o = OwnerCache::Options()) {
    return OwnerCache(&diag_, &procs_, o, &clock_);
  }

  Clock::time_point Later() { return clock_.Now() + std::chrono::seconds(1); }

  FakeSocketDiag diag_;
  FakeProcessSockets procs_;
  FakeClock clock_;
};

TEST_F(OwnerCacheTest, FindsTheHolderAndItsNameAndPath) {
  procs_.AddSocketFd(101, 7, 4242);
  diag_.AddSocket(Tuple(40000), SocketInfo{4242, 1000});
  OwnerCache cache = MakeCache();
  ProcessIdentity who = cache.Find(Tuple(40000), 1000u, Later());
  EXPECT_EQ(who.pid, 101);
  EXPECT_EQ(who.name, "user101");
  EXPECT_EQ(who.path, "/usr/bin/u");
}

TEST_F(OwnerCacheTest, ASecondLookupOfTheSameSocketScansNothing) {
  procs_.AddSocketFd(102, 5, 4242);
  OwnerCache cache = MakeCache();
  ASSERT_EQ(cache.FindPidOfInode(4242, 1000u, Later()), 102);
  int scans = procs_.scans();
  int checks = procs_.inode_checks();
  EXPECT_EQ(cache.FindPidOfInode(4242, 1000u, Later()), 102);
  EXPECT_EQ(procs_.scans(), scans);
  EXPECT_EQ(procs_.inode_checks(), checks + 1);  // one readlink confirms it
}

TEST_F(OwnerCacheTest, TheLastOwnerIsTriedFirstForANewSocket) {
  procs_.AddSocketFd(100, 4, 1);
  OwnerCache cache = MakeCache();
  ASSERT_EQ(cache.FindPidOfInode(1, 1000u, Later()), 100);
  // 100 opens another socket: found by scanning 100 alone.
  procs_.AddSocketFd(100, 5, 2);
  int scans = procs_.scans();
  EXPECT_EQ(cache.FindPidOfInode(2, 1000u, Later()), 100);
  EXPECT_EQ(procs_.scans(), scans + 1);
}

TEST_F(OwnerCacheTest, ProcessesOfTheSocketsUidAreScannedBeforeOthers) {
  procs_.AddSocketFd(500, 3, 77);
  OwnerCache cache = MakeCache();
  std::vector<int> order;
  procs_.set_on_scan([&](int pid) { order.push_back(pid); });
  EXPECT_EQ(cache.FindPidOfInode(77, 1001u, Later()), 500);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), 500);
  EXPECT_EQ(order.size(), 1u);
}

TEST_F(OwnerCacheTest, WithoutAUidNewestProcessesComeFirst) {
  procs_.AddSocketFd(500, 3, 77);
  OwnerCache cache = MakeCache();
  std::vector<int> order;
  procs_.set_on_scan([&](int pid) { order.push_back(pid); });
  EXPECT_EQ(cache.FindPidOfInode(77, std::nullopt, Later()), 500);
  EXPECT_EQ(order, std::vector<int>({500}));
}

TEST_F(OwnerCacheTest, TheDaemonsProcessesAreTriedBeforeTheListing) {
  // 600 is not in the /proc listing yet (too new for it, and the listing is
  // kept for a while here), but the daemon has reported it.
  OwnerCache::Options o;
  o.listing_ttl = std::chrono::seconds(10);
  OwnerCache cache = MakeCache(o);
  ASSERT_EQ(cache.FindPidOfInode(9100, 1000u, Later()), 100);  // takes a listing
  procs_.AddProcess(600, 1000, "fresh", "/usr/bin/fresh");
  procs_.AddSocketFd(600, 3, 66);
  int listings = procs_.list_pids_calls();
  std::vector<int> order;
  procs_.set_on_scan([&](int pid) { order.push_back(pid); });
  cache.set_pid_source([] { return std::vector<int>{600}; });
  EXPECT_EQ(cache.FindPidOfInode(66, 1000u, Later()), 600);
  EXPECT_EQ(procs_.list_pids_calls(), listings);
  // Only the recent owner (100) went before it.
  EXPECT_EQ(order, std::vector<int>({100, 600}));
}

TEST_F(OwnerCacheTest, AProcessYoungerThanTheListingIsFoundByListingAgain) {
  OwnerCache::Options o;
  o.listing_ttl = std::chrono::seconds(10);
  OwnerCache cache = MakeCache(o);
  ASSERT_EQ(cache.FindPidOfInode(9100, 1000u, Later()), 100);
  procs_.AddProcess(700, 1000, "young", "/usr/bin/young");
  procs_.AddSocketFd(700, 3, 70);
  int listings = procs_.list_pids_calls();
  EXPECT_EQ(cache.FindPidOfInode(70, 1000u, Later()), 700);
  EXPECT_EQ(procs_.list_pids_calls(), listings + 1);
}

// By default each miss lists again, and a process new in that listing is
// scanned before every older one, whatever its pid.
TEST_F(OwnerCacheTest, ANewcomerIsScannedFirst) {
  OwnerCache cache = MakeCache();
  ASSERT_EQ(cache.FindPidOfInode(9100, 1000u, Later()), 100);
  procs_.AddProcess(50, 1000, "wrapped", "/usr/bin/w");  // a low pid, after wrap-around
  procs_.AddSocketFd(50, 3, 5050);
  std::vector<int> order;
  procs_.set_on_scan([&](int pid) { order.push_back(pid); });
  EXPECT_EQ(cache.FindPidOfInode(5050, 1000u, Later()), 50);
  EXPECT_EQ(order, std::vector<int>({100, 50}));
}

TEST_F(OwnerCacheTest, PrimingMakesLaterProcessesNewcomers) {
  OwnerCache cache = MakeCache();
  cache.Prime();
  procs_.AddProcess(60, 1000, "late", "/usr/bin/late");
  procs_.AddSocketFd(60, 3, 6060);
  std::vector<int> order;
  procs_.set_on_scan([&](int pid) { order.push_back(pid); });
  EXPECT_EQ(cache.FindPidOfInode(6060, 1000u, Later()), 60);
  EXPECT_EQ(order, std::vector<int>({60}));
}

TEST_F(OwnerCacheTest, AHotDescriptorIsCheckedBeforeAScan) {
  procs_.AddSocketFd(101, 9, 901);
  OwnerCache cache = MakeCache();
  ASSERT_EQ(cache.FindPidOfInode(901, 1000u, Later()), 101);
  // The process closes it and opens a new socket at the same descriptor.
  procs_.CloseFd(101, 9);
  procs_.AddSocketFd(101, 9, 902);
  int scans = procs_.scans();
  EXPECT_EQ(cache.FindPidOfInode(902, 1000u, Later()), 101);
  EXPECT_EQ(procs_.scans(), scans);
}

TEST_F(OwnerCacheTest, AMovedSocketIsFoundAtItsNewHolder) {
  procs_.AddSocketFd(101, 8, 55);
  OwnerCache cache = MakeCache();
  ASSERT_EQ(cache.FindPidOfInode(55, 1000u, Later()), 101);
  procs_.CloseFd(101, 8);
  procs_.AddSocketFd(102, 9, 55);
  EXPECT_EQ(cache.FindPidOfInode(55, 1000u, Later()), 102);
}

TEST_F(OwnerCacheTest, TheSearchStopsAtTheDeadline) {
  procs_.AddSocketFd(1, 3, 88);  // the oldest process: scanned last
  OwnerCache::Options o;
  o.min_scans = 0;
  OwnerCache cache = MakeCache(o);
  auto deadline = clock_.Now() + std::chrono::microseconds(300);
  // Each scan takes 100 microseconds.
  procs_.set_on_scan([&](int) { clock_.Advance(std::chrono::microseconds(100)); });
  bool complete = true;
  EXPECT_EQ(cache.FindPidOfInode(88, 1000u, deadline, &complete), 0);
  EXPECT_FALSE(complete);
  EXPECT_LE(procs_.scans(), 4);
}

// The daemon's list is what its clients sent: 65,536 made-up pids must
// neither be tried one by one nor keep the real owner from being found.
TEST_F(OwnerCacheTest, MadeUpDaemonPidsCostNothing) {
  procs_.AddSocketFd(500, 6, 5555);
  OwnerCache cache = MakeCache();
  std::vector<int> fake;
  for (int pid = 200000; pid < 200000 + 65536; ++pid) fake.push_back(pid);
  cache.set_pid_source([&] { return fake; });
  procs_.set_on_scan([&](int) { clock_.Advance(std::chrono::microseconds(20)); });
  bool complete = true;
  EXPECT_EQ(
      cache.FindPidOfInode(5555, 1001u, clock_.Now() + std::chrono::milliseconds(4), &complete),
      500);
  EXPECT_LE(procs_.scans(), 2);
}

// Asked which of the running processes it reported, the daemon's side does
// work in the number running; those it names are tried first.
TEST_F(OwnerCacheTest, AFilterNamesTheDaemonsProcessesAmongTheRunning) {
  procs_.AddSocketFd(3, 6, 3333);
  OwnerCache cache = MakeCache();
  size_t asked = 0;
  cache.set_pid_filter([&](const std::vector<int>& pids) {
    asked = pids.size();
    std::vector<int> known;
    for (int pid : pids) {
      if (pid == 3 || pid == 2) known.push_back(pid);
    }
    return known;
  });
  std::vector<int> order;
  procs_.set_on_scan([&](int pid) { order.push_back(pid); });
  EXPECT_EQ(cache.FindPidOfInode(3333, std::nullopt, Later()), 3);
  EXPECT_EQ(asked, 9u);  // the machine's nine processes
  EXPECT_EQ(order, std::vector<int>({3}));
}

// However many processes there are, one search lists the descriptors of at
// most max_scans of them, and then says it did not look everywhere.
TEST_F(OwnerCacheTest, OneSearchScansAtMostItsLimitAndSaysSo) {
  for (int pid = 10000; pid < 15000; ++pid) procs_.AddProcess(pid, 1000, "many", "/usr/bin/many");
  OwnerCache::Options o;
  o.max_scans = 64;
  OwnerCache cache = MakeCache(o);
  diag_.AddSocket(Tuple(4100), SocketInfo{4242, 1000});
  ProcessIdentity who = cache.Find(Tuple(4100), 1000u, Later());
  EXPECT_EQ(who.pid, 0);
  EXPECT_EQ(who.status, OwnerStatus::kNotFound);
  EXPECT_LE(procs_.scans(), 64);

  // On a small machine the search goes through everyone: nobody holds it.
  OwnerCache small = MakeCache();
  for (int pid = 10000; pid < 15000; ++pid) procs_.RemoveProcess(pid);
  who = small.Find(Tuple(4100), 1000u, Later());
  EXPECT_EQ(who.status, OwnerStatus::kUnheld);
  EXPECT_EQ(who.socket_uid, 1000u);
  // And a found one says so.
  procs_.AddSocketFd(102, 8, 4242);
  EXPECT_EQ(small.Find(Tuple(4100), 1000u, Later()).status, OwnerStatus::kFound);
}

// On a machine of many processes the listing alone can use up the time: the
// first processes are tried all the same, a newcomer (the likeliest owner)
// among them, and then the search stops.
TEST_F(OwnerCacheTest, TheFirstFewAreTriedEvenWhenTheListingUsedTheTimeUp) {
  for (int pid = 10000; pid < 10100; ++pid) procs_.AddProcess(pid, 1000, "many", "/usr/bin/many");
  OwnerCache::Options o;
  o.min_scans = 4;
  OwnerCache cache = MakeCache(o);
  cache.Prime();
  procs_.AddProcess(20000, 1000, "new", "/usr/bin/new");
  procs_.AddSocketFd(20000, 3, 2020);
  // The deadline has passed by the time the search gets to scanning.
  EXPECT_EQ(cache.FindPidOfInode(2020, 1000u, clock_.Now()), 20000);
  // Not found among the first four: the search ends there.
  int scans = procs_.scans();
  bool complete = true;
  EXPECT_EQ(cache.FindPidOfInode(4242, 1000u, clock_.Now(), &complete), 0);
  EXPECT_FALSE(complete);
  EXPECT_LE(procs_.scans() - scans, 4);
}

TEST_F(OwnerCacheTest, KernelThreadsAreNeverScanned) {
  for (int pid : {1000, 1001, 1002}) {
    procs_.AddProcess(pid, 0, "kworker", "");
    procs_.SetKernelThread(pid, true);
  }
  procs_.AddSocketFd(3, 3, 33);
  OwnerCache cache = MakeCache();
  EXPECT_EQ(cache.FindPidOfInode(33, 0u, Later()), 3);
  EXPECT_EQ(cache.FindPidOfInode(34, 0u, Later()), 0);
  for (int pid : {1000, 1001, 1002}) EXPECT_EQ(procs_.scans_of(pid), 0) << pid;
}

TEST_F(OwnerCacheTest, UnknownSocketGivesPidZeroAndEmptyName) {
  OwnerCache cache = MakeCache();
  ProcessIdentity who = cache.Find(Tuple(1234), 1000u, Later());
  EXPECT_EQ(who.pid, 0);
  EXPECT_EQ(who.name, "");
  EXPECT_EQ(who.path, "");
  // A socket that sock_diag knows but no process holds (already closed).
  diag_.AddSocket(Tuple(1235), SocketInfo{31337, 1000});
  who = cache.Find(Tuple(1235), 1000u, Later());
  EXPECT_EQ(who.pid, 0);
  EXPECT_EQ(who.name, "");
  // A failing netlink lookup, and a socket in TIME_WAIT (inode 0).
  diag_.AddSocket(Tuple(1236), SocketInfo{0, 0});
  EXPECT_EQ(cache.Find(Tuple(1236), std::nullopt, Later()).pid, 0);
  diag_.FailLookups(EIO);
  EXPECT_EQ(cache.Find(Tuple(1235), 1000u, Later()).pid, 0);
}

TEST_F(OwnerCacheTest, UsesTheSocketUidWhenTheQueueGaveNone) {
  procs_.AddSocketFd(500, 4, 99);
  diag_.AddSocket(Tuple(2000), SocketInfo{99, 1001});
  OwnerCache cache = MakeCache();
  std::vector<int> order;
  procs_.set_on_scan([&](int pid) { order.push_back(pid); });
  EXPECT_EQ(cache.Find(Tuple(2000), std::nullopt, Later()).pid, 500);
  EXPECT_EQ(order, std::vector<int>({500}));
}

TEST_F(OwnerCacheTest, AProcessWhoseExecutableIsGoneKeepsItsPid) {
  procs_.AddProcess(800, 1000, "gone", "");
  procs_.AddSocketFd(800, 3, 808);
  diag_.AddSocket(Tuple(3000), SocketInfo{808, 1000});
  OwnerCache cache = MakeCache();
  ProcessIdentity who = cache.Find(Tuple(3000), 1000u, Later());
  EXPECT_EQ(who.pid, 800);
  EXPECT_EQ(who.name, "gone");
  EXPECT_EQ(who.path, "");
}

}  // namespace
}  // namespace kestrune
