#include "daemon/process_scanner.h"

#include <gtest/gtest.h>

#include <set>

#include "kext_client/fake_kext.h"
#include "kext_client/sha1_digest.h"
#include "kext_client/utf8.h"
#include "platform/base/file_stream_fake.h"
#include "platform/base/log.h"
#include "platform/kernctl/kernctl_fake.h"
#include "platform/process/daemon_host_fake.h"
#include "platform/process/proc_events_fake.h"
#include "platform/process/process_table_fake.h"

namespace kestrune {
namespace {

using Op = FakeKernelControl::Op;

std::string Digest(const std::string& bytes) {
  FakeFileStreams fs;
  fs.AddFile("/f", {bytes});
  return *SHA1DigestOfFile("/f", 4096, &fs);
}

class ScannerTest : public ::testing::Test {
 public:
  void SetUp() override { scanner.set_queue(static_cast<int>(queue.kqueue().value)); }

  // A process whose executable's contents are `bytes` (none: unreadable).
  void Proc(int32_t pid, int32_t ppid, std::string comm, std::optional<std::string> path,
            std::optional<std::string> bytes = "exe") {
    table.Add({pid, ppid, comm, path, true});
    if (path && bytes && !files_added.count(*path)) {
      files.AddFile(*path, {*bytes});
      files_added.insert(*path);
    }
  }
  std::set<int32_t> Tracked() const {
    std::set<int32_t> s;
    for (const auto& [k, v] : scanner.procRegistry()) s.insert(static_cast<int32_t>(v->pid()));
    return s;
  }
  std::set<int32_t> InFilter() {
    std::set<int32_t> s;
    for (const auto& [pid, p] : kext.procs()) s.insert(pid);
    return s;
  }
  size_t Adds() { return kext.control()->CountCalls(Op::kSetsockopt, KESTRUNER_ADDPROC); }
  size_t Removes() { return kext.control()->CountCalls(Op::kSetsockopt, KESTRUNER_DELPROC); }
  void Event(uintptr_t pid, uint32_t fflags) {
    KEvent ev;
    ev.ident = pid;
    ev.filter = kEVFILT_PROC;
    ev.fflags = fflags;
    scanner.handleProcessEvent(ev);
  }

