// Ask end to end: the real `kestrunenke` with the BPF engine on a cgroup of
// the test's own, inside a network namespace of the test's own; processes in
// the cgroup connect to a listener outside it, their connects are held, and
// the test answers through KestruneClient as the notifier, the pane and
// `kestrune answer` do. Skipped (saying what is missing) without root,
// cgroup v2 or the BPF syscall.
#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kext_client/kestrune_client.h"
#include "kext_standin/event_log_testing.h"
#include "kext_standin/live/cgroup_testing.h"
#include "kext_standin/live/named_probe_testing.h"
#include "kext_standin/live/netns_testing.h"
#include "kext_standin/standin_process.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;
// The queue engine's tests: the name of the listener's probe.
constexpr char kListenerProbe[] = "kslistener";

long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A blocking IPv4 loopback connect: 0 when connected, else the errno
// (ETIMEDOUT when it took longer than `timeout_s`).
int Connect(uint16_t port, int timeout_s = 20) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = rc == 0 ? 0 : errno == EINPROGRESS ? ETIMEDOUT : errno;
  close(fd);
  return err;
}

// Sends `count` datagrams to 127.0.0.1:`port` from one socket (connected
// to it first when `connected`), each waiting up to `wait_ms` for its echo:
// 0 when every echo came; 100 + errno when a send was refused (at once);
// else 10 + the first datagram that got none.
int UdpExchange(uint16_t port, int count, int wait_ms, bool connected = false) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connected && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 100 + errno;
  }
  int result = 0;
  for (int i = 0; i < count; ++i) {
    ssize_t sent = connected ? send(fd, "ping", 4, 0)
                             : sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (sent != 4) {
      result = 100 + errno;
      break;
    }
    char buf[16];
    if (recv(fd, buf, sizeof buf, 0) <= 0 && result == 0) result = 10 + i;
  }
  close(fd);
  return result;
}

// A UDP echo on 127.0.0.1, in a thread of the test (outside the test
// cgroup), that counts what reached it.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[64];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n =
            recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) continue;
        ++received_;
        sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int received() const { return received_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// A TCP listener on 127.0.0.1:`port` made by the calling process (so that
// it is its owner), that writes to `ready` once it listens and accepts one
// connection within `wait_ms`: 0 when one came.
int ListenAndAccept(uint16_t port, int ready, int wait_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) return 2;
  if (write(ready, "x", 1) != 1) return 3;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) != 1) return 1;
  return accept(fd, nullptr, nullptr) >= 0 ? 0 : 4;
}

// A TCP listener on 127.0.0.1 at a port the kernel picks (*port); -1 when
// it cannot be made.
int LoopbackListener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

bool IsQuestion(const kestrune_info& r) { return r.kind == kQuestionKind; }
bool IsEnd(const kestrune_info& r) { return r.kind == kQuestionEndKind; }

class AskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<TestNetns>();
    if (!ns_->ok()) GTEST_SKIP() << ns_->skip_reason();
    cg_ = std::make_unique<TestCgroup>();
    if (!cg_->ok()) GTEST_SKIP() << cg_->skip_reason();
    ASSERT_TRUE(ns_->Enter());
    test_root_ = std::make_unique<ScopedTestRoot>("ksask");
    // The listener is outside the cgroup: only the connects are judged.
    listener_ = LoopbackListener(&port_);
    ASSERT_GE(listener_, 0);
  }

  void TearDown() override {
    monitor_.reset();
    standin_.reset();
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    if (listener_ >= 0) close(listener_);
    test_root_.reset();
    cg_.reset();
    ns_.reset();
  }

  // Starts the stand-in with filtering and Ask on, in whitelist mode or
  // not, questions timing out after `timeout_s`. The queue engine judges
  // every process of the namespace, and would ask about the listener's
  // incoming connections too: there the listener is served by a probe of
  // its own name, answered for good (the test's copy closed, so that the
  // probe is the owner found).
  bool StartStandin(bool whitelist, int timeout_s = 20, const std::string& extra_conf = "") {
    if (engine_ == "nfqueue" && listener_ >= 0) {
      pid_t serve =
          StartNamedProbe(kListenerProbe, {"serve", std::to_string(listener_)}, listener_);
      if (serve <= 0) return false;
      children_.push_back(serve);
      close(listener_);
      listener_ = -1;
      std::string answers = test_root_->Read("/var/lib/kestrune/answers").value_or("");
      test_root_->Write("/var/lib/kestrune/answers",
                        answers + "allow\t" + std::string(kListenerProbe) + "\n");
    }
    test_root_->Write("/etc/kestrune.conf", std::string("ksEnabled:1\nksWhiteList:") +
                                                (whitelist ? "1" : "0") + "\nksLogLevel:1\nksAsk:1\n" +
                                                extra_conf);
    size_t seen = standin_ ? standin_->log().size() : 0;
    standin_ = std::make_unique<StandinProcess>(
        test_root_->path(),
        std::vector<std::string>{"KESTRUNE_LIVE=enforce", "KESTRUNE_LIVE_ENGINE=" + engine_,
                                 "KESTRUNE_LIVE_CGROUP=" + cg_->path(),
                                 "KESTRUNE_ASK_TIMEOUT_S=" + std::to_string(timeout_s)});
    if (!standin_->Start()) return false;
    long deadline = NowMs() + 10000;
    const char* started = engine_ == "bpf" ? "bpf engine" : "serving";
    while (standin_->log().find(started, seen) == std::string::npos) {
      if (NowMs() > deadline || standin_->Wait(0) != -2) return false;
      usleep(5000);
    }
    monitor_ = std::make_unique<EventMonitor>();
    return monitor_->ok();
  }

  // Runs `fn` in a child in the test cgroup, named `name` for the filter,
  // as `uid` (0: root); returns its pid.
  pid_t Spawn(const char* name, const std::function<int()>& fn, uid_t uid = 0) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      close(go[1]);
      if (!cg_->Join()) _exit(99);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
        _exit(98);
      }
      close(ready[1]);
      char c;
      while (read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(fn());
    }
    close(ready[1]);
    close(go[0]);
    char c;
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    // The queue engine goes by the program's own name.
    if (engine_ == "bpf") {
      EXPECT_TRUE(SetExecName(cg_->pin_dir(), child, name)) << name;
    }
    close(go[1]);
    children_.push_back(child);
    return child;
  }

  // The exit status of `pid` (-1: killed), waiting up to `ms`.
  int Exit(pid_t pid, int ms = 20000) {
    long deadline = NowMs() + ms;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        std::erase(children_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (NowMs() > deadline) return -2;
      usleep(2000);
    }
  }

  // A connect in the cgroup by a process named `name`; its exit status is
  // the connect's errno (0: connected).
  pid_t Connector(const char* name, uid_t uid = 0, int timeout_s = 20) {
    uint16_t port = port_;
    return Spawn(name, [port, timeout_s] { return Connect(port, timeout_s); }, uid);
  }

  // The question about process `pid`, from event `from` on.
  std::optional<QuestionEvent> QuestionFor(pid_t pid, size_t from = 0, int ms = 5000) {
    std::optional<kestrune_info> r = monitor_->WaitFor(
        [pid](const kestrune_info& e) { return IsQuestion(e) && e.pid == pid; }, ms, from);
    if (!r) return std::nullopt;
    record_ = *r;
    QuestionEvent q;
    if (!DecodeQuestionEvent(record_, &q)) return std::nullopt;
    return q;
  }

  // Answers as uid `uid` (0: the test itself) from a process of its own;
  // the filter's errno.
  int AnswerAs(uid_t uid, uint32_t question, AnswerVerdict v, AnswerDuration d) {
    if (uid == 0) return client_.answerQuestion(question, v, d);
    pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(200);
      KestruneClient client;
      _exit(client.answerQuestion(question, v, d));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::unique_ptr<TestNetns> ns_;
  std::unique_ptr<TestCgroup> cg_;
  std::unique_ptr<ScopedTestRoot> test_root_;
  std::unique_ptr<StandinProcess> standin_;
  std::unique_ptr<EventMonitor> monitor_;
  std::vector<pid_t> children_;
  int listener_ = -1;
  uint16_t port_ = 0;
  kestrune_info record_{};
  KestruneClient client_;
  std::string engine_ = "bpf";
};

#define START_OR_FAIL(...)                                                           \
  do {                                                                               \
    if (!StartStandin(__VA_ARGS__)) {                                                \
      FAIL() << "the stand-in did not start: " << (standin_ ? standin_->log() : ""); \
    }                                                                                \
  } while (0)

