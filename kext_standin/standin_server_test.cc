// The channel server in this process, its loop on a thread of its own, with
// the recording fake authority: who may set what, how a set that waits for
// the authority holds up its own channel only, and what peers that go away,
// flood or come back under a reused pid can do (nothing). Peers are this
// process's own sockets; the uid the server sees for them is the test's
// choice (the peer lookup is replaced, the rest is the real server).
#include "kext_standin/standin_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kext_client/filter_options.h"
#include "kext_client/records.h"
#include "kext_standin/standin_process.h"
#include "platform/auth/rights_authority_fake.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_wire.h"
#include "platform/process/process_ancestry_fake.h"

namespace kestrune {
namespace {

using kernctl_wire::MessageHeader;
using kernctl_wire::RequestHeader;

constexpr uid_t kUser = 4321;

std::string SetRequest(uint32_t option, const std::string& payload) {
  RequestHeader h{kernctl_wire::kVerbSet, option, static_cast<uint32_t>(payload.size())};
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + payload;
}

std::string GetRequest(uint32_t option, uint32_t capacity) {
  RequestHeader h{kernctl_wire::kVerbGet, option, capacity};
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

std::string Flag(long v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); }

std::string App(const char* name) {
  kestrune_app app;
  memset(&app, 0, sizeof(app));
  strncpy(app.name, name, sizeof(app.name) - 1);
  strcpy(app.addr, "*");
  strcpy(app.port, "*");
  return std::string(reinterpret_cast<const char*>(&app), sizeof(app));
}

bool SendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True when `fd` has something to read (or its end) within `timeout_ms`.
bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

// The next reply on `fd` (events skipped): its error, or -1 at the end of
// the channel or after 5 s; a get's bytes in *value.
int Reply(int fd, std::string* value = nullptr) {
  for (;;) {
    MessageHeader h;
    size_t got = 0;
    while (got < sizeof(h)) {
      if (!Readable(fd, 5000)) return -1;
      ssize_t r = recv(fd, reinterpret_cast<char*>(&h) + got, sizeof(h) - got, 0);
      if (r <= 0) return -1;
      got += r;
    }
    std::string bytes(h.length, '\0');
    for (size_t done = 0; done < h.length;) {
      if (!Readable(fd, 5000)) return -1;
      ssize_t r = recv(fd, bytes.data() + done, h.length - done, 0);
      if (r <= 0) return -1;
      done += r;
    }
    if (h.type != kernctl_wire::kTypeReply) continue;
    if (value != nullptr) *value = bytes;
    return h.error;
  }
}

class StandinServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.control_path = root_ + "/control";
    options_.feed_path = root_ + "/control.feed";
    options_.authority = &authority_;
    options_.authority_timeout_ms = 60000;
    options_.peer_subject = [this](int fd, AuthorizationSubject* s) {
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
      s->pid = cred.pid;
      s->uid = peer_uid_.load();
      ReadProcessStartTime(cred.pid, &s->start_time);
      return 0;
    };
    // A process gone and its pid taken by another, or one that took another
    // effective uid, as the check at the grant finds them.
    options_.check_subject = [this](const AuthorizationSubject&) {
      if (pid_reused_.load()) return SubjectCheck::kGone;
      if (uid_changed_.load()) return SubjectCheck::kOtherUser;
      return SubjectCheck::kSame;
    };
  }

  void Start() {
    server_ = std::make_unique<StandinServer>(&loop_, options_);
    SysResult started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.ToString();
    thread_ = std::thread([this] { loop_.Run(); });
  }

  void TearDown() override {
    for (int fd : fds_) close(fd);
    if (thread_.joinable()) {
      loop_.Stop();
      thread_.join();
    }
    server_.reset();
  }

