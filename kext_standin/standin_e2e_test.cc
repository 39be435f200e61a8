// End-to-end tests: the real kestrunenke under a private root prefix, driven
// through KestruneClient, raw channels, the feed and the kestrune tool.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kext_client/kestrune_client.h"
#include "kext_client/records.h"
#include "kext_client/rule_text.h"
#include "kext_standin/standin_process.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/kernctl/kernctl.h"
#include "platform/kernctl/kernctl_test_server.h"
#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {
namespace {

using kernctl_wire::MessageHeader;
using kernctl_wire::RequestHeader;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

// Reads exactly n bytes within timeout_ms; false on end, error or timeout.
bool ReadExact(int fd, void* buf, size_t n, int timeout_ms = 5000) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

std::string Request(uint32_t verb, uint32_t option, uint32_t length, const std::string& payload) {
  RequestHeader h{verb, option, length};
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + payload;
}

// Reads one reply message (header and payload) from a raw channel.
bool ReadReply(int fd, MessageHeader* h, std::string* payload) {
  if (!ReadExact(fd, h, sizeof(*h))) return false;
  payload->assign(h->length, '\0');
  return h->length == 0 || ReadExact(fd, payload->data(), h->length);
}

std::string Record(uint32_t kind, uint32_t blocked, int32_t pid, const char* name) {
  kestrune_info info;
  memset(&info, 0, sizeof(info));
  info.kind = kind;
  info.blocked = blocked;
  info.pid = pid;
  info.family = AF_INET;
  info.remoteAddr.len = 16;
  info.remoteAddr.family = AF_INET;
  info.remoteAddr.port = 443;
  memcpy(info.remoteAddr.data, "\x0a\x00\x00\x01", 4);
  strncpy(info.procName, name, sizeof(info.procName) - 1);
  return std::string(reinterpret_cast<const char*>(&info), sizeof(info));
}

// Receives one event through the client's channel operations, waiting at
// most timeout_ms for it to arrive. Returns recv's count, or -1.
long RecvEvent(int fd, kestrune_info* info, int timeout_ms = 5000) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return -1;
  SysResult r = DefaultKernelControl()->recv(fd, info, sizeof(*info), 0);
  return r.ok() ? r.value : -1;
}

long VmRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

class StandinE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short name, so socket paths stay well within their limit.
    test_root_ = std::make_unique<ScopedTestRoot>("ks");
    root_ = test_root_->path();
  }
  void TearDown() override {
    // A clean stop exits 0; under the sanitizers a fault or leak of the
    // stand-in's own shows here.
    if (standin_ && standin_->running()) {
      EXPECT_EQ(standin_->Stop(SIGTERM), 0) << standin_->log();
    }
    standin_.reset();
    test_root_.reset();
  }
  void StartStandin(std::vector<std::string> env = {}) {
    standin_ = std::make_unique<StandinProcess>(root_, std::move(env));
    ASSERT_TRUE(standin_->Start()) << "kestrunenke did not start: " << standin_->log();
  }

  std::unique_ptr<ScopedTestRoot> test_root_;
  std::string root_;
  std::unique_ptr<StandinProcess> standin_;
};

// Started by a service manager (NOTIFY_SOCKET set), the stand-in reports
// READY=1 once, when its control already answers.
TEST_F(StandinE2ETest, ReportsReadinessOnceTheControlListens) {
  std::string path = root_ + "/notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  StartStandin({"NOTIFY_SOCKET=" + path});
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1) << standin_->log();
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  std::string message(buf, n);
  EXPECT_EQ(message.rfind("READY=1\n", 0), 0u) << message;
  KestruneClient client;
  EXPECT_TRUE(client.isKextReachable());
  EXPECT_EQ(poll(&pfd, 1, 100), 0) << "a second message";
  close(fd);
}