TEST_F(AskTest, AHeldConnectCompletesOnAllowFailsOnDenyAndTimesOutToTheModesVerdict) {
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/2);
  pid_t a = Connector("asked");
  std::optional<QuestionEvent> q = QuestionFor(a);
  ASSERT_TRUE(q) << monitor_->Dump();
  EXPECT_EQ(q->conn.remote.port, port_);
  EXPECT_EQ(q->conn.name, "asked");
  EXPECT_TRUE(q->conn.blocked);  // unanswered, whitelist mode refuses
  EXPECT_EQ(q->seconds, 2);
  // Listed with the process's user and parent.
  std::string listing = client_.readQuestions().value_or("");
  EXPECT_NE(listing.find(std::to_string(q->id) + "\t" + std::to_string(a) + "\t0\t" +
                         std::to_string(getpid()) + "\tasked\t"),
            std::string::npos)
      << listing;
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kAllow, AnswerDuration::kOnce), 0);
  EXPECT_EQ(Exit(a), 0);
  // Answered: its end went out, and the connection's event says allowed.
  EXPECT_TRUE(monitor_->WaitFor(
      [&](const kestrune_info& e) { return IsEnd(e) && e.unused4 == static_cast<int>(q->id); }));
  EXPECT_TRUE(monitor_->WaitFor(
      [&](const kestrune_info& e) { return e.kind == 1 && e.pid == a && e.blocked == 0; }));
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kAllow, AnswerDuration::kOnce), ENOENT);

  pid_t d = Connector("asked");
  q = QuestionFor(d);
  ASSERT_TRUE(q);
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kDeny, AnswerDuration::kOnce), 0);
  EXPECT_EQ(Exit(d), ECONNREFUSED);

  // Nobody answers: after its two seconds the whitelist's verdict.
  pid_t t = Connector("asked");
  ASSERT_TRUE(QuestionFor(t));
  long start = NowMs();
  EXPECT_EQ(Exit(t), ECONNREFUSED);
  EXPECT_GE(NowMs() - start, 1000);
  EXPECT_EQ(client_.readQuestions().value_or("?"), "");
  EXPECT_NE(standin_->log().find("question timed out"), std::string::npos);
}

TEST_F(AskTest, UnansweredInListModeTheConnectPasses) {
  START_OR_FAIL(/*whitelist=*/false, /*timeout_s=*/1);
  pid_t t = Connector("asked");
  std::optional<QuestionEvent> q = QuestionFor(t);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->conn.blocked);
  EXPECT_EQ(Exit(t), 0);
}

TEST_F(AskTest, EachDurationDecidesWhatItShould) {
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/20);
  // Until quit: the same process connects again unasked; a new process of
  // the same name asks again.
  uint16_t port = port_;
  pid_t twice = Spawn("quitter", [port] {
    int first = Connect(port);
    if (first != 0) return 10 + first;
    return Connect(port);
  });
  std::optional<QuestionEvent> q = QuestionFor(twice);
  ASSERT_TRUE(q);
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kAllow, AnswerDuration::kUntilQuit), 0);
  EXPECT_EQ(Exit(twice), 0);
  EXPECT_EQ(monitor_->Count([&](const kestrune_info& e) { return IsQuestion(e) && e.pid == twice; }),
            1u);
  pid_t next = Connector("quitter");
  q = QuestionFor(next);
  ASSERT_TRUE(q) << "a new process of the name is asked again";
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kDeny, AnswerDuration::kOnce), 0);
  EXPECT_EQ(Exit(next), ECONNREFUSED);

  // Until the restart: every process of the name, unasked, until then.
  pid_t r1 = Connector("restarter");
  q = QuestionFor(r1);
  ASSERT_TRUE(q);
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kDeny, AnswerDuration::kUntilRestart), 0);
  EXPECT_EQ(Exit(r1), ECONNREFUSED);
  size_t before = monitor_->Count();
  pid_t r2 = Connector("restarter");
  EXPECT_EQ(Exit(r2), EPERM);  // refused in the kernel, at once
  EXPECT_FALSE(QuestionFor(r2, before, 200));

  // For good, allow in whitelist mode: a rule of the list.
  pid_t g = Connector("keeper");
  q = QuestionFor(g);
  ASSERT_TRUE(q);
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kAllow, AnswerDuration::kAlways), 0);
  EXPECT_EQ(Exit(g), 0);
  std::string apps = client_.readApps().value_or("");
  EXPECT_NE(apps.find("keeper/*/*/"), std::string::npos) << apps;
  // Deny for good in whitelist mode: kept in the answers file.
  pid_t n = Connector("refused");
  q = QuestionFor(n);
  ASSERT_TRUE(q);
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kDeny, AnswerDuration::kAlways), 0);
  EXPECT_EQ(Exit(n), ECONNREFUSED);
  EXPECT_EQ(test_root_->Read("/var/lib/kestrune/answers").value_or("").find("deny\trefused\n") !=
                std::string::npos,
            true);

  // After a restart: the restart-long answer is gone, the one for good is
  // not.
  ASSERT_EQ(standin_->Stop(SIGTERM), 0);
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/1);
  pid_t again = Connector("restarter");
  EXPECT_TRUE(QuestionFor(again));
  EXPECT_EQ(Exit(again), ECONNREFUSED);
  before = monitor_->Count();
  pid_t still = Connector("refused");
  EXPECT_EQ(Exit(still), EPERM);
  EXPECT_FALSE(QuestionFor(still, before, 200));

  // Listed, and removed: the name is asked about again.
  EXPECT_EQ(client_.readAnswers().value_or(""), "deny\talways\trefused\n");
  EXPECT_EQ(client_.forgetAnswer("refused"), 0);
  EXPECT_EQ(client_.forgetAnswer("refused"), ENOENT);
  pid_t asked_again = Connector("refused");
  EXPECT_TRUE(QuestionFor(asked_again));
  EXPECT_EQ(Exit(asked_again), ECONNREFUSED);
}