  // A channel whose peer the server sees as `uid`. Returns once the server
  // has accepted it (a status get was answered), or -1 when it was closed.
  int Open(uid_t uid) {
    peer_uid_ = uid;
    int fd = ConnectUnix(options_.control_path);
    if (fd < 0) return -1;
    fds_.push_back(fd);
    if (!SendAll(fd, GetRequest(KESTRUNER_STATS, 0)) || Reply(fd) != 0) return -1;
    return fd;
  }

  kestrune_stats Stats() {
    int fd = Open(0);
    std::string value;
    EXPECT_EQ(SendAll(fd, GetRequest(KESTRUNER_STATS, sizeof(kestrune_stats))), true);
    EXPECT_EQ(Reply(fd, &value), 0);
    kestrune_stats s{};
    if (value.size() == sizeof(s)) memcpy(&s, value.data(), sizeof(s));
    return s;
  }

  std::string Apps() {
    int fd = Open(0);
    std::string value;
    EXPECT_EQ(SendAll(fd, GetRequest(KESTRUNER_GETAPP, 1 << 20)), true);
    EXPECT_EQ(Reply(fd, &value), 0);
    return value;
  }

  // Waits until the fake holds `n` waiting questions.
  bool WaitingReaches(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (authority_.waiting().size() == n) return true;
      usleep(5000);
    }
    return false;
  }

  ScopedTestRoot dir_ = ScopedTestRoot::Folder("kssrv");
  const std::string root_ = dir_.path();
  FakeRightsAuthority authority_;
  StandinServer::Options options_;
  std::atomic<uid_t> peer_uid_{0};
  std::atomic<bool> pid_reused_{false};
  std::atomic<bool> uid_changed_{false};
  EventLoop loop_;
  std::unique_ptr<StandinServer> server_;
  std::thread thread_;
  std::vector<int> fds_;
};

TEST_F(StandinServerTest, WhoMaySetWhat) {
  Start();
  struct Case {
    const char* what;
    uid_t uid;
    uint32_t option;
    std::string payload;
    int want;
    bool asks;  // whether the authority is asked
  } cases[] = {
      {"root switches", 0, KESTRUNER_ENABLED, Flag(1), 0, false},
      {"root's process list", 0, KESTRUNER_DELALLPROC, "", 0, false},
      {"user's process list", kUser, KESTRUNER_DELALLPROC, "", EPERM, false},
      {"user's process add", kUser, KESTRUNER_ADDPROC, std::string(sizeof(kestrune_proc), '\0'),
       EPERM, false},
      {"user's unknown option", kUser, 99, Flag(1), ENOPROTOOPT, false},
      {"user's wrong length", kUser, KESTRUNER_ENABLED, "x", EINVAL, false},
      {"user's switch", kUser, KESTRUNER_LOG, Flag(1), -2, true},
  };
  for (const Case& c : cases) {
    size_t asked = authority_.questions().size();
    int fd = Open(c.uid);
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_TRUE(SendAll(fd, SetRequest(c.option, c.payload)));
    if (c.want == -2) {
      ASSERT_TRUE(WaitingReaches(1)) << c.what;
      EXPECT_FALSE(Readable(fd, 100)) << c.what << ": answered before the authority";
      authority_.AnswerAll(errAuthorizationSuccess);
      EXPECT_EQ(Reply(fd), 0) << c.what;
    } else {
      EXPECT_EQ(Reply(fd), c.want) << c.what;
    }
    EXPECT_EQ(authority_.questions().size(), asked + (c.asks ? 1 : 0)) << c.what;
  }
  // The question names the channel's peer and the right, interaction allowed.
  ASSERT_EQ(authority_.questions().size(), 1u);
  FakeRightsAuthority::Question q = authority_.questions()[0];
  EXPECT_EQ(q.subject.pid, getpid());
  EXPECT_EQ(q.subject.uid, kUser);
  uint64_t start = 0;
  ASSERT_TRUE(ReadProcessStartTime(getpid(), &start));
  EXPECT_EQ(q.subject.start_time, start);
  EXPECT_EQ(q.right, "system.preferences.security");
  EXPECT_NE(q.flags & kAuthorizationFlagInteractionAllowed, 0u);
  EXPECT_EQ(Stats().logLevel, 1);
  EXPECT_EQ(Stats().kextEnabled, 1);
  // The metrics count the sets refused to their sender, not malformed ones.
  loop_.Stop();
  thread_.join();
  EXPECT_EQ(server_->refused_requests(), 2u);
  EXPECT_GT(server_->last_state_change_s(), 0);
}

