// The daemon's process records decide the filter's digest check, with either
// live engine: the packet queue, or the BPF programs on a cgroup of this
// test's own into which the probe is moved. The stand-in
// runs in live enforce mode inside a network namespace of this test's own
// (loopback only: nothing of the machine's own packet-filter rules is
// touched); kestruned runs in the machine's initial namespaces, where the
// process connector works, under the same KESTRUNE_ROOT: the control is a
// UNIX socket in the file system, which reaches across network namespaces.
// A copy of a small probe program, started inside the namespace, connects
// over the namespace's loopback; the filter lets it through only when its
// rule's digest is the one the daemon reported for its process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "helper_channel/ph_test_support.h"
#include "kext_client/kestrune_client.h"
#include "kext_client/sha1_digest.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/standin_process.h"
#include "platform/base/root_prefix.h"
#include "system_test/system_testing.h"

namespace kestrune {
namespace {

// SHA-1 of the empty input: a well-formed digest that no probe has.
constexpr char kOtherDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// The engine: "nfqueue" or "bpf".
class DigestCheckTest : public ::testing::TestWithParam<const char*> {
 protected:
  bool bpf() const { return std::string(GetParam()) == "bpf"; }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "whole-system tests run as root";
    std::string why;
    if (!ProcessConnectorWorks(&why)) GTEST_SKIP() << why;
    ns_ = std::make_unique<TestNetns>();
    if (!ns_->ok()) GTEST_SKIP() << ns_->skip_reason();
    if (bpf()) {
      cg_ = std::make_unique<TestCgroup>();
      if (!cg_->ok()) GTEST_SKIP() << cg_->skip_reason();
    }
  }
  void TearDown() override {
    monitor_.reset();
    probe_.reset();
    daemon_.reset();
    standin_.reset();
    if (listener_ >= 0) close(listener_);
    cg_.reset();
    ns_.reset();
  }

  std::string Rules() {
    std::string out;
    ns_->Run({"iptables-nft", "-w", "-S"}, &out);
    return out;
  }

