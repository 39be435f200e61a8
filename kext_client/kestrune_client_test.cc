/*
 * Drives the kernel filter client against an in-memory filter, against a bare fake control with a
 * scripted set handler, and against a listening control that answers real requests over a channel.
 * The fakes record each call and can be told to fail one, so the tests compare what the client
 * sent, what it returned and what it logged. Descriptors are checked as well: an operation must
 * leave nothing open and the process-wide slot at -1, except for a monitoring channel handed to
 * the caller and a kept set channel. That slot is shared by all client instances, so the tests use
 * their clients one call at a time.
 */
#include "kext_client/kestrune_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <memory>

#include "kext_client/fake_kext.h"
#include "platform/base/log.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_fake.h"
#include "platform/kernctl/kernctl_test_server.h"

namespace kestrune {
namespace {

using Op = FakeKernelControl::Op;

// The member order matters: client_ borrows the control inside kext_ and its destructor may close
// channels through it, so client_ is declared last and destroyed first.
class KestruneClientTest : public ::testing::Test {
 protected:
  FakeKext kext_;
  CapturingLogSink log_;
  KestruneClient client_{kext_.control()};

  // Looks at both sides of a close: the control's own list finds a descriptor that was leaked, the
  // slot finds a number kept after its channel was closed.
  void ExpectNoOpenChannel() {
    EXPECT_TRUE(kext_.control()->open_fds().empty());
    EXPECT_EQ(KestruneClient::slot_for_testing(), -1);
  }
};

// With no control registered the socket still opens and the ioctl is the step that fails, so this
// also covers the close that OpenChannel must do on its error path.
TEST_F(KestruneClientTest, AbsentFilter) {
  kext_.control()->set_registered(false);
  struct {
    const char* what;
    // Turns the differing failure results (-1, false, no value) into one answer: true when the
    // operation failed in its own way.
    std::function<bool()> failed;
  } ops[] = {
      {"readKextEnabled", [&] { return client_.readKextEnabled() == -1; }},
      {"cfgKextEnabled", [&] { return !client_.cfgKextEnabled(1); }},
      {"readApps", [&] { return !client_.readApps().has_value(); }},
      {"startKextMonitoring", [&] { return client_.startKextMonitoring() == -1; }},
      {"isKextReachable", [&] { return !client_.isKextReachable(); }},
      {"addProc", [&] {
         kestrune_proc p{};
         return !client_.addProc(&p);
       }},
  };
  for (const auto& op : ops) {
    // Cleared for each operation, because each must log exactly one line of its own.
    log_.Clear();
    EXPECT_TRUE(op.failed()) << op.what;
    ASSERT_EQ(log_.messages().size(), 1u) << op.what;
    // The line names the step of opening that failed, not the option, so it is the same for
    // operations that set, get or only connect.
    EXPECT_EQ(log_.messages()[0], "ioctl CTLIOCGINFO: No such file or directory\n") << op.what;
    ExpectNoOpenChannel();
  }
}

// The last argument of Fail limits it to one call, so each probe meets one failure and the probe
// at the end succeeds. A connect failure comes after the socket exists, so its descriptor has to
// be closed again.
TEST_F(KestruneClientTest, SocketAndConnectFailures) {
  kext_.control()->Fail(Op::kSocket, EMFILE, -1, 1);
  EXPECT_FALSE(client_.isKextReachable());
  kext_.control()->Fail(Op::kConnect, ECONNREFUSED, -1, 1);
  EXPECT_FALSE(client_.isKextReachable());
  auto m = log_.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "socket SYSPROTO_CONTROL: Too many open files\n");
  EXPECT_EQ(m[1], "connect: Connection refused\n");
  ExpectNoOpenChannel();
  EXPECT_TRUE(client_.isKextReachable());
  // A probe only opens and closes a channel; even the successful one sends no option.
  EXPECT_EQ(kext_.control()->CountCalls(Op::kSetsockopt), 0u);
}

// One row of the setter table. The option is written as a plain number, so a changed constant
// shows up here, and message stops before the error text, which the test appends.
struct SetterCase {
  const char* name;
  std::function<bool(KestruneClient&)> call;
  int option;
  const char* message;
};

// Calls each setter twice: once to inspect the payload it sends, once with a failure injected to
// check its log line. removeProc fits the same table because a pid also travels as a single word.
TEST_F(KestruneClientTest, SettersSendOneWordAndLogTheirMessage) {
  const SetterCase cases[] = {
      {"enabled", [](KestruneClient& c) { return c.cfgKextEnabled(1); }, 3,
       "setsockopt KESTRUNER_ENABLED: "},
      {"log", [](KestruneClient& c) { return c.cfgKextLog(1); }, 7, "setsockopt KESTRUNER_LOG: "},
      {"blockallout", [](KestruneClient& c) { return c.cfgBlockAllOut(1); }, 11,
       "setsockopt KESTRUNER_BLOCKALLOUT: "},
      {"whitelist", [](KestruneClient& c) { return c.cfgWhiteList(1); }, 12,
       "setsockopt KESTRUNER_WHITELIST: "},
      {"blockincon", [](KestruneClient& c) { return c.cfgBlockIncon(1); }, 16,
       "setsockopt KESTRUNER_BLOCKINCON: "},
      {"checkhash", [](KestruneClient& c) { return c.cfgCheckHash(1); }, 20,
       "setsockopt KESTRUNER_CHECKHASH: "},
      {"delproc", [](KestruneClient& c) { return c.removeProc(1); }, 18,
       "setsockopt KESTRUNER_DELPROC: "},
  };
  for (const auto& c : cases) {
    kext_.control()->ClearCalls();
    EXPECT_TRUE(c.call(client_)) << c.name;
    auto calls = kext_.control()->calls();
    ASSERT_EQ(kext_.control()->CountCalls(Op::kSetsockopt), 1u);
    for (const auto& call : calls) {
      if (call.op != Op::kSetsockopt) continue;
      EXPECT_EQ(call.option, c.option) << c.name;
      // The filter gets a full 8-byte word even though the status record holds narrower fields; a
      // setter that sent a 4-byte int would fail here.
      ASSERT_EQ(call.payload.size(), 8u) << c.name;
      long v;
      memcpy(&v, call.payload.data(), 8);
      EXPECT_EQ(v, 1) << c.name;
    }
    // The failure is tied to this row's option number, so a setter that sent another option would
    // succeed and be caught by the next expectation.
    kext_.control()->Fail(Op::kSetsockopt, EINVAL, c.option, 1);
    log_.Clear();
    EXPECT_FALSE(c.call(client_)) << c.name;
    ASSERT_EQ(log_.messages().size(), 1u);
    EXPECT_EQ(log_.messages()[0], std::string(c.message) + "Invalid argument\n");
    ExpectNoOpenChannel();
  }
}

// Every field gets a different value, so a reader that picks the wrong field returns a visibly
// wrong number. The negative one shows that the sign survives the widening to a word.
TEST_F(KestruneClientTest, ReadersReturnTheirFieldOrMinusOne) {
  kestrune_stats s{};
  s.logLevel = 6;
  s.kextEnabled = 7;
  s.blockAllOut = 8;
  s.whiteList = 9;
  s.checkHash = 13;
  s.blockIncon = -14;
  kext_.set_stats(s);
  kext_.set_apps({"a/*/*//", "b/*/*//"});
  EXPECT_EQ(client_.readLogLevel(), 6);
  EXPECT_EQ(client_.readKextEnabled(), 7);
  EXPECT_EQ(client_.readBlockAllOut(), 8);
  EXPECT_EQ(client_.readWhiteList(), 9);
  // The count is not set in the record above: it comes from the two rules given to the filter.
  EXPECT_EQ(client_.readAppsCount(), 2);
  EXPECT_EQ(client_.readCheckHash(), 13);
  EXPECT_EQ(client_.readBlockIncon(), -14);
  // Without a count the failure stays in force, so both reads below fail and each logs its line,
  // which gives the two counted at the end.
  kext_.control()->Fail(Op::kGetsockopt, EIO, KESTRUNER_STATS);
  EXPECT_EQ(client_.readCheckHash(), -1);
  EXPECT_FALSE(client_.readKextStats().has_value());
  EXPECT_EQ(log_.Count("getsockopt KESTRUNER_STATS: Input/output error\n"), 2u);
  ExpectNoOpenChannel();
}

TEST_F(KestruneClientTest, AddAndRemoveSendRecords) {
  EXPECT_TRUE(client_.addApp("ssh/10.0.0.1-20/22"));
  auto added = kext_.added_records();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].addrRange, 1);
  kext_.control()->ClearCalls();
  EXPECT_TRUE(client_.removeApp("ssh/10.0.0.1-20/22"));
  auto calls = kext_.control()->calls();
  // Guards the loop: without it, a removal that sent no set at all would pass unnoticed.
  bool seen = false;
  for (const auto& c : calls) {
    if (c.op != Op::kSetsockopt) continue;
    seen = true;
    EXPECT_EQ(c.option, KESTRUNER_DELAPP);
    ASSERT_EQ(c.payload.size(), sizeof(kestrune_app));
    kestrune_app app;
    memcpy(&app, c.payload.data(), sizeof(app));
    EXPECT_EQ(app.addrRange, 0);
    EXPECT_EQ(app.portRange, 0);
  }
  EXPECT_TRUE(seen);
  // The rule is no longer in the list, so the filter answers ENOENT, which reaches the caller as
  // false plus one log line.
  EXPECT_FALSE(client_.removeApp("ssh/10.0.0.1-20/22"));  // already gone
  EXPECT_EQ(log_.Count("setsockopt KESTRUNER_DELAPP: No such file or directory\n"), 1u);
}