TEST_F(StandinServerTest, AWaitingSetHoldsUpItsOwnChannelOnly) {
  Start();
  int user = Open(kUser);
  ASSERT_GE(user, 0);
  // Three requests at once: the set waits, the get and the second set behind it.
  ASSERT_TRUE(SendAll(user, SetRequest(KESTRUNER_ADDAPP, App("first")) +
                                GetRequest(KESTRUNER_GETAPP, 4096) +
                                SetRequest(KESTRUNER_ADDAPP, App("second"))));
  ASSERT_TRUE(WaitingReaches(1));
  // Other channels are served meanwhile, and see nothing of the waiting set.
  EXPECT_EQ(Apps(), std::string(1, '\0'));
  EXPECT_FALSE(Readable(user, 100));

  authority_.AnswerAll(errAuthorizationSuccess);
  EXPECT_EQ(Reply(user), 0);
  std::string listed;
  EXPECT_EQ(Reply(user, &listed), 0);
  EXPECT_EQ(listed, std::string("first/*/*//\n") + '\0');  // the get came after the first set
  // The second set was read only now, and waits in its turn.
  ASSERT_TRUE(WaitingReaches(1));
  authority_.AnswerAll(errAuthorizationDenied);
  EXPECT_EQ(Reply(user), EPERM);
  EXPECT_EQ(Apps(), std::string("first/*/*//\n") + '\0');
}

TEST_F(StandinServerTest, NoAnswerInTimeIsARefusal) {
  options_.authority_timeout_ms = 600;
  Start();
  int user = Open(kUser);
  int answered = Open(kUser);
  ASSERT_TRUE(SendAll(answered, SetRequest(KESTRUNER_LOG, Flag(3))));
  ASSERT_TRUE(WaitingReaches(1));
  ASSERT_TRUE(SendAll(user, SetRequest(KESTRUNER_ENABLED, Flag(1))));
  ASSERT_TRUE(WaitingReaches(2));
  // The first one's answer comes; the second one's never does.
  EXPECT_TRUE(authority_.Answer(authority_.waiting()[0].ticket, errAuthorizationSuccess));
  EXPECT_EQ(Reply(answered), 0);
  EXPECT_EQ(Reply(user), EPERM);
  EXPECT_EQ(authority_.cancelled().size(), 1u);
  EXPECT_EQ(Stats().kextEnabled, 0);
  EXPECT_EQ(Stats().logLevel, 3);
  // The channel goes on: its next set is asked about afresh.
  ASSERT_TRUE(SendAll(user, SetRequest(KESTRUNER_ENABLED, Flag(1))));
  ASSERT_TRUE(WaitingReaches(1));
  authority_.AnswerAll(errAuthorizationSuccess);
  EXPECT_EQ(Reply(user), 0);
  EXPECT_EQ(Stats().kextEnabled, 1);
}

TEST_F(StandinServerTest, APeerThatGoesAwayTakesItsSetWithIt) {
  // The answer is already on its way when the peer closes: the late grant
  // must not apply the set.
  authority_.set_ignore_cancel(true);
  Start();
  int user = Open(kUser);
  ASSERT_TRUE(SendAll(user, SetRequest(KESTRUNER_ADDAPP, App("late"))));
  ASSERT_TRUE(WaitingReaches(1));
  RightsAuthority::Ticket ticket = authority_.waiting()[0].ticket;
  close(user);
  fds_.erase(std::find(fds_.begin(), fds_.end(), user));
  for (int i = 0; i < 200 && authority_.cancelled().empty(); ++i) usleep(5000);
  EXPECT_EQ(authority_.cancelled(), std::vector<RightsAuthority::Ticket>{ticket});
  EXPECT_TRUE(authority_.Answer(ticket, errAuthorizationSuccess));
  EXPECT_EQ(Apps(), std::string(1, '\0'));
}

