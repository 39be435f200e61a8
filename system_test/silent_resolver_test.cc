// The notifier behind a name server that never answers, as on a train, behind
// a captive portal or with a VPN down: KestruneNotify (console front-end, host
// names on) runs in a network namespace whose only name server sits in a
// second namespace, behind a veth pair, that drops every DNS query, and in a
// private mount namespace where a resolv.conf naming that server (and an
// nsswitch.conf with "files dns") is bind-mounted over the machine's. Nothing
// of the machine changes: both namespaces go with the test (one left by a
// crashed run is removed by the next), and the files live in its root.
//
// Each reverse lookup there waits out the resolver's time-outs (ten seconds
// with the defaults); the events must show all the same, with their
// addresses, and quitting must not wait for the lookups.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kext_standin/live/netns_testing.h"
#include "kext_standin/standin_process.h"
#include "notifier/test_util.h"
#include "system_test/system_testing.h"

namespace kestrune {
namespace {

constexpr char kClientAddr[] = "10.53.0.1/24";
constexpr char kServerAddr[] = "10.53.0.2";

// Runs `argv` in the mount namespace described above: a new one, private, with
// the two files bind-mounted (their paths in RESOLV_CONF and NSSWITCH_CONF).
// The shell and unshare replace themselves, so the child's pid is the
// program's.
std::vector<std::string> InPrivateMounts(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "--",
      "/bin/sh",
      "-c",
      "mount --bind \"$RESOLV_CONF\" /etc/resolv.conf && "
      "mount --bind \"$NSSWITCH_CONF\" /etc/nsswitch.conf && exec \"$@\"",
      "sh"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

class SilentResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    client_ = std::make_unique<TestNetns>();
    server_ = std::make_unique<TestNetns>();
    if (!client_->ok()) GTEST_SKIP() << client_->skip_reason();
    if (!server_->ok()) GTEST_SKIP() << server_->skip_reason();
    std::string out;
    auto ip = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv = {"ip"};
      argv.insert(argv.end(), args.begin(), args.end());
      return client_->Run(argv, &out) == 0;
    };
    // The pair is made inside the client namespace with its peer put straight
    // into the server's: no interface ever appears in the machine's own.
    if (!ip({"link", "add", "dns0", "type", "veth", "peer", "name", "dns1", "netns",
             server_->name()})) {
      GTEST_SKIP() << "no veth pair: " << out;
    }
    ASSERT_TRUE(ip({"addr", "add", kClientAddr, "dev", "dns0"})) << out;
    ASSERT_TRUE(ip({"link", "set", "dns0", "up"})) << out;
    ASSERT_EQ(
        server_->Run({"ip", "addr", "add", std::string(kServerAddr) + "/24", "dev", "dns1"}, &out),
        0)
        << out;
    ASSERT_EQ(server_->Run({"ip", "link", "set", "dns1", "up"}, &out), 0) << out;
    for (const char* proto : {"udp", "tcp"}) {
      if (server_->Run({"iptables", "-A", "INPUT", "-p", proto, "--dport", "53", "-j", "DROP"},
                       &out) != 0) {
        GTEST_SKIP() << "iptables refused in a namespace: " << out;
      }
    }
    root_.Write("/resolver/resolv.conf", std::string("nameserver ") + kServerAddr + "\n");
    root_.Write("/resolver/nsswitch.conf", "hosts: files dns\n");
    mounts_env_ = {{"RESOLV_CONF", root_.Path("resolver/resolv.conf")},
                   {"NSSWITCH_CONF", root_.Path("resolver/nsswitch.conf")}};
  }