// Until the application quits: the process and the processes it starts,
// not another program it execs.
TEST_F(AskTest, UntilQuitCoversTheChildrenButNotAnotherProgram) {
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/20);
  std::string probe = NamedProbe("otherprog");
  ASSERT_FALSE(probe.empty());
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  uint16_t port = port_;
  std::string port_text = std::to_string(port);
  pid_t p = Spawn("parentapp", [&, port] {
    close(go[1]);
    if (Connect(port) != 0) return 10;
    pid_t child = fork();
    if (child == 0) _exit(Connect(port));
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 20;
    char c;
    if (read(go[0], &c, 1) != 1) return 30;
    execl(probe.c_str(), "otherprog", "connect", port_text.c_str(), "1", "5000",
          static_cast<char*>(nullptr));
    return 40;
  });
  close(go[0]);
  std::optional<QuestionEvent> q = QuestionFor(p);
  ASSERT_TRUE(q);
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kAllow, AnswerDuration::kUntilQuit), 0);
  // The child connected unasked (else the parent would not go on to read).
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  std::optional<kestrune_info> other = monitor_->WaitFor([](const kestrune_info& e) {
    return IsQuestion(e) && std::string(e.procName) == "otherprog";
  });
  ASSERT_TRUE(other) << monitor_->Dump();
  EXPECT_EQ(other->pid, p);
  EXPECT_EQ(monitor_->Count([](const kestrune_info& e) {
              return IsQuestion(e) && std::string(e.procName) == "parentapp";
            }),
            1u);
  QuestionEvent oq;
  ASSERT_TRUE(DecodeQuestionEvent(*other, &oq));
  EXPECT_EQ(AnswerAs(0, oq.id, AnswerVerdict::kDeny, AnswerDuration::kOnce), 0);
  EXPECT_NE(Exit(p), 0);  // the probe's connect was refused
}

TEST_F(AskTest, TheBoundPerApplicationGivesTheModesVerdictAtOnce) {
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/20);
  std::vector<pid_t> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(Connector("flood"));
    ASSERT_TRUE(QuestionFor(held.back())) << i;
  }
  pid_t over = Connector("flood");
  EXPECT_EQ(Exit(over, 5000), ECONNREFUSED);
  EXPECT_EQ(monitor_->Count([&](const kestrune_info& e) { return IsQuestion(e) && e.pid == over; }),
            0u);
  EXPECT_NE(standin_->log().find("too many questions waiting"), std::string::npos)
      << standin_->log();
  // Another application still asks.
  pid_t other = Connector("other");
  std::optional<QuestionEvent> q = QuestionFor(other);
  ASSERT_TRUE(q);
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kAllow, AnswerDuration::kOnce), 0);
  EXPECT_EQ(Exit(other), 0);
}