TEST_F(KestruneClientTest, ProcessListOperations) {
  kestrune_proc p{};
  p.pid = 42;
  strcpy(p.command, "sleep");
  EXPECT_TRUE(client_.addProc(&p));
  EXPECT_EQ(kext_.procs().count(42), 1u);
  EXPECT_TRUE(client_.removeProc(42));
  EXPECT_TRUE(kext_.procs().empty());
  EXPECT_TRUE(client_.addProc(&p));
  EXPECT_TRUE(client_.removeAllProc());
  EXPECT_TRUE(kext_.procs().empty());
  // Removing all processes needs no argument, so the set must go out with a null payload and
  // length 0 rather than an empty record.
  for (const auto& c : kext_.control()->calls()) {
    if (c.op == Op::kSetsockopt && c.option == KESTRUNER_DELALLPROC) {
      EXPECT_FALSE(c.has_buffer);
      EXPECT_EQ(c.length, 0u);
    }
  }
}

// An empty list is a result, not a failure: it gives an empty string, while text that is not UTF-8
// gives no value. Text after a NUL is dropped; that case spells out its length of 7 because a
// plain literal would already end at the NUL.
TEST_F(KestruneClientTest, ListReads) {
  struct {
    const char* what;
    std::string reply;
    std::optional<std::string> expect;
  } cases[] = {
      {"empty", "", std::string()},
      {"no NUL", "a/*/*//\nb/*/*//", std::string("a/*/*//\nb/*/*//")},
      {"NUL inside", std::string("abc\0def", 7), std::string("abc")},
      {"not UTF-8", "ab\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    kext_.control()->SetGetReply(KESTRUNER_GETAPP, c.reply);
    kext_.control()->ClearCalls();
    EXPECT_EQ(client_.readApps(), c.expect) << c.what;
    // A size query first, then the fetch with a buffer of at least that
    // size (a little more, to see whether the list grew meanwhile).
    auto calls = kext_.control()->calls();
    std::vector<FakeKernelControl::Call> gets;
    for (const auto& call : calls) {
      if (call.op == Op::kGetsockopt) gets.push_back(call);
    }
    ASSERT_FALSE(gets.empty());
    EXPECT_FALSE(gets[0].has_buffer);
    // An empty list ends after the size query. Otherwise a fetch follows with room to spare: for
    // the 15-byte reply the buffer is 15 + 15/8 + 256 = 272 bytes.
    if (!c.reply.empty()) {
      ASSERT_EQ(gets.size(), 2u);
      EXPECT_GT(gets[1].length, c.reply.size());
    }
    ExpectNoOpenChannel();
  }
  // Fails the size query only, so the read stops before the fetch and the log line carries the
  // "get len" suffix that tells the two steps apart.
  kext_.control()->Fail(Op::kGetsockopt, EIO, KESTRUNER_GETPROCLIST, 1);
  EXPECT_FALSE(client_.readProcs());
  EXPECT_EQ(log_.Count("getsockopt KESTRUNER_GETPROCLIST get len: Input/output error\n"), 1u);
  kext_.control()->Fail(Op::kGetsockopt, EIO, KESTRUNER_GETAPP_RANGE, 1);
  // A readable reply is in place, so the read below can come back empty only because of the
  // injected failure.
  kext_.control()->SetGetReply(KESTRUNER_GETAPP_RANGE, "x");
  // The first get (size query) fails: the length message.
  EXPECT_FALSE(client_.readAppsWithRange());
  EXPECT_EQ(log_.Count("getsockopt KESTRUNER_GETAPP_RANGE get len: "), 1u);
}

// The slot is emptied as the descriptor is handed over. Later operations, and the constructor and
// destructor of another instance, work on that slot, so none of them may close the caller's
// channel.
TEST_F(KestruneClientTest, MonitoringDescriptorBelongsToCaller) {
  KextWord fd = client_.startKextMonitoring();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KestruneClient::slot_for_testing(), -1);
  EXPECT_TRUE(client_.addApp("x"));
  EXPECT_TRUE(client_.isKextReachable());
  { KestruneClient other(kext_.control()); }
  // Exactly one descriptor is left: the monitoring channel survived, and the add and the probe
  // closed their own.
  EXPECT_EQ(kext_.control()->open_fds(), std::set<int>{static_cast<int>(fd)});
  kext_.control()->close(fd).IgnoreError();
}