TEST_F(StandinServerTest, AGrantForAProcessWhosePidWasReusedIsARefusal) {
  Start();
  int user = Open(kUser);
  ASSERT_TRUE(SendAll(user, SetRequest(KESTRUNER_ENABLED, Flag(1))));
  ASSERT_TRUE(WaitingReaches(1));
  pid_reused_ = true;
  authority_.AnswerAll(errAuthorizationSuccess);
  EXPECT_EQ(Reply(user), EPERM);
  EXPECT_EQ(Stats().kextEnabled, 0);
}

// Connected as the user, then seteuid to another before the answer came:
// the grant was for the user, not for what the process runs as now.
TEST_F(StandinServerTest, AGrantForAProcessThatChangedItsUidIsARefusal) {
  Start();
  int user = Open(kUser);
  ASSERT_TRUE(SendAll(user, SetRequest(KESTRUNER_ENABLED, Flag(1))));
  ASSERT_TRUE(WaitingReaches(1));
  uid_changed_ = true;
  authority_.AnswerAll(errAuthorizationSuccess);
  EXPECT_EQ(Reply(user), EPERM);
  EXPECT_EQ(Stats().kextEnabled, 0);
}

TEST_F(StandinServerTest, AThousandPeersWaitingAtOnceWedgeNothing) {
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 2200 && rl.rlim_max >= 2200) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 2200)
    GTEST_SKIP() << "needs 2200 descriptors, the hard limit is " << rl.rlim_max;
  options_.per_uid_channel_limit = 2000;
  Start();
  std::vector<int> users;
  peer_uid_ = kUser;
  for (int i = 0; i < 1000; ++i) {
    int fd = ConnectUnix(options_.control_path);
    ASSERT_GE(fd, 0) << i;
    fds_.push_back(fd);
    users.push_back(fd);
    ASSERT_TRUE(SendAll(fd, SetRequest(KESTRUNER_ADDAPP, App(("a" + std::to_string(i)).c_str()))));
  }
  ASSERT_TRUE(WaitingReaches(1000));
  // Root is served at once, and nothing has changed.
  EXPECT_EQ(Apps(), std::string(1, '\0'));
  EXPECT_EQ(Stats().kextEnabled, 0);
  // Half of them go away while waiting; the others are refused.
  for (size_t i = 0; i < users.size(); i += 2) {
    close(users[i]);
    fds_.erase(std::find(fds_.begin(), fds_.end(), users[i]));
  }
  ASSERT_TRUE(WaitingReaches(500));
  EXPECT_EQ(authority_.AnswerAll(errAuthorizationDenied), 500u);
  for (size_t i = 1; i < users.size(); i += 2) ASSERT_EQ(Reply(users[i]), EPERM) << i;
  EXPECT_EQ(Apps(), std::string(1, '\0'));
}

TEST_F(StandinServerTest, ChannelsPerUserAreLimitedAndRootAlwaysGetsIn) {
  options_.per_uid_channel_limit = 3;
  options_.non_root_channel_limit = 5;
  Start();
  std::vector<int> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back(Open(kUser));
    ASSERT_GE(first.back(), 0) << i;
  }
  EXPECT_LT(Open(kUser), 0);  // the fourth of one user is closed
  EXPECT_GE(Open(kUser + 1), 0);
  EXPECT_GE(Open(kUser + 2), 0);
  EXPECT_LT(Open(kUser + 3), 0);  // all users but root together
  for (int i = 0; i < 10; ++i) EXPECT_GE(Open(0), 0) << i;
  // A channel given back makes room again.
  close(first[0]);
  fds_.erase(std::find(fds_.begin(), fds_.end(), first[0]));
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    again = Open(kUser) >= 0;
    if (!again) usleep(10000);
  }
  EXPECT_TRUE(again);
}