TEST_F(AskTest, TheProcesssUserMayAnswerOnceAnotherUserMayNot) {
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/20);
  pid_t c = Connector("users", kNobody);
  std::optional<QuestionEvent> q = QuestionFor(c);
  ASSERT_TRUE(q);
  EXPECT_EQ(AnswerAs(kOtherUser, q->id, AnswerVerdict::kAllow, AnswerDuration::kOnce), EPERM);
  // For good needs the right, also for the process's own user.
  EXPECT_EQ(AnswerAs(kNobody, q->id, AnswerVerdict::kAllow, AnswerDuration::kAlways), EPERM);
  EXPECT_EQ(AnswerAs(kNobody, q->id, AnswerVerdict::kAllow, AnswerDuration::kOnce), 0);
  EXPECT_EQ(Exit(c), 0);
}

TEST_F(AskTest, AFilterKilledWhileHoldingFailsClosedInWhitelistMode) {
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/20);
  // Long enough for TCP's first SYN sent again (after a second).
  pid_t c = Connector("orphan", 0, /*timeout_s=*/2);
  ASSERT_TRUE(QuestionFor(c));
  ASSERT_EQ(standin_->Stop(SIGKILL), -1);
  // Its SYN sent again finds nobody reading the queue: dropped, and the
  // connect never completes.
  EXPECT_EQ(Exit(c), ETIMEDOUT);
}

TEST_F(AskTest, AFilterKilledWhileHoldingLetsTheConnectPassInListMode) {
  START_OR_FAIL(/*whitelist=*/false, /*timeout_s=*/20);
  pid_t c = Connector("orphan", 0, /*timeout_s=*/8);
  ASSERT_TRUE(QuestionFor(c));
  ASSERT_EQ(standin_->Stop(SIGKILL), -1);
  EXPECT_EQ(Exit(c), 0);
}

// The queue engine holds the same way: its packet thread sends the SYN back
// through the chain with the hold mark. List mode, as the queue engine's
// other tests.
TEST_F(AskTest, TheQueueEngineHoldsAsTheBpfEngineDoes) {
  engine_ = "nfqueue";
  START_OR_FAIL(/*whitelist=*/false, /*timeout_s=*/1);
  pid_t a = Connector("any");
  std::optional<QuestionEvent> q = QuestionFor(a);
  ASSERT_TRUE(q) << monitor_->Dump() << standin_->log();
  EXPECT_FALSE(q->conn.blocked);
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kDeny, AnswerDuration::kOnce), 0);
  EXPECT_EQ(Exit(a), ECONNREFUSED);

  pid_t b = Connector("any");
  q = QuestionFor(b);
  ASSERT_TRUE(q);
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kAllow, AnswerDuration::kOnce), 0);
  EXPECT_EQ(Exit(b), 0);

  // Unanswered: the list's verdict after the time-out.
  pid_t t = Connector("any");
  ASSERT_TRUE(QuestionFor(t));
  EXPECT_EQ(Exit(t), 0);

  // Until the restart: the name's next connects pass the packet thread
  // unasked.
  pid_t r = Connector("any");
  q = QuestionFor(r);
  ASSERT_TRUE(q);
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kDeny, AnswerDuration::kUntilRestart), 0);
  EXPECT_EQ(Exit(r), ECONNREFUSED);
  size_t before = monitor_->Count();
  pid_t again = Connector("any");
  EXPECT_EQ(Exit(again), ECONNREFUSED);
  EXPECT_FALSE(QuestionFor(again, before, 200));
}

TEST_F(AskTest, AFilterStoppedWhileHoldingGivesTheModesVerdict) {
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/20);
  pid_t c = Connector("stopped");
  ASSERT_TRUE(QuestionFor(c));
  ASSERT_EQ(standin_->Stop(SIGTERM), 0);
  EXPECT_EQ(Exit(c), ECONNREFUSED);
  // The programs stay in force, holding nothing: refused at once.
  pid_t after = Connector("stopped");
  EXPECT_EQ(Exit(after, 5000), EPERM);
}

