// The BPF engine's bookkeeping on a fake kernel side: what it writes after
// each option set, and what it clears when it takes over maps an earlier
// stand-in left. (What the programs decide from those maps is the table test
// in bpf_verdict_test.cc.)
#include "kext_standin/live/bpf_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "kext_standin/live/packet_builder_testing.h"
#include "platform/bpf/kernel_filter_fake.h"
#include "platform/netfilter/iptables_fake.h"
#include "platform/netfilter/nfqueue_fake.h"
#include "platform/process/process_table_fake.h"

namespace kestrune {
namespace {

std::string Word(KextWord v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

kestrune_app App(const char* name, const char* addr = "*", const char* port = "*") {
  kestrune_app a;
  memset(&a, 0, sizeof a);
  memcpy(a.name, name, std::min(strlen(name), sizeof a.name - 1));
  strncpy(a.addr, addr, sizeof a.addr - 1);
  strncpy(a.port, port, sizeof a.port - 1);
  return a;
}

kestrune_proc Proc(int32_t pid, const char* hash) {
  kestrune_proc p;
  memset(&p, 0, sizeof p);
  p.pid = pid;
  strncpy(p.command, "x", sizeof p.command - 1);
  strncpy(p.hash, hash, sizeof p.hash - 1);
  return p;
}

template <typename T>
std::string Bytes(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

class BpfEngineTest : public ::testing::Test {
 protected:
  BpfEngineTest() : server_(&loop_, StandinServer::DefaultOptions()) {
    auto fake = std::make_unique<FakeKernelFilter>();
    fake_ = fake.get();
    engine_ = std::make_unique<BpfEngine>(&loop_, &server_,
                                          BpfEngine::Options{true, "/cg", "/pins"}, std::move(fake));
  }
  // A set as the server applies it, then the engine's update.
  void Set(uint32_t option, const std::string& payload) {
    FilterChange change;
    ASSERT_EQ(server_.state().Set(option, payload, &change), 0);
    engine_->OnStateSet(change);
  }

  EventLoop loop_;
  StandinServer server_;
  FakeKernelFilter* fake_;
  std::unique_ptr<BpfEngine> engine_;
};

TEST_F(BpfEngineTest, EachSetReachesTheKernelAndOnlyWhatItChanged) {
  SysResult started = engine_->Start();
  ASSERT_TRUE(started.ok()) << started.ToString();
  EXPECT_EQ(fake_->options().cgroup_path, "/cg");
  Set(KESTRUNER_ENABLED, Word(1));
  EXPECT_EQ(fake_->config().enabled, 1u);
  EXPECT_EQ(fake_->config().observe, 0u);
  Set(KESTRUNER_ADDAPP, Bytes(App("one")));
  Set(KESTRUNER_ADDAPP, Bytes(App("two", "127.0.0.1", "80")));
  int writes = fake_->rule_writes();
  Set(KESTRUNER_ADDAPP, Bytes(App("two", "::1", "443")));
  // Only the name that changed is written again, with both its rules.
  EXPECT_EQ(fake_->rule_writes(), writes + 1);
  ASSERT_EQ(fake_->rules().count("two"), 1u);
  EXPECT_EQ(fake_->rules().at("two").size(), 2u);
  Set(KESTRUNER_DELAPP, Bytes(App("one")));
  EXPECT_EQ(fake_->rules().count("one"), 0u);
  // A 16-byte name: no command can have it, nothing is written for it.
  writes = fake_->rule_writes();
  Set(KESTRUNER_ADDAPP, Bytes(App("sixteencharsname")));
  EXPECT_EQ(fake_->rule_writes(), writes);

  Set(KESTRUNER_ADDPROC, Bytes(Proc(10, "aaaa")));
  Set(KESTRUNER_ADDPROC, Bytes(Proc(11, "bbbb")));
  ASSERT_EQ(fake_->procs().count(10), 1u);
  EXPECT_EQ(memcmp(fake_->procs().at(10).digest, "aaaa", 5), 0);
  Set(KESTRUNER_DELPROC, Word(10));
  EXPECT_EQ(fake_->procs().count(10), 0u);
  Set(KESTRUNER_DELALLPROC, "");
  EXPECT_TRUE(fake_->procs().empty());
  // Stopping keeps the programs judging with the last state.
  Set(KESTRUNER_ADDAPP, Bytes(App("last")));
  EXPECT_TRUE(engine_->Stop());
  EXPECT_EQ(fake_->detaches(), 0);
  EXPECT_EQ(fake_->releases(), 1);
  EXPECT_EQ(fake_->rules().count("last"), 1u);
}

// The daemon hashed what a process ran when it looked; a report that
// arrives after the process exec'd another program, and a full sync after
// the programs dropped a digest at an exec, write no digest.
// One rule added or removed reaches the kernel as that one rule, with an
// order after every listed one, as its place in the list is: a rule removed
// and added again comes last, the same rule added again keeps its place.
TEST_F(BpfEngineTest, ARuleAddedOrRemovedIsWrittenAloneInTheListsOrder) {
  ASSERT_TRUE(engine_->Start().ok());
  Set(KESTRUNER_ADDAPP, Bytes(App("app", "10.0.0.1")));
  Set(KESTRUNER_ADDAPP, Bytes(App("app", "10.0.0.2")));
  Set(KESTRUNER_ADDAPP, Bytes(App("app", "10.0.0.3")));
  int writes = fake_->rule_writes();
  Set(KESTRUNER_DELAPP, Bytes(App("app", "10.0.0.1")));
  Set(KESTRUNER_ADDAPP, Bytes(App("app", "10.0.0.1")));
  Set(KESTRUNER_ADDAPP, Bytes(App("app", "10.0.0.2")));  // the same rule again
  EXPECT_EQ(fake_->rule_writes(), writes + 3);
  const std::vector<ks_rule>& rules = fake_->rules().at("app");
  ASSERT_EQ(rules.size(), 3u);
  // The list is now .2, .3, .1: the kernel's orders agree.
  std::map<uint8_t, uint32_t> order;
  for (const ks_rule& r : rules) order[r.lo[3]] = r.order;
  EXPECT_LT(order[2], order[3]);
  EXPECT_LT(order[3], order[1]);
  const std::vector<FilterAppEntry>& apps = server_.state().apps();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[2].addr, "10.0.0.1");
}

// A batched add reaches the kernel as its rules added one by one would: one
// write each (none for a rule already listed), in the list's order, and a
// refused batch writes nothing.
TEST_F(BpfEngineTest, ABatchOfRulesIsWrittenRuleByRuleInTheListsOrder) {
  ASSERT_TRUE(engine_->Start().ok());
  Set(KESTRUNER_ADDAPP, Bytes(App("app", "10.0.0.2")));
  int writes = fake_->rule_writes();
  Set(KESTRUNER_ADDAPPS,
      Bytes(App("app", "10.0.0.1")) + Bytes(App("other")) + Bytes(App("app", "10.0.0.3")));
  EXPECT_EQ(fake_->rule_writes(), writes + 3);
  const std::vector<ks_rule>& rules = fake_->rules().at("app");
  ASSERT_EQ(rules.size(), 3u);
  std::map<uint8_t, uint32_t> order;
  for (const ks_rule& r : rules) order[r.lo[3]] = r.order;
  EXPECT_LT(order[2], order[1]);
  EXPECT_LT(order[1], order[3]);
  EXPECT_EQ(fake_->rules().at("other").size(), 1u);

  writes = fake_->rule_writes();
  kestrune_app bad = App("bad", "1/2");
  FilterChange change;
  EXPECT_EQ(server_.state().Set(KESTRUNER_ADDAPPS, Bytes(App("new")) + Bytes(bad), &change),
            EINVAL);
  EXPECT_EQ(fake_->rule_writes(), writes);
  EXPECT_EQ(fake_->rules().count("new"), 0u);
  EXPECT_EQ(server_.state().apps().size(), 4u);
}

// An engine on a fake filter whose process table holds pid 20 running
// /usr/bin/new; Send hands it the daemon's report or removal of a process.
class BpfEngineDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.Add({20, 1, "new", std::string("/usr/bin/new"), true});
    auto owned = std::make_unique<FakeKernelFilter>();
    fake_ = owned.get();
    BpfEngine::Options options{true, "/cg", "/pins"};
    options.table = &table_;
    engine_ = std::make_unique<BpfEngine>(&loop_, &server_, options, std::move(owned));
    SysResult started = engine_->Start();
    ASSERT_TRUE(started.ok()) << started.ToString();
  }
  void TearDown() override { engine_->Stop(); }
  // KESTRUNER_ADDPROC of pid 20 running `path` with digest `hash`, or
  // KESTRUNER_DELPROC of it.
  void Send(int option, const char* path = "/usr/bin/new", const char* hash = "bbbb") {
    kestrune_proc p = Proc(20, hash);
    strncpy(p.path, path, sizeof p.path - 1);
    KextWord word = 20;
    FilterChange change;
    ASSERT_EQ(
        server_.state().Set(option, option == KESTRUNER_ADDPROC ? Bytes(p) : Bytes(word), &change),
        0);
    engine_->OnStateSet(change);
  }