// Events of a judge that does not count hits itself (the queue engine, the
// demo) are counted per rule when they are delivered; those a judge counted
// (the BPF programs) are left to its source; removed entries' counts go.
TEST_F(StandinServerTest, RulesCountTheEventsTheyDecided) {
  Start();
  int fd = Open(0);
  ASSERT_TRUE(SendAll(fd, SetRequest(KESTRUNER_ENABLED, Flag(1)) +
                              SetRequest(KESTRUNER_ADDAPP, App("first")) +
                              SetRequest(KESTRUNER_ADDAPP, App("second"))));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Reply(fd), 0);
  loop_.Stop();
  thread_.join();  // the state is this thread's from here on

  auto judge = [this](const char* name, bool counted) {
    Connection c;
    c.command = name;
    Endpoint::FromText("10.0.0.1", 80, &c.remote);
    Verdict v = server_->Judge(c);
    ConnectionEvent ev;
    ev.rule_id = v.rule;
    ev.counted = counted;
    server_->BroadcastJudged(&ev, 1);
  };
  judge("first", false);
  judge("first", false);
  judge("second", true);
  judge("other", false);
  server_->set_hit_source([](std::unordered_map<uint32_t, RuleHits>* hits) {
    (*hits)[2].count += 5;
  });
  std::vector<RuleHits> hits = server_->ListedRuleHits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].count, 2u);
  EXPECT_GT(hits[0].last.time_since_epoch().count(), 0);
  EXPECT_EQ(hits[1].count, 5u);  // only what its judge counted
}