// A UDP flow: its first datagram waits for the answer, and the answer for
// this flow decides the rest of it (its echo included) unasked; a new flow
// (another socket) asks again, and a refusal drops the waiting datagram and
// refuses the flow's next send at once.
TEST_F(AskTest, AHeldUdpFlowPassesOnAllowAndIsDroppedOnDeny) {
  UdpEcho echo;
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/20);
  uint16_t port = echo.port();
  pid_t a = Spawn("udpasked", [port] { return UdpExchange(port, 3, 10000); });
  std::optional<QuestionEvent> q = QuestionFor(a);
  ASSERT_TRUE(q) << monitor_->Dump() << standin_->log();
  EXPECT_EQ(q->protocol, IPPROTO_UDP);
  EXPECT_EQ(q->conn.remote.port, port);
  EXPECT_EQ(echo.received(), 0) << "passed before the answer";
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kAllow, AnswerDuration::kOnce), 0);
  EXPECT_EQ(Exit(a), 0);
  EXPECT_EQ(echo.received(), 3);
  EXPECT_EQ(monitor_->Count([&](const kestrune_info& e) { return IsQuestion(e) && e.pid == a; }),
            1u);

  pid_t d = Spawn("udpasked", [port] { return UdpExchange(port, 2, 1500); });
  q = QuestionFor(d);
  ASSERT_TRUE(q) << "a new flow is asked about again";
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kDeny, AnswerDuration::kOnce), 0);
  EXPECT_EQ(Exit(d), 100 + EPERM);
  EXPECT_EQ(echo.received(), 3);

  // A connected socket's flow (asked at its connect, before the socket has
  // a port of its own) is held and answered the same way.
  pid_t c = Spawn("udpasked", [port] { return UdpExchange(port, 2, 10000, /*connected=*/true); });
  q = QuestionFor(c);
  ASSERT_TRUE(q);
  EXPECT_EQ(echo.received(), 3);
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kAllow, AnswerDuration::kOnce), 0);
  EXPECT_EQ(Exit(c), 0);
  EXPECT_EQ(echo.received(), 5);
}

// Unanswered, a held flow gets the mode's verdict when its question times
// out: whitelist mode drops what waited and refuses the rest.
TEST_F(AskTest, AnUnansweredUdpFlowTimesOutToTheModesVerdict) {
  UdpEcho echo;
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/1);
  uint16_t port = echo.port();
  pid_t t = Spawn("udpquiet", [port] { return UdpExchange(port, 2, 2500); });
  ASSERT_TRUE(QuestionFor(t));
  EXPECT_EQ(Exit(t), 100 + EPERM);
  EXPECT_EQ(echo.received(), 0);
  EXPECT_NE(standin_->log().find("question timed out"), std::string::npos);
}

// An incoming connection to a listener in the cgroup: its first SYN is
// dropped when it is asked about, the client's SYN sent again a second later
// waits for the answer; allowed, the connect completes, refused, it is
// reset.
TEST_F(AskTest, AHeldIncomingConnectionCompletesOnAllowAndFailsOnDeny) {
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/20);
  constexpr uint16_t kPort = 7401;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t l = Spawn("listener", [&] { return ListenAndAccept(kPort, ready[1], 20000); });
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  long start = NowMs();
  auto refused = std::async(std::launch::async, [] { return Connect(kPort, 10); });
  std::optional<QuestionEvent> q = QuestionFor(l);
  ASSERT_TRUE(q) << monitor_->Dump() << standin_->log();
  EXPECT_EQ(q->conn.local.port, kPort);
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kDeny, AnswerDuration::kOnce), 0);
  EXPECT_EQ(refused.get(), ECONNREFUSED);

  size_t before = monitor_->Count();
  auto allowed = std::async(std::launch::async, [] { return Connect(kPort, 10); });
  q = QuestionFor(l, before);
  ASSERT_TRUE(q) << "another connection is asked about again";
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kAllow, AnswerDuration::kOnce), 0);
  EXPECT_EQ(allowed.get(), 0);
  EXPECT_EQ(Exit(l), 0);
  EXPECT_GE(NowMs() - start, 1000) << "the first SYN of each was dropped";
}

// An incoming datagram flow to a socket in the cgroup: the first datagram is
// dropped when it is asked about; the next waits for the answer and is
// delivered on allow, and the flow is not asked about again.
TEST_F(AskTest, AnIncomingUdpFlowIsHeldAfterItsFirstDatagram) {
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/20);
  constexpr uint16_t kPort = 7402;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t r = Spawn("receiver", [&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
    if (write(ready[1], "x", 1) != 1) return 3;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n == 1 && buf[0] == '2' ? 0 : 1;  // the second, not the first
  });
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(s, "1", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  std::optional<QuestionEvent> q = QuestionFor(r);
  ASSERT_TRUE(q) << monitor_->Dump() << standin_->log();
  EXPECT_EQ(q->protocol, IPPROTO_UDP);
  EXPECT_EQ(q->conn.local.port, kPort);
  ASSERT_EQ(sendto(s, "2", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  usleep(100000);  // on its way to the queue
  EXPECT_EQ(waitpid(r, nullptr, WNOHANG), 0) << "delivered before the answer";
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kAllow, AnswerDuration::kOnce), 0);
  EXPECT_EQ(Exit(r), 0);
  close(s);
  EXPECT_EQ(monitor_->Count([&](const kestrune_info& e) { return IsQuestion(e) && e.pid == r; }),
            1u);
}