  EventLoop loop_;
  StandinServer server_{&loop_, StandinServer::DefaultOptions()};
  FakeProcessTable table_;
  FakeKernelFilter* fake_ = nullptr;
  std::unique_ptr<BpfEngine> engine_;
};

// The daemon hashed what a process ran when it looked; a report that
// arrives after the process exec'd another program, and a full sync after
// the programs dropped a digest at an exec, write no digest.
TEST_F(BpfEngineDigestTest, OnlyTheProgramTheProcessRunsNowGetsItsDigest) {
  Send(KESTRUNER_ADDPROC, "/usr/bin/old", "aaaa");  // late: the process runs /usr/bin/new now
  EXPECT_EQ(fake_->procs().count(20), 0u);
  Send(KESTRUNER_ADDPROC, "/usr/bin/new", "bbbb");
  ASSERT_EQ(fake_->procs().count(20), 1u);
  EXPECT_EQ(memcmp(fake_->procs().at(20).digest, "bbbb", 5), 0);
  // An exec: the programs drop the digest; a full sync (a change of no kind
  // the engine keeps apart) does not bring it back.
  ASSERT_TRUE(fake_->DeleteProc(20).ok());
  FilterChange unknown;
  unknown.option = &FilterOptionOf(KESTRUNER_STATS);
  engine_->OnStateSet(unknown);
  EXPECT_EQ(fake_->procs().count(20), 0u);
}

// The programs drop a digest at the process's exit; the daemon's removal
// that follows finds nothing, which is no fault to log. A removal that
// fails for another reason is still said.
TEST_F(BpfEngineDigestTest, ARemovalTheKernelAlreadyDidIsNotAComplaint) {
  Send(KESTRUNER_ADDPROC);
  ASSERT_EQ(fake_->procs().count(20), 1u);
  ASSERT_TRUE(fake_->DeleteProc(20).ok());  // the exit, seen by the kernel
  testing::internal::CaptureStderr();
  Send(KESTRUNER_DELPROC);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  Send(KESTRUNER_ADDPROC);
  fake_->FailWrites(EIO);
  testing::internal::CaptureStderr();
  Send(KESTRUNER_DELPROC);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot remove a process's digest"),
            std::string::npos);
  fake_->FailWrites(0);
}