// The ks calls drop their result, so the converted value is read back from the filter's status.
// Both kinds of value clamp: the text 99999999999 and the number 1 << 40 (1099511627776) each
// become INT32_MAX.
TEST_F(KestruneClientTest, KsFamilyConvertsLikeIntValue) {
  struct {
    KsValue value;
    long expect;
  } cases[] = {{"3", 3}, {" 12abc", 12}, {"abc", 0}, {"-2", -2}, {"99999999999", INT32_MAX},
               {5LL, 5}, {1LL << 40, INT32_MAX}};
  for (const auto& c : cases) {
    client_.ksLogLevel(c.value);
    EXPECT_EQ(kext_.stats().logLevel, c.expect);
  }
  client_.ksEnabled("1");
  client_.ksBlockAllOut("1");
  client_.ksWhiteList("1");
  client_.ksBlockIncon("1");
  client_.ksCheckHash("1");
  client_.ksAddApp("Safari");
  kestrune_stats s = kext_.stats();
  // Each switch was 0 before and is 1 now, so a sum of 5 means that all five arrived.
  EXPECT_EQ(s.kextEnabled + s.blockAllOut + s.whiteList + s.blockIncon + s.checkHash, 5);
  // A rule that gives only a name is stored with its address and port filled in as wildcards.
  EXPECT_EQ(kext_.apps(), std::vector<std::string>{"Safari/*/*//"});
}