// Killed while a UDP flow waits, in whitelist mode: its datagrams wait in
// nobody's queue and are dropped; nothing reaches the other end.
TEST_F(AskTest, AFilterKilledWhileHoldingAUdpFlowLetsNothingPass) {
  UdpEcho echo;
  START_OR_FAIL(/*whitelist=*/true, /*timeout_s=*/20);
  uint16_t port = echo.port();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t c = Spawn("udporphan", [&, port] {
    close(go[1]);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char buf[16];
    sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (recv(fd, buf, sizeof buf, 0) > 0) return 1;
    char x;
    if (read(go[0], &x, 1) != 1) return 9;
    // The held flow's next datagram, then a new flow's.
    sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (recv(fd, buf, sizeof buf, 0) > 0) return 2;
    return UdpExchange(port, 1, 1000) == 0 ? 3 : 0;
  });
  close(go[0]);
  ASSERT_TRUE(QuestionFor(c));
  ASSERT_EQ(standin_->Stop(SIGKILL), -1);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  EXPECT_EQ(Exit(c), 0);
  EXPECT_EQ(echo.received(), 0);
}

// The queue engine holds UDP flows and incoming connections in its packet
// thread, as it holds connects. The test's own program (the echo, the
// client) is answered for good, so that only the probes are asked about.
TEST_F(AskTest, TheQueueEngineHoldsUdpFlowsAndIncomingConnections) {
  engine_ = "nfqueue";
  ASSERT_FALSE(NamedProbe("qudp").empty());
  ASSERT_FALSE(NamedProbe("qlisten").empty());
  char self[16] = {};
  FILE* f = fopen("/proc/self/comm", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(fgets(self, sizeof self, f), nullptr);
  fclose(f);
  self[strcspn(self, "\n")] = 0;
  test_root_->Write("/var/lib/kestrune/answers", std::string("allow\t") + self + "\n");
  UdpEcho echo;
  START_OR_FAIL(/*whitelist=*/false, /*timeout_s=*/20);

  pid_t u = StartNamedProbe("qudp", {"udp", std::to_string(echo.port()), "2", "10000"});
  ASSERT_GT(u, 0);
  std::optional<kestrune_info> r = monitor_->WaitFor(
      [](const kestrune_info& e) { return IsQuestion(e) && std::string(e.procName) == "qudp"; });
  ASSERT_TRUE(r) << monitor_->Dump() << standin_->log();
  QuestionEvent q;
  ASSERT_TRUE(DecodeQuestionEvent(*r, &q));
  EXPECT_EQ(q.protocol, IPPROTO_UDP);
  EXPECT_EQ(echo.received(), 0);
  EXPECT_EQ(AnswerAs(0, q.id, AnswerVerdict::kAllow, AnswerDuration::kOnce), 0);
  children_.push_back(u);
  EXPECT_EQ(Exit(u), 0);
  EXPECT_EQ(echo.received(), 2);

  // The listener is the probe's alone (the test's copy closed), so that the
  // owner found is the probe.
  uint16_t lport = 0;
  int lfd = LoopbackListener(&lport);
  ASSERT_GE(lfd, 0);
  pid_t l = StartNamedProbe("qlisten", {"accept", std::to_string(lfd)}, lfd);
  ASSERT_GT(l, 0);
  children_.push_back(l);
  close(lfd);
  auto connected = std::async(std::launch::async, [lport] { return Connect(lport, 10); });
  r = monitor_->WaitFor(
      [](const kestrune_info& e) { return IsQuestion(e) && std::string(e.procName) == "qlisten"; });
  ASSERT_TRUE(r) << monitor_->Dump() << standin_->log();
  ASSERT_TRUE(DecodeQuestionEvent(*r, &q));
  EXPECT_EQ(q.conn.local.port, lport);
  EXPECT_EQ(AnswerAs(0, q.id, AnswerVerdict::kAllow, AnswerDuration::kOnce), 0);
  EXPECT_EQ(connected.get(), 0);
  EXPECT_EQ(Exit(l), 0);
}

// The queue engine's answer until the application quits covers the same
// processes as the programs': those the process starts after the answer
// (a grandchild too), not one started before it, not another program the
// process execs. List mode, as above; the answer is a deny, so that a
// connect it covers is refused at once, unasked.
TEST_F(AskTest, TheQueueEnginesUntilQuitCoversTheChildrenStartedAfterIt) {
  engine_ = "nfqueue";
  START_OR_FAIL(/*whitelist=*/false, /*timeout_s=*/20);
  std::string probe = NamedProbe("otherprog");
  ASSERT_FALSE(probe.empty());
  int early_go[2], done[2];
  ASSERT_EQ(pipe(early_go), 0);
  ASSERT_EQ(pipe(done), 0);
  uint16_t port = port_;
  std::string port_text = std::to_string(port);
  pid_t p = Spawn("parentapp", [&, port] {
    close(early_go[1]);
    close(done[0]);
    pid_t early = fork();
    if (early == 0) {
      close(done[1]);
      char c;
      if (read(early_go[0], &c, 1) != 1) _exit(100);
      _exit(Connect(port));
    }
    if (Connect(port) != ECONNREFUSED) return 10;
    usleep(30 * 1000);  // the next child starts in a later tick than the answer
    pid_t child = fork();
    if (child == 0) {
      int own = Connect(port);
      pid_t grandchild = fork();
      if (grandchild == 0) _exit(Connect(port));
      int status = 0;
      waitpid(grandchild, &status, 0);
      _exit(own == ECONNREFUSED && WIFEXITED(status) && WEXITSTATUS(status) == ECONNREFUSED ? 0
                                                                                            : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 20;
    if (write(done[1], "x", 1) != 1) return 30;
    waitpid(early, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 40;
    execl(probe.c_str(), "otherprog", "connect", port_text.c_str(), "1", "5000",
          static_cast<char*>(nullptr));
    return 50;
  });
  close(early_go[0]);
  close(done[1]);
  std::optional<QuestionEvent> q = QuestionFor(p);
  ASSERT_TRUE(q) << monitor_->Dump() << standin_->log();
  EXPECT_EQ(AnswerAs(0, q->id, AnswerVerdict::kDeny, AnswerDuration::kUntilQuit), 0);
  // The child and the grandchild were refused unasked (else no byte: asked,
  // they would wait for the question's time-out and then pass).
  pollfd ready{done[0], POLLIN, 0};
  char c = 0;
  bool refused = poll(&ready, 1, 10000) == 1 && read(done[0], &c, 1) == 1;
  close(done[0]);
  if (!refused) close(early_go[1]);  // the early child ends too
  ASSERT_TRUE(refused) << monitor_->Dump();
  EXPECT_EQ(monitor_->Count([](const kestrune_info& e) { return IsQuestion(e); }), 1u);
  // The child started before the answer is asked.
  size_t before = monitor_->Count();
  ASSERT_EQ(write(early_go[1], "x", 1), 1);
  close(early_go[1]);
  std::optional<kestrune_info> early = monitor_->WaitFor(
      [p](const kestrune_info& e) { return IsQuestion(e) && e.pid != p; }, 5000, before);
  ASSERT_TRUE(early) << monitor_->Dump();
  QuestionEvent eq;
  ASSERT_TRUE(DecodeQuestionEvent(*early, &eq));
  EXPECT_EQ(AnswerAs(0, eq.id, AnswerVerdict::kAllow, AnswerDuration::kOnce), 0);
  // The program it execs then is asked too.
  std::optional<kestrune_info> other = monitor_->WaitFor([](const kestrune_info& e) {
    return IsQuestion(e) && std::string(e.procName) == "otherprog";
  });
  ASSERT_TRUE(other) << monitor_->Dump();
  EXPECT_EQ(other->pid, p);
  QuestionEvent oq;
  ASSERT_TRUE(DecodeQuestionEvent(*other, &oq));
  EXPECT_EQ(AnswerAs(0, oq.id, AnswerVerdict::kDeny, AnswerDuration::kOnce), 0);
  EXPECT_NE(Exit(p), 0);  // the probe's connect was refused
}

}  // namespace
}  // namespace kestrune