TEST_F(StandinE2ETest, OptionTableThroughTheClient) {
  StartStandin();
  KestruneClient client;
  EXPECT_TRUE(client.isKextReachable());

  struct Switch {
    bool (KestruneClient::*set)(KextWord);
    KextWord (KestruneClient::*read)();
  } switches[] = {
      {&KestruneClient::cfgKextEnabled, &KestruneClient::readKextEnabled},
      {&KestruneClient::cfgBlockAllOut, &KestruneClient::readBlockAllOut},
      {&KestruneClient::cfgWhiteList, &KestruneClient::readWhiteList},
      {&KestruneClient::cfgKextLog, &KestruneClient::readLogLevel},
      {&KestruneClient::cfgBlockIncon, &KestruneClient::readBlockIncon},
      {&KestruneClient::cfgCheckHash, &KestruneClient::readCheckHash},
  };
  for (size_t i = 0; i < std::size(switches); ++i) {
    EXPECT_EQ((client.*switches[i].read)(), 0) << i;
    ASSERT_TRUE((client.*switches[i].set)(static_cast<KextWord>(i + 1))) << i;
  }
  for (size_t i = 0; i < std::size(switches); ++i) {
    EXPECT_EQ((client.*switches[i].read)(), static_cast<KextWord>(i + 1)) << i;
  }

  // The application list: one entry per rule, removal by the same text.
  EXPECT_EQ(client.readApps(), std::string());
  ASSERT_TRUE(client.addApp("ssh/10.0.0.*/22"));
  ASSERT_TRUE(client.addApp("ssh/10.0.0.*/22"));
  ASSERT_TRUE(client.addApp("app/192.168.1.10-20/8000-8080"));
  EXPECT_EQ(client.readAppsCount(), 2);
  EXPECT_EQ(client.readApps(), "ssh/10.0.0.*/22//\napp/192.168.1.10-20/8000-8080//\n");
  EXPECT_EQ(client.readAppsWithRange(),
            "ssh/10.0.0.*/22//\taddr=10.0.0.0-255\tport=exact\n"
            "app/192.168.1.10-20/8000-8080//\taddr=192.168.1.10-20\tport=8000-8080\n");
  {
    CapturingLogSink log;
    EXPECT_TRUE(client.removeApp("ssh/10.0.0.*/22"));
    EXPECT_FALSE(client.removeApp("ssh/10.0.0.*/22"));
    EXPECT_EQ(log.Count("setsockopt KESTRUNER_DELAPP: No such file or directory"), 1u);
  }
  EXPECT_EQ(client.readAppsCount(), 1);

  // The process list.
  kestrune_proc p;
  memset(&p, 0, sizeof(p));
  p.pid = 4242;
  strcpy(p.command, "curl");
  strcpy(p.path, "/usr/bin/curl");
  memset(p.hash, 'c', 40);
  ASSERT_TRUE(client.addProc(&p));
  p.pid = 17;
  strcpy(p.command, "sh");
  strcpy(p.path, "/bin/sh");
  ASSERT_TRUE(client.addProc(&p));
  EXPECT_EQ(client.readProcs(), "17\tsh\t/bin/sh\t" + std::string(40, 'c') + "\n4242\tcurl\t" +
                                    "/usr/bin/curl\t" + std::string(40, 'c') + "\n");
  EXPECT_TRUE(client.removeProc(17));
  EXPECT_TRUE(client.removeProc(17));  // not listed: still fine
  EXPECT_EQ(Lines(*client.readProcs()).size(), 1u);
  EXPECT_TRUE(client.removeAllProc());
  EXPECT_EQ(client.readProcs(), std::string());
  EXPECT_EQ(KestruneClient::slot_for_testing(), -1);
}