// Against a real listening control over the Linux channel.
class KestruneClientSocketTest : public ::testing::Test {
 protected:
  // Stops the server before the test root that it was given is destroyed.
  void TearDown() override {
    server_.reset();
  }
  // Declared before root_, whose initializer asks it for the path.
  ScopedTestRoot test_root_{"kcli"};
  std::string root_ = test_root_.path();
  std::unique_ptr<KernctlTestServer> server_;
};

// The handler keeps the enabled switch between requests, so a value set over one channel is read
// back over another, as with a real filter.
TEST_F(KestruneClientSocketTest, OperationsOverTheChannel) {
  long enabled = 0;
  const std::string listing = "Safari/*/*//\n";
  server_ = std::make_unique<KernctlTestServer>(
      root_, kKextControlName,
      [&](const kernctl_wire::RequestHeader& req, const std::string& payload) {
        KernctlTestServer::Answer a;
        if (req.verb == kernctl_wire::kVerbSet && req.option == KESTRUNER_ENABLED) {
          memcpy(&enabled, payload.data(), sizeof(enabled));
          a.bytes = KernctlTestServer::Reply(0, 0, "");
        } else if (req.verb == kernctl_wire::kVerbGet && req.option == KESTRUNER_GETAPP) {
          // A size query asks for 0 bytes and so gets only the full size; the fetch has a larger
          // length and gets the text itself.
          a.bytes = KernctlTestServer::Reply(0, listing.size(), listing.substr(0, req.length));
        } else if (req.verb == kernctl_wire::kVerbGet && req.option == KESTRUNER_STATS) {
          kestrune_stats s{};
          s.kextEnabled = static_cast<int32_t>(enabled);
          a.bytes = KernctlTestServer::Reply(
              0, sizeof(s), std::string(reinterpret_cast<char*>(&s), sizeof(s)));
        } else {
          // Options the handler does not know are refused with ENOPROTOOPT, which is what the
          // whitelist switch below runs into.
          a.bytes = KernctlTestServer::Reply(ENOPROTOOPT, 0, "");
        }
        return a;
      });
  ASSERT_TRUE(server_->ok());
  CapturingLogSink log;
  KestruneClient client;
  EXPECT_TRUE(client.isKextReachable());
  EXPECT_TRUE(client.cfgKextEnabled(1));
  EXPECT_EQ(client.readKextEnabled(), 1);
  EXPECT_EQ(client.readApps(), listing);
  EXPECT_FALSE(client.cfgWhiteList(1));
  EXPECT_EQ(log.Count("setsockopt KESTRUNER_WHITELIST: Protocol not available\n"), 1u);

  KextWord fd = client.startKextMonitoring();
  ASSERT_GE(fd, 0);
  // This set opens and closes a channel of its own while monitoring is on; the event received next
  // proves that the monitoring channel was left alone.
  EXPECT_TRUE(client.cfgKextEnabled(0));
  std::string event(148, '\x01');
  server_->Broadcast(event);
  char buf[148];
  SysResult r = DefaultKernelControl()->recv(fd, buf, sizeof(buf), 0);
  EXPECT_EQ(r.value, 148);
  DefaultKernelControl()->close(fd).IgnoreError();
}