TEST_F(BpfEngineTest, TakingOverClearsWhatTheEarlierStandinLeft) {
  // The maps as a killed stand-in left them.
  AttachOutcome found;
  ASSERT_TRUE(fake_->Attach({"/cg", "/pins"}, &found).ok());
  ASSERT_TRUE(fake_->SetNameRules("stale", {CompileEntry(FilterAppEntry{})}).ok());
  ASSERT_TRUE(fake_->SetProc(99, CompileDigest("old")).ok());
  fake_->Release();
  fake_->SetOutcome(AttachOutcome::kTookOver);
  ASSERT_EQ(server_.state().Set(KESTRUNER_ADDAPP, Bytes(App("kept"))), 0);
  SysResult started = engine_->Start();
  ASSERT_TRUE(started.ok()) << started.ToString();
  EXPECT_EQ(engine_->outcome(), AttachOutcome::kTookOver);
  EXPECT_EQ(fake_->rules().count("stale"), 0u);
  EXPECT_EQ(fake_->rules().count("kept"), 1u);
  EXPECT_TRUE(fake_->procs().empty());
}

TEST_F(BpfEngineTest, ObserveModeAndAFailedAttach) {
  auto fake = std::make_unique<FakeKernelFilter>();
  fake->FailAttach(EBUSY, "another filter judges /cg");
  BpfEngine failing(&loop_, &server_, {false, "/cg", "/pins"}, std::move(fake));
  SysResult failed = failing.Start();
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message, "another filter judges /cg");
  EXPECT_FALSE(failing.SeesOwnConnections(false));

  // Without a cgroup v2 hierarchy there is nothing to attach to.
  auto unused = std::make_unique<FakeKernelFilter>();
  FakeKernelFilter* u = unused.get();
  BpfEngine nowhere(&loop_, &server_, {true, "", ""}, std::move(unused));
  EXPECT_EQ(nowhere.Start().message, "no cgroup v2 folder to attach to");
  EXPECT_FALSE(u->attached());

  auto ok = std::make_unique<FakeKernelFilter>();
  FakeKernelFilter* f = ok.get();
  BpfEngine observing(&loop_, &server_, {false, "/cg", "/pins"}, std::move(ok));
  ASSERT_TRUE(observing.Start().ok());
  EXPECT_EQ(f->config().observe, 1u);
  observing.Stop();
}