// What the configuration model does: read the list, then hand each line back
// to addApp:. Removal by the listed text and re-adding give the same list.
TEST_F(StandinE2ETest, ListedLinesGiveTheSameEntriesAgain) {
  StartStandin();
  KestruneClient client;
  const std::string hash(40, 'e');
  std::vector<std::string> rules = {
      "Safari",
      "curl/10.1.2.3/443//",
      "app/192.168.1.10-20/8000-8080",
      "name//",
      "curl/*/*/" + hash + "//usr/bin/curl",
      "nc/127.0.0.1/5000//",
      "v6/fe80::1/53/" + hash + "/opt/a b/c",
  };
  for (const auto& r : rules) ASSERT_TRUE(client.addApp(r)) << r;
  std::string first = *client.readApps();
  std::string first_ranges = *client.readAppsWithRange();
  // The notifier tests membership by searching its own rule text.
  EXPECT_NE(first.find("curl/*/*/" + hash + "//usr/bin/curl"), std::string::npos);
  EXPECT_NE(first.find("nc/127.0.0.1/5000//"), std::string::npos);

  std::vector<std::string> lines = Lines(first);
  ASSERT_EQ(lines.size(), rules.size());
  for (const auto& l : lines) EXPECT_TRUE(client.removeApp(l)) << l;
  EXPECT_EQ(client.readAppsCount(), 0);
  for (const auto& l : lines) ASSERT_TRUE(client.addApp(l)) << l;
  EXPECT_EQ(client.readApps(), first);
  EXPECT_EQ(client.readAppsWithRange(), first_ranges);
  for (const auto& l : lines) ASSERT_TRUE(client.addApp(l)) << l;
  EXPECT_EQ(client.readAppsCount(), static_cast<KextWord>(rules.size()));
}

TEST_F(StandinE2ETest, MalformedRequestsAndVanishingClients) {
  StartStandin();
  std::string path = standin_->control_path();
  long rss_before = VmRssKb(standin_->pid());

  int fd = ConnectUnix(path);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* what;
    std::string bytes;
    int error;
  } cases[] = {
      {"flag of 4 bytes", Request(1, KESTRUNER_ENABLED, 4, "abcd"), EINVAL},
      {"app record one byte short", Request(1, KESTRUNER_ADDAPP, 1183, std::string(1183, 'a')),
       EINVAL},
      {"payload for DELALLPROC", Request(1, KESTRUNER_DELALLPROC, 3, "abc"), EINVAL},
      {"unknown set", Request(1, 99, 8, std::string(8, '\0')), ENOPROTOOPT},
      {"set of a get option", Request(1, KESTRUNER_STATS, 60, std::string(60, '\0')), ENOPROTOOPT},
      {"unknown get", Request(2, 4, 100, ""), ENOPROTOOPT},
      {"get of a set option", Request(2, KESTRUNER_ENABLED, 8, ""), ENOPROTOOPT},
      {"large refused payload", Request(1, KESTRUNER_ADDPROC, 200000, std::string(200000, 'z')),
       EINVAL},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteAll(fd, c.bytes)) << c.what;
    MessageHeader h;
    std::string payload;
    ASSERT_TRUE(ReadReply(fd, &h, &payload)) << c.what;
    EXPECT_EQ(h.type, kernctl_wire::kTypeReply) << c.what;
    EXPECT_EQ(h.error, c.error) << c.what;
    EXPECT_EQ(h.length, 0u) << c.what;
  }
  // The channel still serves after all that: a get with a small buffer gets
  // the full size and as many bytes as fit.
  ASSERT_TRUE(WriteAll(fd, Request(2, KESTRUNER_STATS, 10, "")));
  MessageHeader h;
  std::string payload;
  ASSERT_TRUE(ReadReply(fd, &h, &payload));
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(h.full_size, 60u);
  EXPECT_EQ(h.length, 10u);

  // A request that claims 4 GiB of payload, then vanishes halfway.
  int big = ConnectUnix(path);
  ASSERT_TRUE(WriteAll(big, Request(1, KESTRUNER_ADDAPP, 0xFFFFFFFFu, std::string(1 << 20, 'q'))));
  close(big);
  // An unknown verb: refused, then the channel is closed.
  int bad = ConnectUnix(path);
  ASSERT_TRUE(WriteAll(bad, Request(7, KESTRUNER_ENABLED, 8, std::string(8, '\0'))));
  ASSERT_TRUE(ReadReply(bad, &h, &payload));
  EXPECT_EQ(h.error, EINVAL);
  char byte;
  EXPECT_EQ(recv(bad, &byte, 1, 0), 0);
  close(bad);
  // Half a header, then gone; a request whose reply is never read, then gone.
  int half = ConnectUnix(path);
  ASSERT_TRUE(WriteAll(half, std::string(5, '\x02')));
  close(half);
  int rude = ConnectUnix(path);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += Request(2, KESTRUNER_GETAPP, 1 << 20, "");
  ASSERT_TRUE(WriteAll(rude, many));
  close(rude);

  KestruneClient client;
  ASSERT_TRUE(client.cfgKextEnabled(1));
  EXPECT_EQ(client.readKextEnabled(), 1);
  EXPECT_TRUE(standin_->running());
  EXPECT_EQ(standin_->Wait(0), -2);
  long rss_after = VmRssKb(standin_->pid());
  // Nothing above was stored: well under the megabytes that were sent.
  EXPECT_LT(rss_after - rss_before, 8 * 1024) << rss_before << " -> " << rss_after;
  close(fd);
}