// The queue engine's answers until the application quits: kept by the name
// and start time the process has when answered, they cover what it starts
// afterwards; a process that has gone keeps none, and its answer goes when
// another is kept.
TEST_F(StandinServerTest, AnAnswerUntilQuitCoversWhatTheProcessStartsAfterIt) {
  FakeProcessAncestry tree;
  options_.ancestry = &tree;
  Start();
  int fd = Open(0);
  ASSERT_TRUE(SendAll(fd, SetRequest(KESTRUNER_ENABLED, Flag(1))));
  ASSERT_EQ(Reply(fd), 0);
  tree.Add(100, 1, 1000, "app");
  tree.Add(102, 100, 1500, "app");  // started before the answer
  tree.set_now(2000);
  server_->KeepProcAnswerForAnyThread(100, 1000, /*blocked=*/true);
  server_->KeepProcAnswerForAnyThread(300, 1000, /*blocked=*/false);  // gone
  tree.Add(101, 100, 2100, "app");
  tree.Add(300, 1, 1000, "app");
  auto judge = [this](int32_t pid, const char* name = "app") {
    Connection c;
    c.pid = pid;
    c.command = name;
    Endpoint::FromText("10.0.0.1", 80, &c.remote);
    return server_->JudgeAskingFromAnyThread(c, /*can_hold=*/false);
  };
  struct Case {
    int32_t pid;
    VerdictReason want;
  } cases[] = {{100, VerdictReason::kAnswered},
               {101, VerdictReason::kAnswered},
               {102, VerdictReason::kListNoMatch},
               {300, VerdictReason::kListNoMatch}};
  for (const Case& c : cases) {
    Verdict v = judge(c.pid);
    EXPECT_EQ(v.reason, c.want) << c.pid;
    EXPECT_EQ(v.blocked, c.want == VerdictReason::kAnswered) << c.pid;
  }
  // A program of another name reads nothing of /proc: no answer of its
  // name can cover it.
  size_t describes = tree.describes();
  EXPECT_EQ(judge(101, "other").reason, VerdictReason::kListNoMatch);
  EXPECT_EQ(tree.describes(), describes);
  // 100 ends; the next answer kept drops its, so a later process under its
  // pid (even one the clock cannot tell apart) finds none.
  tree.Remove(100);
  tree.Add(400, 1, 1000, "app");
  server_->KeepProcAnswerForAnyThread(400, 1000, /*blocked=*/false);
  tree.Add(100, 1, 1000, "app");
  EXPECT_EQ(judge(100).reason, VerdictReason::kListNoMatch);
  EXPECT_EQ(judge(400).reason, VerdictReason::kAnswered);
  EXPECT_FALSE(judge(400).blocked);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// The batched add (option 36): a set of many rules is taken whole or not at
// all, each record checked as one added alone, and authorized once as a
// set from the channel's peer.
TEST_F(StandinServerTest, ABatchOfRulesIsTakenWholeOrNotAtAll) {
  Start();
  int root = Open(0);
  ASSERT_GE(root, 0);
  auto Send = [](int fd, const std::string& payload) {
    return SendAll(fd, SetRequest(KESTRUNER_ADDAPPS, payload)) ? Reply(fd) : -1;
  };
  ASSERT_EQ(Send(root, App("one") + App("two") + App("three")), 0);
  const std::string three = "one/*/*//\ntwo/*/*//\nthree/*/*//\n";
  EXPECT_EQ(Apps().c_str(), three);

  std::string bad = App("bad");
  memcpy(bad.data() + offsetof(kestrune_app, addr), "1/2", 4);  // a "/" in a field
  struct Case {
    const char* what;
    std::string payload;
    int want;
  } refused[] = {
      {"a bad record among good ones", App("four") + bad + App("five"), EINVAL},
      {"no record", "", EINVAL},
      {"a record cut short", App("four") + App("five").substr(0, 100), EINVAL},
      {"more records than a set may carry",
       [] {
         std::string all;
         for (size_t i = 0; i <= kMaxRulesPerSet; ++i)
           all += App(("r" + std::to_string(i)).c_str());
         return all;
       }(),
       EINVAL},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(Send(root, c.payload), c.want) << c.what;
    EXPECT_EQ(Apps().c_str(), three) << c.what;
  }

  // Another user: the authority is asked once for the set; its refusal
  // changes nothing, its grant takes every rule.
  int user = Open(kUser);
  ASSERT_GE(user, 0);
  ASSERT_TRUE(SendAll(user, SetRequest(KESTRUNER_ADDAPPS, App("four") + App("five"))));
  ASSERT_TRUE(WaitingReaches(1));
  authority_.AnswerAll(errAuthorizationDenied);
  EXPECT_EQ(Reply(user), EPERM);
  EXPECT_EQ(Apps().c_str(), three);
  ASSERT_TRUE(SendAll(user, SetRequest(KESTRUNER_ADDAPPS, App("four") + App("five"))));
  ASSERT_TRUE(WaitingReaches(1));
  authority_.AnswerAll(errAuthorizationSuccess);
  EXPECT_EQ(Reply(user), 0);
  EXPECT_EQ(authority_.questions().size(), 2u);
  EXPECT_EQ(Apps().c_str(), three + "four/*/*//\nfive/*/*//\n");

  // A set that would pass the list's capacity is refused whole, even when
  // some of its rules would still fit; a rule listed already takes no room.
  size_t listed = 5;
  for (size_t next = 0; listed < kMaxApps - 1;) {
    std::string payload;
    for (size_t i = 0; i < kMaxRulesPerSet && listed < kMaxApps - 1; ++i, ++listed) {
      payload += App(("f" + std::to_string(next++)).c_str());
    }
    ASSERT_EQ(Send(root, payload), 0) << listed;
  }
  EXPECT_EQ(Send(root, App("last") + App("one too many")), ENOSPC);
  EXPECT_EQ(Stats().appsCount, static_cast<int32_t>(kMaxApps - 1));
  EXPECT_EQ(Send(root, App("one") + App("last") + App("two")), 0);
  EXPECT_EQ(Stats().appsCount, static_cast<int32_t>(kMaxApps));
}

}  // namespace
}  // namespace kestrune
