// What a process is known by, tried as an attacker would: user nobody, in a
// cgroup the BPF engine judges and a network namespace of the test's own,
// with the filter enforcing in whitelist mode and kestruned reporting every
// process. A process is its exec: a rename changes nothing, the digest is
// that of the file it runs (not of what the daemon's own mount namespace
// shows at its path), and an exec has no digest until the daemon has hashed
// the new file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "kext_client/kestrune_client.h"
#include "kext_client/sha1_digest.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/standin_process.h"
#include "platform/base/test_root.h"
#include "system_test/system_testing.h"

namespace kestrune {
namespace {

constexpr char kRefused[] = "fail Operation not permitted";

class ProcessIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "whole-system tests run as root";
    ns_ = std::make_unique<TestNetns>();
    if (!ns_->ok()) GTEST_SKIP() << ns_->skip_reason();
    cg_ = std::make_unique<TestCgroup>();
    if (!cg_->ok()) GTEST_SKIP() << cg_->skip_reason();
    // Programs that nobody may run, in a folder of their own.
    char dir[] = "/tmp/ksident-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    bin_ = dir;
    ASSERT_EQ(chmod(bin_.c_str(), 0755), 0);
    const std::string probe = BuiltProgram("system_test", "ks_system_probe");
    trusted_ = MakeProgram("trusted", probe, "");
    // The attacker's program: the same code, another digest.
    blockme_ = MakeProgram("blockme", probe, "attacker");
    ASSERT_EQ(mkdir((bin_ + "/evil").c_str(), 0755), 0);
    evil_ = MakeProgram("evil/trusted", probe, "attacker");
    trusted_digest_ = *SHA1DigestOfFile(trusted_, 4096);
    blockme_digest_ = *SHA1DigestOfFile(blockme_, 4096);
    ASSERT_NE(trusted_digest_, blockme_digest_);
    ASSERT_EQ(*SHA1DigestOfFile(evil_, 4096), blockme_digest_);
  }
  void TearDown() override {
    monitor_.reset();
    probes_.clear();
    daemon_.reset();
    standin_.reset();
    if (listener_ >= 0) close(listener_);
    cg_.reset();
    ns_.reset();
    if (!bin_.empty()) {
      EXPECT_EQ(system(("rm -rf " + bin_).c_str()), 0);
    }
  }

  // A copy of `from` at bin_/name, with `tail` appended (an ELF file runs
  // the same with bytes after its end).
  std::string MakeProgram(const std::string& name, const std::string& from,
                          const std::string& tail) {
    std::string to = bin_ + "/" + name;
    EXPECT_TRUE(CopyExecutable(from, to)) << to;
    std::ofstream(to, std::ios::app) << tail;
    return to;
  }

  // The filter enforcing on the test cgroup, inside the namespace, and the
  // daemon; whitelist mode, this process allowed (it holds the listener).
  void StartSystem(bool check_hash) {
    ASSERT_TRUE(ns_->Enter());
    standin_ = std::make_unique<StandinProcess>(
        root_.path(), std::vector<std::string>{"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=bpf",
                                               "KESTRUNE_LIVE_CGROUP=" + cg_->path()});
    bool started = standin_->Start();
    listener_ = LoopbackListener(&port_);
    ASSERT_TRUE(ns_->Leave());
    ASSERT_TRUE(started) << standin_->log();
    ASSERT_GE(listener_, 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return standin_->log().find("bpf engine judges") != std::string::npos; }, 5000))
        << standin_->log();
    daemon_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(daemon_->Start({.argv = {BuiltProgram("daemon", "kestruned")},
                                .root = root_.path(),
                                .log_path = root_.path() + "/kestruned.log"}));
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto procs = ReadFilterProcs();
          return procs && procs->count(getpid()) == 1;
        },
        20000))
        << daemon_->log();
    ASSERT_TRUE(client_.cfgKextEnabled(1));
    ASSERT_TRUE(client_.cfgWhiteList(1));
    ASSERT_TRUE(client_.cfgCheckHash(check_hash ? 1 : 0));
    ASSERT_TRUE(client_.addApp(OwnCommandName() + "/*/*//"));
    monitor_ = std::make_unique<EventMonitor>();
    ASSERT_TRUE(monitor_->ok());
  }

  // Starts `argv` as user nobody inside the namespace and the cgroup (it
  // waits for its first line before it connects).
  ChildProcess* StartAsNobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    auto p = std::make_unique<ChildProcess>();
    EXPECT_TRUE(ns_->Enter());
    bool ok = p->Start({.argv = argv,
                        .root = root_.path(),
                        .log_path = root_.path() + "/probe.log",
                        .pipe_stdin = true,
                        .pipe_stdout = true});
    EXPECT_TRUE(ns_->Leave());
    EXPECT_TRUE(ok);
    EXPECT_TRUE(cg_->Join(p->pid()));
    probes_.push_back(std::move(p));
    return probes_.back().get();
  }

  // Waits until the filter lists `pid` as `command` with a digest; that
  // entry.
  FilterProc WaitListed(pid_t pid, const std::string& command) {
    FilterProc entry;
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto procs = ReadFilterProcs().value_or(std::map<pid_t, FilterProc>{});
          auto it = procs.find(pid);
          if (it == procs.end() || it->second.command != command || it->second.digest.empty()) {
            return false;
          }
          entry = it->second;
          return true;
        },
        10000))
        << "pid " << pid << " never listed as " << command << "\n"
        << daemon_->log();
    return entry;
  }

  std::string Connect(ChildProcess* p) {
    if (!p->Send(std::to_string(port_))) return "(gone)";
    return p->ReadLine(5000).value_or("(no answer)");
  }

  ScopedTestRoot root_{"ksident"};
  std::unique_ptr<TestNetns> ns_;
  std::unique_ptr<TestCgroup> cg_;
  std::unique_ptr<StandinProcess> standin_;
  std::unique_ptr<ChildProcess> daemon_;
  std::vector<std::unique_ptr<ChildProcess>> probes_;
  std::unique_ptr<EventMonitor> monitor_;
  KestruneClient client_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string bin_, trusted_, blockme_, evil_;
  std::string trusted_digest_, blockme_digest_;
};