TEST_F(StandinE2ETest, ServesAThousandChannelsAtOnce) {
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 1200 && rl.rlim_max >= 1200) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_GE(rl.rlim_cur, 1100u) << "this test needs 1100 descriptors";
  StartStandin();
  KestruneClient client;
  ASSERT_TRUE(client.cfgKextLog(3));
  std::vector<int> fds;
  for (int i = 0; i < 1000; ++i) {
    int fd = ConnectUnix(standin_->control_path());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  // All at once: every channel has a request outstanding before any reply
  // is read.
  for (int fd : fds) ASSERT_TRUE(WriteAll(fd, Request(2, KESTRUNER_STATS, 60, "")));
  for (int fd : fds) {
    MessageHeader h;
    std::string payload;
    ASSERT_TRUE(ReadReply(fd, &h, &payload));
    ASSERT_EQ(payload.size(), sizeof(kestrune_stats));
    kestrune_stats s;
    memcpy(&s, payload.data(), sizeof(s));
    EXPECT_EQ(s.logLevel, 3);
  }
  // Every channel receives events.
  int feed = ConnectUnix(standin_->feed_path());
  ASSERT_GE(feed, 0);
  std::string rec = Record(1, 0, 5, "curl");
  ASSERT_TRUE(WriteAll(feed, rec));
  for (int fd : fds) {
    MessageHeader h;
    std::string payload;
    ASSERT_TRUE(ReadReply(fd, &h, &payload));
    EXPECT_EQ(h.type, kernctl_wire::kTypeEvent);
    EXPECT_EQ(payload, rec);
  }
  close(feed);
  for (int fd : fds) close(fd);
  EXPECT_EQ(client.readLogLevel(), 3);
}