// The filter's list changes between the size query and the fetch (a
// process starts, a rule comes): the list is read whole, never cut at the
// size it had, or not at all.
TEST_F(KestruneClientSocketTest, AListThatGrowsWhileItIsReadIsReadWholeOrNotAtAll) {
  // The list starts at 1000 bytes, so the first buffer holds 1000 + 125 + 256 = 1381. Growing by
  // 60 still fits in one go. Growing by 8192 fills the buffer, and a second round, now sized for
  // 9192, reads it whole. Growing at every query uses up the four attempts.
  struct Case {
    const char* what;
    size_t grows_by;      // bytes added at a size query
    int growing_queries;  // at how many of the size queries
    bool read;
  } cases[] = {
      {"a line more once", 60, 1, true},
      {"more than the margin once", 8192, 1, true},
      {"more than the margin at every query", 8192, 100, false},
  };
  for (const Case& c : cases) {
    std::string list(1000, 'p');
    int size_queries = 0;
    server_ = std::make_unique<KernctlTestServer>(
        root_, kKextControlName,
        [&](const kernctl_wire::RequestHeader& req, const std::string&) {
          if (req.verb != kernctl_wire::kVerbGet || req.option != KESTRUNER_GETPROCLIST) {
            return KernctlTestServer::Answer{KernctlTestServer::Reply(ENOPROTOOPT, 0, "")};
          }
          // The reply is built before the list grows, so the client learns the old size and its
          // fetch then meets the longer list.
          std::string reply = KernctlTestServer::Reply(0, list.size(), list.substr(0, req.length));
          if (req.length == 0 && size_queries++ < c.growing_queries) {
            // Added bytes differ from the original ones, so the comparison of contents below also
            // notices wrong text of the right length.
            list += std::string(c.grows_by, static_cast<char>('a' + size_queries % 26));
          }
          return KernctlTestServer::Answer{reply};
        });
    ASSERT_TRUE(server_->ok()) << c.what;
    CapturingLogSink log;
    KestruneClient client;
    std::optional<std::string> read = client.readProcs();
    if (c.read) {
      ASSERT_TRUE(read.has_value()) << c.what;
      EXPECT_EQ(read->size(), list.size()) << c.what;
      EXPECT_TRUE(*read == list) << c.what;
      EXPECT_TRUE(log.messages().empty()) << c.what;
    } else {
      EXPECT_FALSE(read.has_value()) << c.what;
      // Only the last attempt logs, so giving up leaves a single EAGAIN line and not one for each
      // retry.
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{"getsockopt KESTRUNER_GETPROCLIST: " +
                                         std::string(strerror(EAGAIN)) + "\n"})
          << c.what;
    }
    // The handler refers to list and size_queries, which end with this round, and the next round's
    // server uses the same root and control name, so this one has to go first.
    server_.reset();
  }
}