// `unshare -Urm sh -c 'mount --bind ./blockme ./trusted && exec ./trusted'`:
// the path the daemon reads names the trusted file in its own mount
// namespace, but the process runs the attacker's.
TEST_F(ProcessIdentityTest, ABindMountInAPrivateMountNamespaceGetsTheDigestOfWhatRuns) {
  StartSystem(/*check_hash=*/true);
  ASSERT_TRUE(client_.addApp("trusted/*/*/" + trusted_digest_ + "/"));
  // The genuine program connects.
  ChildProcess* genuine = StartAsNobody({trusted_});
  EXPECT_EQ(WaitListed(genuine->pid(), "trusted").digest, trusted_digest_);
  EXPECT_EQ(Connect(genuine), "ok") << standin_->log();

  ChildProcess* attack = StartAsNobody(
      {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
       "mount --bind " + blockme_ + " " + trusted_ + " && exec " + trusted_});
  FilterProc listed = WaitListed(attack->pid(), "trusted");
  EXPECT_EQ(listed.digest, blockme_digest_) << listed.path;
  EXPECT_EQ(Connect(attack), kRefused) << standin_->log();
}

// A process renames itself: to a name the whitelist allows, and away from
// a name the list blocks. It is still what it exec'd.
TEST_F(ProcessIdentityTest, ARenamedProcessKeepsItsExecName) {
  StartSystem(/*check_hash=*/false);
  ASSERT_TRUE(client_.addApp("trusted/*/*//"));
  ChildProcess* p = StartAsNobody({blockme_});
  WaitListed(p->pid(), "blockme");
  ASSERT_TRUE(p->Send("name trusted"));
  ASSERT_EQ(p->ReadLine(5000).value_or(""), "renamed");
  size_t from = monitor_->Count();
  EXPECT_EQ(Connect(p), kRefused);
  auto event = monitor_->WaitFor(
      [&](const kestrune_info& e) { return e.kind == 1 && e.pid == p->pid(); }, 3000, from);
  ASSERT_TRUE(event.has_value()) << monitor_->Dump();
  EXPECT_STREQ(event->procName, "blockme");
  // The daemon lists it by that name too, after a rescan.
  ChildProcess* other = StartAsNobody({trusted_});
  WaitListed(other->pid(), "trusted");
  EXPECT_EQ(ReadFilterProcs().value_or(std::map<pid_t, FilterProc>{})[p->pid()].command,
            "blockme");

  // List mode: blocked by name, renamed away from it.
  ASSERT_TRUE(client_.cfgWhiteList(0));
  ASSERT_TRUE(client_.removeApp("trusted/*/*//"));
  ASSERT_TRUE(client_.addApp("blockme/*/*//"));
  ASSERT_TRUE(p->Send("name innocent"));
  ASSERT_EQ(p->ReadLine(5000).value_or(""), "renamed");
  EXPECT_EQ(Connect(p), kRefused);
  EXPECT_EQ(Connect(other), "ok");
}

// A trusted program execs another of the same name, which connects at
// once: the trusted digest went with the exec.
TEST_F(ProcessIdentityTest, AnExecHasNoDigestUntilTheDaemonHashedIt) {
  StartSystem(/*check_hash=*/true);
  ASSERT_TRUE(client_.addApp("trusted/*/*/" + trusted_digest_ + "/"));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ChildProcess* p = StartAsNobody({trusted_});
    ASSERT_EQ(WaitListed(p->pid(), "trusted").digest, trusted_digest_);
    ASSERT_EQ(Connect(p), "ok");
    ASSERT_TRUE(p->Send("exec " + evil_ + " " + std::to_string(port_)));
    EXPECT_EQ(p->ReadLine(5000).value_or("(no answer)"), kRefused);
    // Once hashed, it is the attacker's digest, and still refused.
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto procs = ReadFilterProcs().value_or(std::map<pid_t, FilterProc>{});
          return procs[p->pid()].digest == blockme_digest_;
        },
        10000))
        << daemon_->log();
    EXPECT_EQ(Connect(p), kRefused);
    p->Stop(SIGKILL);
  }
}

}  // namespace
}  // namespace kestrune