TEST_F(StandinE2ETest, FeedRecordsGoToEveryChannelWhole) {
  StartStandin();
  struct stat st;
  ASSERT_EQ(stat(standin_->control_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat(standin_->feed_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  KestruneClient client;
  int m1 = static_cast<int>(client.startKextMonitoring());
  int m2 = static_cast<int>(client.startKextMonitoring());
  ASSERT_GE(m1, 0);
  ASSERT_GE(m2, 0);
  // Option calls on channels of their own go on beside the monitors.
  ASSERT_TRUE(client.addApp("curl"));

  std::string records = Record(1, 0, 10, "curl") + Record(2, 1, 11, "sshd") +
                        Record(1, 1, 12, "averyveryverylongname");
  int feed = ConnectUnix(standin_->feed_path());
  ASSERT_GE(feed, 0);
  // Written in pieces that cut records apart; a short tail is no event.
  ASSERT_TRUE(WriteAll(feed, records.substr(0, 100)));
  usleep(20000);
  ASSERT_TRUE(WriteAll(feed, records.substr(100, 250)));
  usleep(20000);
  ASSERT_TRUE(WriteAll(feed, records.substr(350) + std::string(147, 'x')));
  close(feed);

  for (int m : {m1, m2}) {
    for (int i = 0; i < 3; ++i) {
      kestrune_info info;
      ASSERT_EQ(RecvEvent(m, &info), 148) << i;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info), sizeof(info)),
                records.substr(i * 148, 148));
    }
    kestrune_info extra;
    EXPECT_EQ(RecvEvent(m, &extra, 200), -1);  // nothing more came
  }
  // A monitor that goes away does not disturb the other.
  close(m1);
  int feed2 = ConnectUnix(standin_->feed_path());
  ASSERT_TRUE(WriteAll(feed2, Record(2, 0, 13, "x")));
  close(feed2);
  kestrune_info info;
  ASSERT_EQ(RecvEvent(m2, &info), 148);
  EXPECT_EQ(info.pid, 13);
  close(m2);
}

// A monitor that stops reading loses events (whole ones) but holds up
// neither the control nor the other monitors.
TEST_F(StandinE2ETest, SlowMonitorNeverBlocksTheOthers) {
  StartStandin();
  std::string path = standin_->control_path();
  int stalled = ConnectUnix(path);
  ASSERT_GE(stalled, 0);
  int live = ConnectUnix(path);
  ASSERT_GE(live, 0);
  // Make sure both channels are accepted before the flood starts.
  for (int fd : {stalled, live}) {
    MessageHeader h;
    std::string payload;
    ASSERT_TRUE(WriteAll(fd, Request(2, KESTRUNER_STATS, 60, "")));
    ASSERT_TRUE(ReadReply(fd, &h, &payload));
  }
  std::atomic<int> live_count{0};
  std::atomic<bool> saw_marker{false};
  std::thread reader([&] {
    MessageHeader h;
    std::string payload;
    while (!saw_marker && ReadReply(live, &h, &payload)) {
      if (h.type != kernctl_wire::kTypeEvent || payload.size() != 148) break;
      ++live_count;
      kestrune_info info;
      memcpy(&info, payload.data(), sizeof(info));
      if (info.pid == -1) saw_marker = true;
    }
  });

  const int kEvents = 30000;  // about 5 MB, far beyond what the socket holds
  int feed = ConnectUnix(standin_->feed_path());
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += Record(1, 0, i, "flood");
  for (int i = 0; i < kEvents / 100; ++i) ASSERT_TRUE(WriteAll(feed, batch));
  KestruneClient client;
  ASSERT_TRUE(client.cfgKextEnabled(1));  // the control answers meanwhile
  // The live monitor may lose events while it lags too; once it has caught
  // up it gets the next one.
  for (int i = 0; i < 100 && !saw_marker; ++i) {
    ASSERT_TRUE(WriteAll(feed, Record(1, 0, -1, "marker")));
    usleep(50000);
  }
  close(feed);
  reader.join();
  EXPECT_TRUE(saw_marker);
  EXPECT_GT(live_count, 0);

  // The stalled channel holds only whole messages: read everything there is.
  int whole = 0;
  for (;;) {
    MessageHeader h;
    std::string payload;
    pollfd pfd{stalled, POLLIN, 0};
    if (poll(&pfd, 1, 500) <= 0) break;
    ASSERT_TRUE(ReadReply(stalled, &h, &payload));
    ASSERT_EQ(h.type, kernctl_wire::kTypeEvent);
    ASSERT_EQ(payload.size(), 148u);
    ++whole;
  }
  EXPECT_GT(whole, 0);
  EXPECT_LT(whole, kEvents);  // some were dropped for it
  EXPECT_NE(standin_->log().find("dropping events"), std::string::npos) << standin_->log();
  EXPECT_EQ(client.readKextEnabled(), 1);
  close(stalled);
  close(live);
}