  CapturingLogSink log;
  FakeKext kext;
  KestruneClient client{kext.control()};
  FakeProcessTable table;
  FakeKernelQueue queue;
  FakeFileStreams files;
  std::set<std::string> files_added;
  FakeDaemonHost host;
  ShutdownLatch latch{&host};
  ProcessScanner scanner{&client, &table, &queue, &files, &latch};
};

TEST_F(ScannerTest, StartupScanTracksEachProcessByItsExecNameAndWatchesAll) {
  Proc(0, 0, "kernel_task", std::nullopt);
  Proc(1, 0, "init", "/sbin/init");
  Proc(2, 0, "kthreadd", std::nullopt);           // kernel thread: no path
  Proc(100, 1, "bash", "/usr/bin/bash");
  Proc(101, 1, "python3", "/usr/bin/python3.11");  // prefix of the file name
  Proc(102, 1, "foo", "/usr/bin/bar");             // renamed: goes by its file's name
  Proc(103, 1, "", "/usr/bin/x");                  // no name: the file's
  Proc(104, 1, "\xff\xfe", "/usr/bin/\xff\xfe");   // not UTF-8
  Proc(105, 1, "bin", "/usr/bin/true");            // the directory does not count
  scanner.scanProcesses(true);

  EXPECT_EQ(Tracked(), (std::set<int32_t>{1, 100, 101, 102, 103, 105}));
  EXPECT_STREQ(kext.procs().at(102).command, "bar");
  EXPECT_STREQ(kext.procs().at(103).command, "x");
  EXPECT_STREQ(kext.procs().at(105).command, "true");
  EXPECT_EQ(InFilter(), Tracked());
  EXPECT_EQ(queue.watched(), (std::set<uintptr_t>{0, 1, 2, 100, 101, 102, 103, 104, 105}));
  for (const KEvent& c : queue.changes()) {
    EXPECT_EQ(c.filter, kEVFILT_PROC);
    EXPECT_EQ(c.flags, 0x21);
    EXPECT_EQ(c.fflags, 0xE0000000u);
  }
  kestrune_proc r = kext.procs().at(101);
  EXPECT_STREQ(r.command, "python3");
  EXPECT_STREQ(r.path, "/usr/bin/python3.11");
  EXPECT_EQ(std::string(r.hash), Digest("exe"));
  EXPECT_TRUE(scanner.procRegistry().count("101"));
  // pid 0 is never looked at beyond its watch,
  EXPECT_EQ(table.path_lookups(), 7u);  // nor is the kernel thread 2
}

TEST_F(ScannerTest, LongFileNameIsMatchedByTheFifteenBytesLinuxKeeps) {
  Proc(7, 1, "averyveryverylo", "/opt/x/averyveryverylongname");
  scanner.scanProcesses(true);
  ASSERT_EQ(Tracked(), std::set<int32_t>{7});
  kestrune_proc r = kext.procs().at(7);
  EXPECT_EQ(std::string(r.command), "averyveryverylo");
  EXPECT_EQ(r.command[15], '\0');
}

TEST_F(ScannerTest, ForkReusesParentDigestWithoutReadingTheFile) {
  Proc(100, 1, "bash", "/usr/bin/bash", "bash bytes");
  scanner.scanProcesses(true);
  size_t reads = files.reads();
  Proc(200, 100, "bash", "/usr/bin/bash");
  Proc(300, 1, "bash", "/usr/bin/bash");  // same executable, untracked parent
  Event(100, kNOTE_FORK);
  EXPECT_EQ(std::string(kext.procs().at(200).hash), Digest("bash bytes"));
  EXPECT_EQ(*scanner.procRegistry().at("200")->fileHash(), Digest("bash bytes"));
  // Nor was pid 300's: the same file was digested before.
  EXPECT_EQ(files.reads() - reads, 0u);
}

TEST_F(ScannerTest, StartupScanReadsEachFileOnce) {
  Proc(100, 1, "bash", "/usr/bin/bash", "bash bytes");
  Proc(200, 100, "bash", "/usr/bin/bash");
  scanner.scanProcesses(true);
  // 10 bytes take one read and the end.
  EXPECT_EQ(files.reads(), 2u);
  EXPECT_EQ(InFilter(), (std::set<int32_t>{100, 200}));
}

TEST_F(ScannerTest, EveryExecSendsTheRecordAgainSinceTheFilterDroppedTheDigest) {
  Proc(100, 1, "bash", "/usr/bin/bash", "bash bytes");
  scanner.scanProcesses(true);
  size_t adds = Adds();
  size_t reads = files.reads();
  Event(100, kNOTE_EXEC);
  EXPECT_EQ(Adds(), adds + 1);
  EXPECT_EQ(files.reads(), reads);  // the same file: its digest is known
  // A fork changes nothing of a process that runs on.
  Event(100, kNOTE_FORK);
  EXPECT_EQ(Adds(), adds + 1);

  files.AddFile("/usr/bin/python3", {"py bytes"});
  table.SetPath(100, "/usr/bin/python3", "python3");
  Event(100, kNOTE_EXEC);
  EXPECT_EQ(Adds(), adds + 2);
  kestrune_proc r = kext.procs().at(100);
  EXPECT_STREQ(r.command, "python3");
  EXPECT_STREQ(r.path, "/usr/bin/python3");
  EXPECT_EQ(std::string(r.hash), Digest("py bytes"));
  EXPECT_EQ(scanner.procRegistry().at("100")->command(), "python3");
}

TEST_F(ScannerTest, ExitIsHandledAsExitOnlyAndAlsoForUntrackedProcesses) {
  Proc(100, 1, "bash", "/usr/bin/bash");
  Proc(102, 1, "foo", "/usr/bin/bar", std::nullopt);
  table.SetPath(102, std::nullopt, "foo");  // no executable: never tracked
  scanner.scanProcesses(true);
  size_t fetches = table.fetches();
  table.Remove(100);
  Event(100, kNOTE_EXIT | kNOTE_FORK);
  EXPECT_EQ(table.fetches(), fetches);  // no rescan
  EXPECT_TRUE(Tracked().empty());
  EXPECT_TRUE(InFilter().empty());
  Event(102, kNOTE_EXIT);
  EXPECT_EQ(Removes(), 2u);
  // Its forks and execs still cause rescans.
  Event(102, kNOTE_FORK);
  EXPECT_EQ(table.fetches(), fetches + 1);
}


// The queue's name from the exec is the one the process goes by; without
// one, a renamed process goes by its executable's file name.
TEST_F(ScannerTest, TheExecNameFromTheQueueOutranksTheCurrentName) {
  Proc(100, 1, "firefox", "/usr/bin/curl");         // renamed since its exec
  Proc(101, 1, "python3", "/usr/bin/python3.11");   // started through a symlink
  Proc(102, 1, "x", "/usr/bin/python3.11");
  queue.exec_names[102] = "python3";                // the queue saw its exec
  scanner.scanProcesses(true);
  EXPECT_STREQ(kext.procs().at(100).command, "curl");
  EXPECT_STREQ(kext.procs().at(101).command, "python3");
  EXPECT_STREQ(kext.procs().at(102).command, "python3");
}

// What the digest is taken of: the file the process runs, as the kernel holds
// it, never what this mount namespace shows at its path; and a file that
// changed under the same path and inode is read again.
TEST_F(ScannerTest, DigestIsOfTheRunningFileNotOfItsPath) {
  Proc(100, 1, "trusted", "/opt/trusted", "trusted bytes");
  files.AddFile("/private/blockme", {"blockme bytes"});
  Proc(200, 1, "trusted", "/opt/trusted");
  // pid 200 runs another file that its own mount namespace shows at the
  // same path.
  table.SetExecutable(200, 77, "/private/blockme");
  scanner.scanProcesses(true);
  EXPECT_EQ(std::string(kext.procs().at(100).hash), Digest("trusted bytes"));
  EXPECT_EQ(std::string(kext.procs().at(200).hash), Digest("blockme bytes"));
  // Its fork runs the same file, whatever its parent's path says.
  Proc(201, 200, "trusted", "/opt/trusted");
  table.SetExecutable(201, 77, "/private/blockme");
  Event(200, kNOTE_FORK);
  EXPECT_EQ(std::string(kext.procs().at(201).hash), Digest("blockme bytes"));
}

TEST_F(ScannerTest, UnreadableExecutableIsTrackedWithEmptyHash) {
  Proc(100, 1, "secret", "/usr/bin/secret", std::nullopt);
  scanner.scanProcesses(true);
  ASSERT_EQ(Tracked(), std::set<int32_t>{100});
  EXPECT_FALSE(scanner.procRegistry().at("100")->fileHash().has_value());
  kestrune_proc r = kext.procs().at(100);
  for (char c : r.hash) EXPECT_EQ(c, 0);
  EXPECT_EQ(log.Count(""), 0u);  // no message for a failed digest
}

TEST_F(ScannerTest, PathLongerThanTheFieldIsCut) {
  std::string path = "/" + std::string(2000, 'd') + "/tool";
  Proc(100, 1, "tool", path);
  scanner.scanProcesses(true);
  kestrune_proc r = kext.procs().at(100);
  EXPECT_EQ(std::string(FieldText(r.path, sizeof(r.path))), path.substr(0, 1024));
  EXPECT_EQ(r.path[1024], '\0');
  EXPECT_EQ(scanner.procRegistry().at("100")->filePath(), path);
}

TEST_F(ScannerTest, RecordFilling) {
  KSProcInfo info(0x100000005LL, std::string(20, 'c'), "/p");
  kestrune_proc r;
  memset(&r, 0x55, sizeof(r));
  FillProcRecord(info, &r);
  EXPECT_EQ(r.pid, 5);
  EXPECT_EQ(std::string(r.command), std::string(16, 'c'));
  EXPECT_STREQ(r.path, "/p");
  for (size_t i = 3; i < sizeof(r.path); ++i) EXPECT_EQ(r.path[i], 0);
  for (char c : r.hash) EXPECT_EQ(c, 0);
  EXPECT_EQ(r.pad0, 0);
}

TEST_F(ScannerTest, FetchThatKeepsFailingGivesUpAfter1001Attempts) {
  Proc(100, 1, "bash", "/usr/bin/bash");
  table.fetch_failures = -1;
  testing::internal::CaptureStderr();
  std::unique_ptr<kinfo_proc[]> list;
  EXPECT_EQ(scanner.listAllProcesses(&list), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(list != nullptr);  // the caller frees it
  EXPECT_EQ(table.fetches(), 1001u);
  EXPECT_EQ(host.sleeps, std::vector<unsigned>(1000, 1));
  EXPECT_EQ(err, "Failure calling sysctl: Input/output error\n");
}

TEST_F(ScannerTest, FailedListingChangesNothing) {
  Proc(100, 1, "bash", "/usr/bin/bash");
  scanner.scanProcesses(true);
  table.Remove(100);
  table.size_error = ENOMEM;
  testing::internal::CaptureStderr();
  Event(1, kNOTE_FORK);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failure calling sysctl: Cannot allocate memory\n");
  EXPECT_EQ(Tracked(), std::set<int32_t>{100});
  EXPECT_EQ(InFilter(), std::set<int32_t>{100});
}

TEST_F(ScannerTest, FetchRetrySucceedsAndShutdownEndsRetries) {
  Proc(100, 1, "bash", "/usr/bin/bash");
  table.fetch_failures = 2;
  scanner.scanProcesses(true);
  EXPECT_EQ(host.sleeps.size(), 2u);
  EXPECT_EQ(Tracked(), std::set<int32_t>{100});

  table.fetch_failures = -1;
  host.signal_after_sleeps = 7;  // counts every sleep so far
  testing::internal::CaptureStderr();
  std::unique_ptr<kinfo_proc[]> list;
  EXPECT_EQ(scanner.listAllProcesses(&list), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(host.sleeps.size(), 2u + 5u);
}

// A process that cannot be watched has gone (its end may have been told
// before the watch was asked for): tracking it would keep it for ever.
TEST_F(ScannerTest, AProcessThatCannotBeWatchedIsNotTracked) {
  Proc(100, 1, "bash", "/usr/bin/bash");
  Proc(101, 1, "bash", "/usr/bin/bash");
  queue.gone.insert(100);
  scanner.scanProcesses(true);
  EXPECT_EQ(queue.watched(), std::set<uintptr_t>{101});
  EXPECT_EQ(Tracked(), (std::set<int32_t>{101}));
  // Tracked before, gone now: dropped at the next rescan.
  queue.gone.insert(101);
  Event(101, kNOTE_FORK);
  EXPECT_TRUE(Tracked().empty());
  EXPECT_TRUE(InFilter().empty());
}

// A second fixture in the same test, for comparing two runs.
class ScannerTestOneByOne : public ScannerTest {
 public:
  void TestBody() override {}
};

// Several waiting events give the same registry and filter as one rescan per
// event, with one listing.
TEST_F(ScannerTest, BatchedEventsEqualOneRescanPerEvent) {
  auto setup = [](ScannerTest* t) {
    t->Proc(100, 1, "bash", "/usr/bin/bash", "bash");
    t->Proc(101, 1, "make", "/usr/bin/make", "make");
    t->Proc(102, 1, "cc", "/usr/bin/cc", "cc");
    t->scanner.scanProcesses(true);
    t->table.Remove(101);                                // exited
    t->Proc(200, 100, "bash", "/usr/bin/bash");          // forked
    t->files.AddFile("/usr/bin/ld", {"ld"});
    t->table.SetPath(102, "/usr/bin/ld", "ld");          // exec'd
    t->Proc(201, 102, "ld", "/usr/bin/ld");
  };
  setup(this);
  KEvent evs[4];
  evs[0].ident = 100, evs[0].filter = kEVFILT_PROC, evs[0].fflags = kNOTE_FORK;
  evs[1].ident = 101, evs[1].filter = kEVFILT_PROC, evs[1].fflags = kNOTE_EXIT;
  evs[2].ident = 102, evs[2].filter = kEVFILT_PROC, evs[2].fflags = kNOTE_EXEC;
  evs[3].ident = 102, evs[3].filter = kEVFILT_PROC, evs[3].fflags = kNOTE_FORK;
  size_t fetches = table.fetches();
  scanner.handleProcessEvents(evs, 4);
  EXPECT_EQ(table.fetches(), fetches + 1);

  auto* other = new ScannerTestOneByOne();
  other->SetUp();
  setup(other);
  for (const KEvent& e : evs) other->scanner.handleProcessEvent(e);
  EXPECT_EQ(Tracked(), other->Tracked());
  EXPECT_EQ(InFilter(), other->InFilter());
  EXPECT_EQ(Tracked(), (std::set<int32_t>{100, 102, 200, 201}));
  for (const auto& [pid, rec] : kext.procs()) {
    kestrune_proc o = other->kext.procs().at(pid);
    EXPECT_EQ(memcmp(&rec, &o, sizeof(rec)), 0) << pid;
  }
  delete other;
}

TEST_F(ScannerTest, ResynchroniseDropsGoneProcessesAndRescans) {
  Proc(100, 1, "bash", "/usr/bin/bash");
  Proc(101, 1, "bash", "/usr/bin/bash");
  scanner.scanProcesses(true);
  table.Remove(101);  // its exit was lost
  Proc(102, 100, "bash", "/usr/bin/bash");
  scanner.Resynchronise();
  EXPECT_EQ(Tracked(), (std::set<int32_t>{100, 102}));
  EXPECT_EQ(InFilter(), (std::set<int32_t>{100, 102}));
  EXPECT_EQ(Removes(), 1u);
}

TEST_F(ScannerTest, FilterGoneWhileRunningKeepsRegistryCorrect) {
  Proc(100, 1, "bash", "/usr/bin/bash");
  Proc(101, 1, "bash", "/usr/bin/bash");
  scanner.scanProcesses(true);
  kext.control()->set_registered(false);
  table.Remove(101);
  Event(101, kNOTE_EXIT);
  Proc(102, 100, "bash", "/usr/bin/bash");
  Event(100, kNOTE_FORK);
  EXPECT_EQ(Tracked(), (std::set<int32_t>{100, 102}));
  EXPECT_EQ(log.Count("ioctl CTLIOCGINFO"), 2u);  // removeProc and addProc, each logged
}

TEST_F(ScannerTest, ShutdownSignalStopsTheScan) {
  for (int pid = 100; pid < 300; ++pid) Proc(pid, 1, "bash", "/usr/bin/bash");
  host.signal_after_polls = 2;  // taken at the second check
  scanner.scanProcesses(true);
  EXPECT_LT(Tracked().size(), 200u);
  EXPECT_EQ(latch.signal(), 15);
}

}  // namespace
}  // namespace kestrune