// Whether the stand-in's own connections are seen by the engine depends on
// the cgroup folder the kernel says it runs in.
TEST(ProcessCgroupFolderTest, Table) {
  struct Case {
    const char* file;
    const char* root;
    const char* want;
  };
  const Case cases[] = {
      // Unified only.
      {"0::/system.slice/kestrunenke.service\n", "/sys/fs/cgroup",
       "/sys/fs/cgroup/system.slice/kestrunenke.service"},
      {"0::/\n", "/sys/fs/cgroup", "/sys/fs/cgroup"},
      // Hybrid: v1 lines first, the unified one last.
      {"12:cpuset:/\n1:name=systemd:/user.slice\n0::/user.slice/a\n", "/sys/fs/cgroup/unified",
       "/sys/fs/cgroup/unified/user.slice/a"},
      // v1 only, no hierarchy, or a line that is not a path.
      {"1:name=systemd:/\n", "/sys/fs/cgroup", ""},
      {"0::/a\n", "", ""},
      {"0::a\n", "/sys/fs/cgroup", ""},
  };
  char path[] = "/tmp/kestrune-cgroup-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const Case& c : cases) {
    FILE* f = fopen(path, "w");
    ASSERT_NE(f, nullptr);
    fputs(c.file, f);
    fclose(f);
    EXPECT_EQ(ProcessCgroupFolder(c.root, path), c.want) << c.file;
  }
  unlink(path);
  EXPECT_EQ(ProcessCgroupFolder("/sys/fs/cgroup", "/nonexistent/cgroup"), "");
}

// Ask's held flows on a fake filter and queue. A queued datagram without the
// hold mark is found among the programs' held flows by its addresses and
// ports, the way the hook says (an incoming one by its source, an outgoing
// one by its destination); it waits for its question, and the answer is
// written where the programs look before the datagram gets its verdict: a
// refused datagram is dropped (only SYNs are sent back to be reset: anything
// else would come back to the queue). Later packets of the flow get the
// written verdict at once, and one of no held flow the mode's.
// An engine on a fake filter that holds: a fake hold queue, and the hold
// chain's rules in a fake iptables.
class BpfEngineHoldTest : public ::testing::Test {
 protected:
  BpfEngineHoldTest() {
    runner_.set_handler([this](const std::vector<std::string>& argv, std::string* out) {
      return tables_.Handle(argv, out);
    });
  }
  void Start() {
    ASSERT_TRUE(server_.questions().Start().ok());
    auto owned = std::make_unique<FakeKernelFilter>();
    fake_ = owned.get();
    BpfEngine::Options options{true, "/cg", "/pins"};
    options.table = nullptr;
    options.runner = &runner_;
    options.new_hold_queue = [this] {
      auto q = std::make_unique<FakePacketQueue>();
      queue_ = q.get();
      return q;
    };
    engine_ = std::make_unique<BpfEngine>(&loop_, &server_, options, std::move(owned));
    ASSERT_TRUE(engine_->Start().ok());
    ASSERT_TRUE(engine_->can_hold());
    ASSERT_NE(queue_, nullptr);
  }
  void TearDown() override {
    if (engine_ != nullptr) engine_->Stop();
  }

  EventLoop loop_;
  StandinServer server_{&loop_, StandinServer::DefaultOptions()};
  FakeIptables tables_;
  FakeToolRunner runner_;
  FakeKernelFilter* fake_ = nullptr;
  FakePacketQueue* queue_ = nullptr;
  std::unique_ptr<BpfEngine> engine_;
};