TEST_F(StandinE2ETest, OneStandinPerPathAndCleanStops) {
  StartStandin();
  std::string path = standin_->control_path();
  std::string out;
  EXPECT_EQ(RunProgram({TestProgramPath(kStandinProgram)}, root_, {}, &out), 1);
  EXPECT_NE(out.find("another kestrunenke is already running on " + path), std::string::npos)
      << out;
  KestruneClient client;
  EXPECT_TRUE(client.isKextReachable());  // the first one is untouched

  EXPECT_EQ(standin_->Stop(SIGINT), 0);
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0);
  EXPECT_NE(lstat((path + ".feed").c_str(), &st), 0);
  EXPECT_NE(lstat((path + ".lock").c_str(), &st), 0);

  // A socket file left behind by a stand-in that died is replaced.
  StartStandin();
  kill(standin_->pid(), SIGKILL);
  standin_->Wait(5000);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  StartStandin();
  EXPECT_TRUE(client.cfgKextEnabled(1));
  EXPECT_EQ(standin_->Stop(SIGTERM), 0);
  EXPECT_NE(lstat(path.c_str(), &st), 0);

  // Another program answering on the path is not taken over.
  KernctlTestServer other(root_, kKextControlName, [](const RequestHeader&, const std::string&) {
    return KernctlTestServer::Answer{KernctlTestServer::Reply(0, 0, ""), false};
  });
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(RunProgram({TestProgramPath(kStandinProgram)}, root_, {}, &out), 1);
  EXPECT_NE(out.find("another kestrunenke already answers on " + path), std::string::npos) << out;
}

TEST_F(StandinE2ETest, DemoReportsItsConnectionsWithVerdicts) {
  StartStandin({"KESTRUNE_DEMO=1"});
  KestruneClient client;
  ASSERT_TRUE(client.cfgKextEnabled(1));
  ASSERT_TRUE(client.cfgBlockAllOut(1));
  int m = static_cast<int>(client.startKextMonitoring());
  ASSERT_GE(m, 0);
  bool out_blocked = false, in_allowed = false;
  for (int i = 0; i < 16 && !(out_blocked && in_allowed); ++i) {
    kestrune_info info;
    ASSERT_EQ(RecvEvent(m, &info, 15000), 148);
    EXPECT_EQ(std::string(info.procName), "kestrunenke");
    EXPECT_EQ(info.pid, standin_->pid());
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&info);
    uint16_t port;
    memcpy(&port, raw + kInfoRemotePortOffset, 2);
    EXPECT_NE(port, 0);
    if (info.family == AF_INET) {
      EXPECT_EQ(raw[36], 16);
      EXPECT_EQ(memcmp(raw + kInfoRemoteIPv4Offset, "\x7f\x00\x00\x01", 4), 0);
    } else {
      EXPECT_EQ(raw[36], 28);
    }
    if (info.kind == 1 && info.blocked) out_blocked = true;
    if (info.kind == 2) {
      EXPECT_EQ(info.blocked, 0u);
      in_allowed = true;
    }
  }
  EXPECT_TRUE(out_blocked);
  EXPECT_TRUE(in_allowed);
  close(m);
}