TEST_F(KestruneClientSocketTest, BrokenControlGivesOneLogLineAndNoHang) {
  // The control answers the size query, then closes in the middle of the data.
  server_ = std::make_unique<KernctlTestServer>(
      root_, kKextControlName, [](const kernctl_wire::RequestHeader& req, const std::string&) {
        if (req.length == 0) return KernctlTestServer::Answer{KernctlTestServer::Reply(0, 100, "")};
        // Cuts a complete 100-byte reply off after 40 bytes and, through the second field, closes
        // the channel. The client must treat this as an error and not retry: only a reply that
        // fills the buffer is asked for again.
        return KernctlTestServer::Answer{
            KernctlTestServer::Reply(0, 100, std::string(100, 'a')).substr(0, 40), true};
      });
  ASSERT_TRUE(server_->ok());
  CapturingLogSink log;
  KestruneClient client;
  EXPECT_FALSE(client.readApps().has_value());
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], "getsockopt KESTRUNER_GETAPP: Connection reset by peer\n");
  EXPECT_EQ(KestruneClient::slot_for_testing(), -1);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

using Op = FakeKernelControl::Op;

// Builds the texts in the full form with wildcards, the form in which the filter lists rules, so
// its list can be compared with the input directly.
std::vector<std::string> RuleTexts(size_t n, const char* prefix) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + "/*/*//");
  return out;
}

// The views borrow from texts, which must outlive them; a temporary passed within a single call
// expression lives long enough.
std::vector<std::string_view> Views(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

// A filter without the batched add (an older one): one rule a set, and
// the batch is not offered again.
TEST(KestruneClientBatchTest, AFilterWithoutTheOptionGetsOneRuleASet) {
  FakeKext kext;
  CapturingLogSink log;
  KestruneClient client(kext.control());
  std::vector<std::string> first = RuleTexts(3, "a");
  std::vector<bool> taken;
  client.addApps(Views(first), &taken);
  EXPECT_EQ(taken, std::vector<bool>(3, true));
  EXPECT_EQ(kext.apps(), first);
  // The one offer is refused with ENOPROTOOPT, and addApps then goes over the same three rules
  // again from the start, one a set.
  EXPECT_EQ(kext.control()->CountCalls(Op::kSetsockopt, KESTRUNER_ADDAPPS), 1u);
  EXPECT_EQ(kext.control()->CountCalls(Op::kSetsockopt, KESTRUNER_ADDAPP), 3u);
  // Two rules are needed here: a single rule goes out by the plain add in any case and would not
  // show whether the refusal was remembered.
  std::vector<std::string> second = RuleTexts(2, "b");
  client.addApps(Views(second), &taken);
  EXPECT_EQ(taken, std::vector<bool>(2, true));
  EXPECT_EQ(kext.control()->CountCalls(Op::kSetsockopt, KESTRUNER_ADDAPPS), 1u);
  EXPECT_EQ(kext.apps().size(), 5u);
}

// A filter with it: sets of up to 256 rules in their order; the rules of a
// refused set are sent again one a set, so that only the refused rule
// fails, except after a refusal for want of the right.
TEST(KestruneClientBatchTest, BatchesInOrderAndARefusedBatchIsAnsweredRuleByRule) {
  FakeKernelControl control;
  std::vector<std::string> added;  // rule names in the order taken
  int refuse_batch = 0;            // the errno for the next batch, once
  // Plays a filter that takes a set whole or not at all: names are collected first and join the
  // added list only once nothing in the set was refused. The payload must be a whole number of
  // records, from one up to the limit.
  control.set_set_handler([&](int option, const std::string& payload) {
    if (option != KESTRUNER_ADDAPPS && option != KESTRUNER_ADDAPP) return ENOPROTOOPT;
    size_t n = payload.size() / sizeof(kestrune_app);
    if (payload.size() % sizeof(kestrune_app) != 0 || n == 0 || n > kMaxRulesPerSet) return EINVAL;
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
      kestrune_app app;
      memcpy(&app, payload.data() + i * sizeof(app), sizeof(app));
      names.emplace_back(app.name);
      if (names.back() == "bad") return EINVAL;
    }
    // The prepared errno is used up by one batch, so the sets after it are judged normally.
    if (option == KESTRUNER_ADDAPPS && refuse_batch != 0) {
      int err = refuse_batch;
      refuse_batch = 0;
      return err;
    }
    added.insert(added.end(), names.begin(), names.end());
    return 0;
  });
  CapturingLogSink log;
  KestruneClient client(&control);
  std::vector<std::string> rules = RuleTexts(600, "r");
  rules[300] = "bad/*/*//";  // in the second set
  std::vector<bool> taken;
  client.addApps(Views(rules), &taken);
  // 600 rules make sets of 256, 256 and 88. Rule 300 spoils the second, whose 256 rules are then
  // sent singly, and only that one fails.
  EXPECT_EQ(control.CountCalls(Op::kSetsockopt, KESTRUNER_ADDAPPS), 3u);
  EXPECT_EQ(control.CountCalls(Op::kSetsockopt, KESTRUNER_ADDAPP), 256u);
  std::vector<bool> want(600, true);
  want[300] = false;
  EXPECT_EQ(taken, want);
  ASSERT_EQ(added.size(), 599u);
  // k falls one behind i after the refused rule. The exact sequence also shows that the second
  // set's rules were all sent before the third set went out.
  for (size_t i = 0, k = 0; i < rules.size(); ++i) {
    if (i == 300) continue;
    EXPECT_EQ(added[k++], "r" + std::to_string(i)) << i;
  }
  // The error is that of the latest set, here the third batch, which worked; the earlier refusal
  // shows only in taken and in the log.
  EXPECT_EQ(client.lastSetError(), 0);
  EXPECT_EQ(log.Count("setsockopt KESTRUNER_ADDAPP: Invalid argument\n"), 1u);

  // Not authorized: the set's rules fail without 256 more questions.
  control.ClearCalls();
  added.clear();
  // 300 rules make sets of 256 and 44. The first is refused for want of the right and not repeated
  // rule by rule; the second is still sent and taken.
  refuse_batch = EPERM;
  client.addApps(Views(RuleTexts(300, "p")), &taken);
  std::vector<bool> refused(300, true);
  std::fill(refused.begin(), refused.begin() + 256, false);
  EXPECT_EQ(taken, refused);
  EXPECT_EQ(control.CountCalls(Op::kSetsockopt, KESTRUNER_ADDAPP), 0u);
  EXPECT_EQ(added.size(), 44u);
}