// Without IPv6's hold rules (ip6tables-nft failed) the programs hold IPv4
// connections only: an IPv6 one gets the mode's verdict rather than pass by
// rules that are not there. (With both, the next test.)
TEST_F(BpfEngineHoldTest, WithoutIpv6sRulesOnlyIpv4IsHeld) {
  tables_.FailWhen("ip6tables-nft", kHoldChain);
  Start();
  FilterChange change;
  ASSERT_EQ(server_.state().Set(KESTRUNER_ASK, Word(1), &change), 0);
  engine_->OnStateSet(change);
  EXPECT_EQ(fake_->config().ask, 1u);
  EXPECT_EQ(fake_->config().ask_v6, 0u);
}

TEST_F(BpfEngineHoldTest, FindsTheFlowEitherWayAndWritesTheAnswerFirst) {
  Start();
  EXPECT_FALSE(tables_.Rules("iptables-nft", kHoldChain).empty());
  FilterChange change;
  ASSERT_EQ(server_.state().Set(KESTRUNER_ASK, Word(1), &change), 0);
  engine_->OnStateSet(change);
  EXPECT_EQ(fake_->config().ask_v6, 1u) << "both families' rules are in place";
  EventLoop& loop = loop_;
  StandinServer& server = server_;
  FakeKernelFilter* fake = fake_;
  FakePacketQueue* queue = queue_;
  BpfEngine& engine = *engine_;
  // As the ingress hook files an incoming datagram flow it asks about.
  ks_held_key key{};
  inet_pton(AF_INET, "10.0.0.9", key.addr);
  key.port = 5353;
  key.local_port = 40000;
  key.family = AF_INET;
  key.proto = IPPROTO_UDP;
  ASSERT_TRUE(fake->SetHeldFlow(key, ks_held{1, 7, KS_HELD_WAITING}).ok());
  TestPacket in;
  in.protocol = IPPROTO_UDP;
  in.src = "10.0.0.9";
  in.sport = 5353;
  in.dst = "10.0.0.1";
  in.dport = 40000;
  queue->Inject(in.Queued(1, kHookLocalIn));
  ks_event asked{};
  memcpy(asked.remote, key.addr, sizeof asked.remote);
  asked.port = 5353;
  asked.local_port = 40000;
  asked.family = AF_INET;
  asked.proto = IPPROTO_UDP;
  asked.dir = KS_DIR_IN;
  asked.reason = KS_REASON_ASKED;
  asked.rule = 7;
  asked.pid = 20;
  memcpy(asked.comm, "app", 3);
  fake->QueueEvent(asked);
  // One run of the loop: the question is read and the datagram waits; then
  // the answer, and the flow's next packets.
  TestPacket out = in;
  std::swap(out.src, out.dst);
  std::swap(out.sport, out.dport);
  TestPacket other = out;
  other.dport = 9;
  ASSERT_TRUE(loop.AddTimer(30, 0,
                            [&] {
                              EXPECT_EQ(engine.holds(), 1u);
                              EXPECT_FALSE(queue->VerdictFor(1).has_value())
                                  << "let go before the answer";
                              kestrune_answer answer{};
                              answer.question = 1;
                              answer.verdict = static_cast<uint32_t>(AnswerVerdict::kDeny);
                              answer.duration = static_cast<uint32_t>(AnswerDuration::kOnce);
                              ASSERT_EQ(server.questions().Answer(answer), 0);
                              ks_held written{};
                              ASSERT_TRUE(fake->FindHeldFlow(key, &written).ok());
                              EXPECT_EQ(written.state, static_cast<uint32_t>(KS_HELD_BLOCKED));
                              EXPECT_EQ(written.id, 7u);
                              EXPECT_EQ(queue->VerdictFor(1), QueueVerdict::kDrop);
                              // The flow's next datagram, on its way out: its
                              // destination is the remote end. Then one of no held
                              // flow: the mode's verdict (list mode: let by).
                              queue->Inject(out.Queued(2, kHookLocalOut));
                              queue->Inject(other.Queued(3, kHookLocalOut));
                            })
                  .ok());
  ASSERT_TRUE(loop.AddTimer(60, 0, [&loop] { loop.Stop(); }).ok());
  loop.Run();
  EXPECT_EQ(queue->VerdictFor(2), QueueVerdict::kDrop);
  EXPECT_EQ(queue->VerdictFor(3), QueueVerdict::kAccept);
}

}  // namespace
}  // namespace kestrune