// A file of more rules than the list holds: the rules go in many to a set,
// in the file's order with the switch between them in its place, and the
// set that would pass the capacity is answered rule by rule: every rule that
// fits is taken and exactly the rules beyond it are named, line by line.
TEST_F(StandinE2ETest, KestruneToolNamesEachRuleBeyondTheListsCapacity) {
  constexpr size_t kCapacity = 16384;  // the stand-in's kMaxApps
  constexpr size_t kRules = kCapacity + 50;
  std::string conf = root_ + "/etc/kestrune.conf";
  ASSERT_TRUE(MakeParentDirs(conf).ok());
  {
    std::ofstream f(conf);
    for (size_t i = 0; i < kRules; ++i) {
      if (i == 100) f << "ksWhiteList:1\n";
      f << "ksAddApp:app" << i << "/*/" << (i % 60000 + 1) << "//\n";
    }
  }
  StartStandin();
  std::string out;
  EXPECT_EQ(RunProgram({TestProgramPath(kAdminProgram), "-c"}, root_, {}, &out), 1);
  size_t named = 0;
  for (size_t at = out.find("the filter refused"); at != std::string::npos;
       at = out.find("the filter refused", at + 1)) {
    ++named;
  }
  EXPECT_EQ(named, kRules - kCapacity) << out.substr(0, 2000);
  // Line numbers count the switch line after the 100th rule.
  EXPECT_NE(out.find("line " + std::to_string(kCapacity + 2) + ": the filter refused ksAddApp:app" +
                     std::to_string(kCapacity) + "/"),
            std::string::npos)
      << out.substr(0, 2000);
  EXPECT_EQ(out.find("line " + std::to_string(kCapacity + 1) + ":"), std::string::npos);
  KestruneClient client;
  EXPECT_EQ(client.readAppsCount(), static_cast<KextWord>(kCapacity));
  EXPECT_EQ(client.readWhiteList(), 1);
  std::optional<std::string> apps = client.readApps();
  ASSERT_TRUE(apps.has_value());
  EXPECT_EQ(apps->substr(0, 25), "app0/*/1//\napp1/*/2//\napp");
  EXPECT_NE(apps->find("\napp16383/*/16384//\n"), std::string::npos);
}