// The kept set channel: one channel for many sets, a new one after a set
// that failed, none left open at the end.
TEST(KestruneClientBatchTest, TheKeptChannelIsOneChannelUntilASetFails) {
  FakeKext kext;
  CapturingLogSink log;
  KestruneClient client(kext.control());
  client.keepSetChannel(true);
  EXPECT_TRUE(client.addApp("a/*/*//"));
  EXPECT_TRUE(client.cfgKextEnabled(1));
  EXPECT_TRUE(client.addApp("b/*/*//"));
  // Two rules and a switch share the channel that the first of them opened.
  EXPECT_EQ(kext.control()->CountCalls(Op::kSocket), 1u);
  EXPECT_EQ(kext.control()->open_fds().size(), 1u);
  // A get goes through the slot, beside the kept channel.
  EXPECT_EQ(client.readKextEnabled(), 1);
  EXPECT_EQ(kext.control()->open_fds().size(), 1u);
  // After a failed set the kept channel must be closed, since a late reply could be taken for the
  // answer to the next set. The following add therefore opens a new one.
  kext.control()->Fail(Op::kSetsockopt, ETIMEDOUT, KESTRUNER_ADDAPP, 1);
  EXPECT_FALSE(client.addApp("c/*/*//"));
  EXPECT_EQ(client.lastSetError(), ETIMEDOUT);
  EXPECT_TRUE(kext.control()->open_fds().empty());
  EXPECT_TRUE(client.addApp("c/*/*//"));
  EXPECT_EQ(kext.control()->CountCalls(Op::kSocket), 3u);  // the get's, then a new one
  client.keepSetChannel(false);
  EXPECT_TRUE(kext.control()->open_fds().empty());
  // With keeping turned off, a set opens and closes its own channel again, so nothing stays open
  // after it.
  EXPECT_TRUE(client.addApp("d/*/*//"));
  EXPECT_TRUE(kext.control()->open_fds().empty());
  // The rule whose first set failed appears once, from the repeated call, so the failed set left
  // nothing in the list.
  EXPECT_EQ(kext.apps(), (std::vector<std::string>{"a/*/*//", "b/*/*//", "c/*/*//", "d/*/*//"}));
}

}  // namespace
}  // namespace kestrune