  // Starts `argv` in the client namespace and the private mounts.
  bool StartInside(ChildProcess* child, ChildProcess::Options options) {
    options.argv = InPrivateMounts(options.argv);
    options.root = root_.path();
    options.env.insert(mounts_env_.begin(), mounts_env_.end());
    // A child starts in the namespace of the thread that forks it.
    if (!client_->Enter()) return false;
    bool started = child->Start(options);
    client_->Leave();
    return started;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  ScopedTestRoot root_{"kssys"};
  std::unique_ptr<TestNetns> client_, server_;
  std::map<std::string, std::string> mounts_env_;
  std::unique_ptr<StandinProcess> standin_;
};

TEST_F(SilentResolverTest, EventsShowAtOnceAndQuitDoesNotWait) {
  using Clock = std::chrono::steady_clock;
  // The set-up is what it claims: a reverse lookup there hangs (rather than
  // failing at once, as it would with an unreachable or refusing server).
  ChildProcess probe;
  ASSERT_TRUE(StartInside(
      &probe, {.argv = {"/usr/bin/timeout", "1", "/usr/bin/getent", "hosts", "198.51.100.200"},
               .log_path = root_.path() + "/getent.log"}));
  ASSERT_EQ(probe.Wait(10000), 124) << "the lookup did not hang: " << probe.log();

  standin_ = std::make_unique<StandinProcess>(root_.path());
  ASSERT_TRUE(standin_->Start()) << standin_->log();
  ChildProcess notify;
  ASSERT_TRUE(
      StartInside(&notify, {.argv = {TestProgramPath("notifier/KestruneNotify")},
                            .env = {{"HOME", root_.path() + "/home"}, {"KESTRUNE_UI", "console"}},
                            .unset = {"DISPLAY", "WAYLAND_DISPLAY"},
                            .log_path = root_.path() + "/notify.log",
                            .pipe_stdin = true,
                            .pipe_stdout = true}));
  ASSERT_TRUE(notify.ReadUntil("status: KestruneNotify", 10000).has_value()) << notify.log();
  // Host names off while probing for the monitoring channel, so that no probe
  // starts a lookup.
  notify.Send("resolve");
  ASSERT_EQ(notify.ReadUntil("menu: resolve", 10000), "menu: resolve off");
  EventSpec probe_event;
  probe_event.name = "probe";
  bool through = false;
  for (int i = 0; i < 100 && !through; ++i) {
    ASSERT_TRUE(FeedEvents(standin_->feed_path(), {MakeInfo(probe_event)}));
    through = notify.ReadUntil("notification ", 100).has_value();
  }
  ASSERT_TRUE(through) << "no event reached the notifier: " << notify.log();
  usleep(300 * 1000);  // a probe still on its way is shown before the switch
  notify.Send("resolve");
  ASSERT_EQ(notify.ReadUntil("menu: resolve", 10000), "menu: resolve on");
  const size_t logged_before = Count(notify.log(), "could not resolve hostname");

  std::vector<kestrune_info> events;
  for (int i = 1; i <= 10; ++i) {
    EventSpec s;
    s.addr = "198.51.100." + std::to_string(i);
    events.push_back(MakeInfo(s));
  }
  const auto start = Clock::now();
  ASSERT_TRUE(FeedEvents(standin_->feed_path(), events));
  const auto deadline = start + std::chrono::seconds(3);
  for (int i = 1; i <= 10; ++i) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    std::optional<std::string> line = notify.ReadUntil("notification ", std::max(left, 0));
    ASSERT_TRUE(line.has_value()) << "event " << i << " not shown within 3 s";
    EXPECT_NE(line->find(": Allow outcon: curl -> 198.51.100." + std::to_string(i) + ":443"),
              std::string::npos)
        << *line;
  }
  // Logged once for each address shown without its name.
  EXPECT_TRUE(WaitUntil(
      [&] { return Count(notify.log(), "could not resolve hostname") >= logged_before + 10; },
      5000))
      << notify.log();
  EXPECT_EQ(Count(notify.log(), "could not resolve hostname"), logged_before + 10);

  // The lookups are still waiting on the resolver; quitting does not.
  notify.Send("quit");
  EXPECT_EQ(notify.Wait(5000), 0) << notify.log();
}

}  // namespace
}  // namespace kestrune