TEST_F(StandinE2ETest, KestruneToolLoadsTheConfigurationFile) {
  std::string out;
  // Without a file, and without a filter: exit status 1.
  EXPECT_EQ(RunProgram({TestProgramPath(kAdminProgram), "-c"}, root_, {}, &out), 1);
  EXPECT_NE(out.find("cannot read"), std::string::npos) << out;

  std::string conf = root_ + "/etc/kestrune.conf";
  ASSERT_TRUE(MakeParentDirs(conf).ok());
  {
    std::ofstream f(conf);
    f << "#\n"
         "# This file is overwritten if you configure the kestrune kernel extension\n"
         "# with its preference pane or the kestrune tool.\n"
         "# If you edit this file then execute kestrune -c to load the contents into the kext.\n"
         "#\n"
         "ksEnabled:1\n"
         "ksBlockAllOut:0\n"
         "ksWhiteList:1\n"
         "ksLogLevel:2\n"
         "ksBlockIncon:1\n"
         "ksCheckHash:0\n"
         "ksAddApp:ssh/10.0.0.*/22//\n"
         "ksAddApp:\"my app/*/*//\"\n"
         "ksAddApp:curl/*/*/" << std::string(40, 'f') << "//usr/bin/curl\n";
  }
  EXPECT_EQ(RunProgram({TestProgramPath(kAdminProgram), "-c"}, root_, {}, &out), 1);
  EXPECT_NE(out.find("cannot be reached"), std::string::npos) << out;

  StartStandin();
  EXPECT_EQ(RunProgram({TestProgramPath(kAdminProgram), "-c"}, root_, {}, &out), 0) << out;
  KestruneClient client;
  auto s = client.readKextStats();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->kextEnabled, 1);
  EXPECT_EQ(s->blockAllOut, 0);
  EXPECT_EQ(s->whiteList, 1);
  EXPECT_EQ(s->logLevel, 2);
  EXPECT_EQ(s->blockIncon, 1);
  EXPECT_EQ(s->checkHash, 0);
  EXPECT_EQ(client.readApps(), "ssh/10.0.0.*/22//\nmy app/*/*//\ncurl/*/*/" +
                                   std::string(40, 'f') + "//usr/bin/curl\n");
  // Loading the same file again keeps one entry per rule.
  EXPECT_EQ(RunProgram({TestProgramPath(kAdminProgram), "-c"}, root_, {}, &out), 0) << out;
  EXPECT_EQ(client.readAppsCount(), 3);

  {
    std::ofstream f(conf, std::ios::app);
    f << "ksTurbo:1\n";
  }
  EXPECT_EQ(RunProgram({TestProgramPath(kAdminProgram), "-c"}, root_, {}, &out), 1);
  EXPECT_NE(out.find("line 15: unknown keyword ksTurbo:, skipped"), std::string::npos) << out;
  EXPECT_EQ(RunProgram({TestProgramPath(kAdminProgram)}, root_, {}, &out), 2);
  EXPECT_NE(out.find("usage: kestrune"), std::string::npos);
  EXPECT_NE(out.find("removes every rule the filter holds\n"), std::string::npos) << out;

  // After an edit that drops a rule, a reload takes it out of the filter too;
  // a rule added by someone else since goes as well.
  ASSERT_TRUE(client.addApp("stray/*/*//"));
  {
    std::ofstream f(conf);
    f << "ksEnabled:1\nksAddApp:\"my app/*/*//\"\n";
  }
  EXPECT_EQ(RunProgram({TestProgramPath(kAdminProgram), "-c"}, root_, {}, &out), 0) << out;
  EXPECT_NE(out.find("removed 3 rules"), std::string::npos) << out;
  EXPECT_EQ(client.readApps(), "my app/*/*//\n");

  // A line that cannot be decoded, a rule with a NUL and an empty rule are
  // named and skipped; the other lines still go in, nothing is removed, and
  // the exit status says that something was not applied.
  {
    std::ofstream f(conf, std::ios::binary);
    f << "ksEnabled:0\n"
         "ksAddApp:caf\xE9/*/*//\n"
      << std::string("ksAddApp:nul\0app/*/*//\n", 23)
      << "ksAddApp:\n"
         "ksAddApp:ssh/*/*//\n";
  }
  EXPECT_EQ(RunProgram({TestProgramPath(kAdminProgram), "-c"}, root_, {}, &out), 1);
  EXPECT_NE(out.find("line 2: not UTF-8 text, skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("line 3: holds a NUL byte, skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("line 4: empty rule, skipped"), std::string::npos) << out;
  EXPECT_EQ(client.readApps(), "my app/*/*//\nssh/*/*//\n");
  EXPECT_EQ(client.readKextEnabled(), 0);
}

// The stand-in starts with the file's state, before any client can reach it,
// read as `kestrune -c` reads it (bad lines skipped and logged).
TEST_F(StandinE2ETest, StartsWithTheConfigurationFile) {
  std::string conf = root_ + "/etc/kestrune.conf";
  ASSERT_TRUE(MakeParentDirs(conf).ok());
  {
    std::ofstream f(conf, std::ios::binary);
    f << "#\n"
         "ksEnabled:1\n"
         "ksWhiteList:1\n"
         "ksCheckHash:1\n"
         "ksAddApp:ssh/10.0.0.*/22//\n"
         "ksAddApp:\n"
         "ksAddApp:\"my app/*/*//\"\n";
  }
  StartStandin();
  KestruneClient client;
  auto s = client.readKextStats();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->kextEnabled, 1);
  EXPECT_EQ(s->whiteList, 1);
  EXPECT_EQ(s->checkHash, 1);
  EXPECT_EQ(client.readApps(), "ssh/10.0.0.*/22//\nmy app/*/*//\n");
  EXPECT_NE(standin_->log().find("line 6: empty rule, skipped"), std::string::npos)
      << standin_->log();
}

}  // namespace
}  // namespace kestrune