  // Declared first, so that it goes last: every process is gone by then.
  ScopedTestRoot root_{"kssys"};
  std::unique_ptr<TestNetns> ns_;
  std::unique_ptr<TestCgroup> cg_;
  std::unique_ptr<StandinProcess> standin_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> probe_;
  std::unique_ptr<EventMonitor> monitor_;
  int listener_ = -1;
};

TEST_P(DigestCheckTest, TheDaemonsDigestDecidesAWhitelistRule) {
  // The filter and the listening side inside the namespace.
  ASSERT_TRUE(ns_->Enter());
  ASSERT_TRUE(ns_->Inside());
  std::vector<std::string> env = {"KESTRUNE_LIVE=enforce",
                                  std::string("KESTRUNE_LIVE_ENGINE=") + GetParam(),
                                  // whom, not how fast: see the benchmarks
                                  "KESTRUNE_LIVE_OWNER_MS=1000"};
  // The queue judges only this namespace; the programs only the cgroup.
  if (bpf()) env.push_back("KESTRUNE_LIVE_CGROUP=" + cg_->path());
  standin_ = std::make_unique<StandinProcess>(root_.path(), env);
  bool started = standin_->Start();
  uint16_t port = 0;
  listener_ = LoopbackListener(&port);
  ASSERT_TRUE(ns_->Leave());
  if (!started) {
    std::string log = standin_->log();
    if (log.find("live mode") != std::string::npos) GTEST_SKIP() << log;
    FAIL() << "the stand-in did not start: " << log;
  }
  ASSERT_GE(listener_, 0);
  // The control answers a moment before live mode has put its rules in (or
  // attached its programs).
  ASSERT_TRUE(WaitUntil(
      [&] {
        return bpf() ? standin_->log().find("bpf engine judges") != std::string::npos
                     : Rules().find("-A OUTPUT -j KESTRUNE_OUT") != std::string::npos;
      },
      5000))
      << Rules() << standin_->log();

  // The daemon in the initial namespaces. Its start-up scan is done once the
  // filter lists this test process (whose fork of the probe it then sees).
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

  // The probe: a copy under a name of this test's own, started inside the
  // namespace. The daemon sees the fork and the exec and reports the copy's
  // digest.
  std::string probe_path = root_.path() + "/bin/ksprobe";
  ASSERT_TRUE(CopyExecutable(BuiltProgram("system_test", "ks_system_probe"), probe_path));
  std::optional<std::string> digest = SHA1DigestOfFile(probe_path, 4096);
  ASSERT_TRUE(digest.has_value());
  ASSERT_NE(*digest, kOtherDigest);
  ASSERT_TRUE(ns_->Enter());
  probe_ = std::make_unique<ChildProcess>();
  bool probe_started = probe_->Start({.argv = {probe_path},
                                      .root = root_.path(),
                                      .log_path = root_.path() + "/ksprobe.log",
                                      .pipe_stdin = true,
                                      .pipe_stdout = true});
  ASSERT_TRUE(ns_->Leave());
  ASSERT_TRUE(probe_started);
  const pid_t probe_pid = probe_->pid();
  // Into the judged cgroup before it makes any socket (it waits for a port).
  if (bpf()) {
    ASSERT_TRUE(cg_->Join(probe_pid));
  }
  std::map<pid_t, FilterProc> procs;
  ASSERT_TRUE(WaitUntil(
      [&] {
        procs = ReadFilterProcs().value_or(std::map<pid_t, FilterProc>{});
        auto it = procs.find(probe_pid);
        return it != procs.end() && it->second.digest == *digest;
      },
      10000))
      << "the filter never listed the probe " << probe_pid << " with " << *digest << "\n"
      << daemon_->log();
  EXPECT_EQ(procs[probe_pid].command, "ksprobe");
  EXPECT_EQ(procs[probe_pid].path, probe_path);

  // Whitelist mode with the digest check: the listener (this process) is
  // allowed whatever its digest; the probe only by its rule.
  KestruneClient client;
  monitor_ = std::make_unique<EventMonitor>();
  ASSERT_TRUE(monitor_->ok());
  ASSERT_TRUE(client.cfgKextEnabled(1));
  ASSERT_TRUE(client.cfgWhiteList(1));
  ASSERT_TRUE(client.addApp(OwnCommandName() + "/*/*//"));

  struct Case {
    const char* what;
    std::string rule;
    int check_hash;
    bool connects;
  } cases[] = {
      {"the daemon's digest, checked", "ksprobe/*/*/" + *digest + "/", 1, true},
      {"another digest, checked", std::string("ksprobe/*/*/") + kOtherDigest + "/", 1, false},
      {"another digest, not checked", std::string("ksprobe/*/*/") + kOtherDigest + "/", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client.cfgCheckHash(c.check_hash));
    ASSERT_TRUE(client.addApp(c.rule));
    size_t from = monitor_->Count();
    ASSERT_TRUE(probe_->Send(std::to_string(port)));
    std::optional<std::string> answer = probe_->ReadLine(5000);
    ASSERT_TRUE(answer.has_value()) << probe_->log();
    if (c.connects) {
      EXPECT_EQ(*answer, "ok");
    } else {
      // The queue answers a blocked connect with a reset; the programs
      // refuse it with EPERM. Either way it fails at once.
      EXPECT_EQ(*answer, bpf() ? "fail Operation not permitted" : "fail Connection refused");
    }
    // The verdict was the filter's, on the probe's own outgoing connection,
    // and its event carries the digest from the daemon's record.
    auto event = monitor_->WaitFor(
        [&](const kestrune_info& e) { return e.kind == 1 && e.pid == probe_pid; }, 3000, from);
    ASSERT_TRUE(event.has_value()) << monitor_->Dump() << standin_->log();
    EXPECT_EQ(event->blocked, c.connects ? 0u : 1u);
    EXPECT_STREQ(event->procName, "ksprobe");
    EXPECT_EQ(std::string(event->hash, strnlen(event->hash, sizeof event->hash)), *digest);
    ASSERT_TRUE(client.removeApp(c.rule));
  }

  // The same rule across a restart of the filter. The file holds the
  // filter's state, as a save leaves it; the new filter starts with it, and
  // the daemon, which sees its channel to the filter end, sends the probe's
  // record (and every other it tracks) again once the filter is back.
  const std::string rule = "ksprobe/*/*/" + *digest + "/";
  ASSERT_TRUE(client.cfgCheckHash(1));
  ASSERT_TRUE(client.addApp(rule));
  {
    std::string conf = root_.path() + "/etc/kestrune.conf";
    ASSERT_EQ(MakeParentDirs(conf), 0);
    std::ofstream f(conf);
    f << "ksEnabled:1\nksWhiteList:1\nksCheckHash:1\nksAddApp:" << OwnCommandName()
      << "/*/*//\nksAddApp:" << rule << "\n";
  }
  auto connects = [&] {
    if (!probe_->Send(std::to_string(port))) return std::string("(probe gone)");
    return probe_->ReadLine(5000).value_or("(no answer)");
  };
  EXPECT_EQ(connects(), "ok");
  const std::map<pid_t, FilterProc> listed_before = ReadFilterProcs().value_or(procs);
  monitor_.reset();
  EXPECT_EQ(standin_->Stop(SIGTERM), 0) << standin_->log();
  ASSERT_TRUE(WaitUntil(
      [&] { return daemon_->log().find("the kestrune filter has gone") != std::string::npos; },
      10000))
      << daemon_->log();

  ASSERT_TRUE(ns_->Enter());
  size_t log_seen = standin_->log().size();
  standin_ = std::make_unique<StandinProcess>(root_.path(), env);
  started = standin_->Start();
  ASSERT_TRUE(ns_->Leave());
  ASSERT_TRUE(started) << standin_->log();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return bpf() ? standin_->log().find("bpf engine judges", log_seen) != std::string::npos
                     : Rules().find("-A OUTPUT -j KESTRUNE_OUT") != std::string::npos;
      },
      5000))
      << Rules() << standin_->log();
  EXPECT_EQ(client.readCheckHash(), 1);
  EXPECT_EQ(client.readWhiteList(), 1);
  // Every process the first filter listed that still runs is listed again,
  // with the same record (the daemon looks for the filter once a second; the
  // bound is generous, for a loaded machine).
  auto same_as_before = [&] {
    auto now = ReadFilterProcs();
    if (!now) return false;
    for (const auto& [pid, entry] : listed_before) {
      if (kill(pid, 0) != 0) continue;
      auto it = now->find(pid);
      if (it == now->end() || it->second.digest != entry.digest || it->second.path != entry.path) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(same_as_before, 10000)) << daemon_->log();
  EXPECT_EQ(ReadFilterProcs().value_or(std::map<pid_t, FilterProc>{})[probe_pid].digest, *digest);
  EXPECT_EQ(connects(), "ok") << standin_->log();
  // And the check still decides: with another digest the probe is stopped.
  ASSERT_TRUE(client.removeApp(rule));
  ASSERT_TRUE(client.addApp(std::string("ksprobe/*/*/") + kOtherDigest + "/"));
  EXPECT_EQ(connects(), bpf() ? "fail Operation not permitted" : "fail Connection refused");

  EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->log();
  monitor_.reset();
  EXPECT_EQ(standin_->Stop(SIGTERM), 0) << standin_->log();
  EXPECT_EQ(Rules().find("KESTRUNE"), std::string::npos) << Rules();
  if (bpf()) {
    // The stop left the programs judging; the explicit unload takes them.
    EXPECT_EQ(access(cg_->pin_dir().c_str(), F_OK), 0) << cg_->pin_dir() << " is gone";
    std::string out;
    EXPECT_EQ(RunProgram({ProgramPath("kestrunenke"), "--unload"}, root_.path(),
                         {"KESTRUNE_LIVE_CGROUP=" + cg_->path()}, &out),
              0)
        << out;
    EXPECT_NE(access(cg_->pin_dir().c_str(), F_OK), 0) << cg_->pin_dir() << " is left";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DigestCheckTest, ::testing::Values("nfqueue", "bpf"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace kestrune
