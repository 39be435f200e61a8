/*
 * Runs the engine with its real packet threads against fakes for iptables, the packet queue,
 * sock_diag and the process table. Make hands the engine copies of config_ and platform_, so a
 * test changes these before it calls Make. The fake tables and queues belong to the fixture and
 * outlive the engine, a local of the test body, so they can still be examined after Stop. Where a
 * packet goes through, the test has to wait for the other threads before it checks.
 */
#include "kext_standin/live/queue_engine.h"

#include <gtest/gtest.h>
#include <string.h>

#include "kext_standin/live/packet_builder_testing.h"
#include "platform/base/log.h"
#include "platform/netfilter/iptables_fake.h"
#include "platform/netfilter/nfqueue_fake.h"
#include "platform/netfilter/sock_diag_fake.h"
#include "platform/process/proc_sockets_fake.h"

namespace kestrune {
namespace {

// Hands live mode a queue that the test keeps, so the test can look at it
// after live mode let go of its own.
class BorrowedQueue : public PacketQueue {
 public:
  explicit BorrowedQueue(FakePacketQueue* q) : q_(q) {}
  SysResult Open(const QueueConfig& c) override { return q_->Open(c); }
  SysResult Receive(std::vector<QueuedPacket>* out, int timeout_ms) override {
    return q_->Receive(out, timeout_ms);
  }
  SysResult SetVerdict(uint32_t id, QueueVerdict v, uint32_t mark) override {
    return q_->SetVerdict(id, v, mark);
  }
  SysResult ReadCounters(QueueCounters* out) override { return q_->ReadCounters(out); }
  int fd() const override { return q_->fd(); }
  void Close() override { q_->Close(); }

 private:
  // Not owned: the fixture's queues_ holds the fake, and destroying this wrapper leaves it alive.
  FakePacketQueue* q_;
};

class QueueEngineTest : public ::testing::Test {
 protected:
  QueueEngineTest() {
    runner_.set_handler([this](const std::vector<std::string>& argv, std::string* out) {
      // The verb is looked for as the third word; a command that has it elsewhere is not recorded
      // but still reaches tables_.
      if (argv.size() > 2 && (argv[2] == "-I" || argv[2] == "-A")) {
        // The queue must be bound before any rule can feed it.
        rule_added_while_queue_open_.push_back(queue_ != nullptr && queue_->is_open());
      }
      return tables_.Handle(argv, out);
    });
    platform_.runner = &runner_;
    // Called once per worker during Start, after which queue_ points to the newest fake.
    // queue_error_ is read at that moment, so a test may set it after the constructor has run.
    platform_.new_queue = [this] {
      queues_.push_back(std::make_unique<FakePacketQueue>());
      queue_ = queues_.back().get();
      if (queue_error_) queue_->FailOpen(queue_error_);
      return std::unique_ptr<PacketQueue>(new BorrowedQueue(queue_));
    };
    // Each call gives a new fake, since a worker asks for two sockets: one for the packet path,
    // one for the deferred searches.
    platform_.new_diag = [] { return std::make_unique<FakeSocketDiag>(); };
    platform_.procs = &procs_;
    // The lock is a real socket in the machine's namespace, so tests run in parallel would refuse
    // each other.
    config_.namespace_lock = false;
  }

  // The verdict function blocks every connection, so an accepted packet shows that the
  // configuration overrode it. The sink runs outside the test's own thread, hence mu_.
  std::unique_ptr<QueueEngine> Make() {
    return std::make_unique<QueueEngine>(
        config_, [](const LiveConnection&) { return Verdict{true, VerdictReason::kListMatch, 0}; },
        [this](const ConnectionEvent& e) {
          std::lock_guard<std::mutex> lock(mu_);
          events_.push_back(e.record);
        },
        platform_);
  }

  FakeIptables tables_;
  FakeToolRunner runner_;
  FakeProcessSockets procs_;
  QueuePlatform platform_;
  QueueEngineConfig config_;
  std::vector<std::unique_ptr<FakePacketQueue>> queues_;
  FakePacketQueue* queue_ = nullptr;
  int queue_error_ = 0;
  std::vector<bool> rule_added_while_queue_open_;
  std::mutex mu_;
  std::vector<kestrune_info> events_;
};

TEST_F(QueueEngineTest, StartBindsTheQueueThenAddsTheRulesAndStopRemovesThem) {
  // Goes to tables_ directly, past runner_, so this rule is not recorded among the engine's own
  // additions.
  ASSERT_TRUE(
      tables_
          .Handle({"iptables-nft", "-A", "OUTPUT", "-p", "tcp", "--dport", "25", "-j", "DROP"},
                  nullptr)
          .ok());
  std::string before4 = tables_.Listing("iptables-nft");
  auto live = Make();
  ASSERT_TRUE(live->Start().ok());
  ASSERT_NE(queue_, nullptr);
  ASSERT_TRUE(queue_->config());
  EXPECT_EQ(queue_->config()->queue_num, kDefaultQueueNum);
  EXPECT_EQ(queue_->config()->max_len, 1024u);
  // Start does not set these two; they come from the defaults of QueueConfig.
  EXPECT_TRUE(queue_->config()->fail_open);
  EXPECT_TRUE(queue_->config()->uid_gid);
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(rule_added_while_queue_open_.empty());
  for (bool open : rule_added_while_queue_open_) EXPECT_TRUE(open);
  // Our jump comes first, before the user's own rule.
  auto output = tables_.Rules("iptables-nft", "OUTPUT");
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0], "-A OUTPUT -j KESTRUNE_OUT");

  // The packets that pass the queue without a verdict are counted through
  // the log group, in the security table's check chains.
  EXPECT_EQ(queue_->config()->unjudged_log_group, kDefaultQueueNum);
  EXPECT_EQ(queue_->config()->judged_mark, kJudgedMark);
  EXPECT_EQ(queue_->config()->reject_mark, kRejectMark);
  EXPECT_EQ(tables_.Rules("iptables-nft/security", "OUTPUT"),
            std::vector<std::string>({"-A OUTPUT -j KESTRUNE_CHECK_OUT"}));
  EXPECT_EQ(tables_.Rules("ip6tables-nft/security", "INPUT"),
            std::vector<std::string>({"-A INPUT -j KESTRUNE_CHECK_IN"}));

  // A packet goes through to the verdict function and the sink; a blocked
  // outgoing SYN is sent to the reject rule.
  TestPacket p;
  queue_->Inject(p.Queued(5));
  ASSERT_TRUE(queue_->WaitForVerdicts(1, 2000));
  EXPECT_EQ(queue_->VerdictFor(5), QueueVerdict::kReject);
  // A verdict alone does not show that the event has reached the sink, so that needs a wait of its
  // own.
  ASSERT_TRUE(live->DrainEvents(2000));
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].blocked, 1u);
  }

  ASSERT_TRUE(live->Stop());
  EXPECT_EQ(tables_.Listing("iptables-nft"), before4);
  EXPECT_EQ(tables_.Listing("iptables-nft/security"), FakeIptables().Listing("iptables-nft/security"));
  EXPECT_EQ(tables_.Listing("ip6tables-nft/security"),
            FakeIptables().Listing("ip6tables-nft/security"));
  EXPECT_FALSE(tables_.HasChain("ip6tables-nft", "KESTRUNE_OUT"));
  EXPECT_FALSE(tables_.HasChain("ip6tables-nft", "KESTRUNE_IN"));
  EXPECT_TRUE(live->Stop());  // idempotent
}

// The verdict function still says block; with enforce off the packet gets kAccept, where the test
// above gets kReject.
TEST_F(QueueEngineTest, ObserveModeAcceptsEverything) {
  config_.enforce = false;
  auto live = Make();
  ASSERT_TRUE(live->Start().ok());
  TestPacket p;
  queue_->Inject(p.Queued(6));
  ASSERT_TRUE(queue_->WaitForVerdicts(1, 2000));
  EXPECT_EQ(queue_->VerdictFor(6), QueueVerdict::kAccept);
}

TEST_F(QueueEngineTest, AQueueThatCannotBeBoundLeavesNoRules) {
  CapturingLogSink log;
  // EPERM is not EBUSY, so Start does not try again without the log group, and the failure is
  // logged once.
  queue_error_ = EPERM;
  auto live = Make();
  SysResult r = live->Start();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(log.Count("cannot bind packet queue 7311"), 1u);
  EXPECT_EQ(r.message, std::string("cannot bind packet queue 7311: ") + strerror(EPERM));
  EXPECT_FALSE(tables_.HasChain("iptables-nft", "KESTRUNE_OUT"));
  EXPECT_TRUE(rule_added_while_queue_open_.empty());
}

TEST_F(QueueEngineTest, ALogGroupHeldByAnotherProgramOnlyCostsTheCount) {
  CapturingLogSink log;
  platform_.new_queue = [this] {
    queues_.push_back(std::make_unique<FakePacketQueue>());
    queue_ = queues_.back().get();
    // Only an Open that asks for a log group fails, so Start's first try gets EBUSY and its
    // second, with group 0, succeeds.
    queue_->FailOpenWithLogGroup(EBUSY);
    return std::unique_ptr<PacketQueue>(new BorrowedQueue(queue_));
  };
  auto live = Make();
  ASSERT_TRUE(live->Start().ok());
  EXPECT_EQ(queue_->config()->unjudged_log_group, 0);
  EXPECT_EQ(log.Count("are not counted"), 1u);
  EXPECT_TRUE(queue_->is_open());
}

TEST_F(QueueEngineTest, ARuleThatFailsUndoesEverything) {
  CapturingLogSink log;
  // Rules are added after the queue is bound, so this failure meets an open queue, and the last
  // check shows that TearDown closed it.
  tables_.FailWhen("iptables-nft", "INPUT");
  auto live = Make();
  EXPECT_FALSE(live->Start().ok());
  EXPECT_EQ(log.Count("cannot add the IPv4 queue rules"), 1u);
  EXPECT_FALSE(tables_.HasChain("iptables-nft", "KESTRUNE_OUT"));
  EXPECT_TRUE(tables_.Rules("iptables-nft", "OUTPUT").empty());
  EXPECT_FALSE(queue_->is_open());
}

TEST_F(QueueEngineTest, LeftoversOfACrashedRunAreRemovedFirst) {
  // What a killed filter left: its chains, and the jumps into them.
  for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
    // Built in the order iptables asks for: a chain must exist before a rule can be put in it or a
    // jump can name it.
    ASSERT_TRUE(tables_.Handle({tool, "-N", "KESTRUNE_OUT"}, nullptr).ok());
    ASSERT_TRUE(
        tables_.Handle({tool, "-A", "KESTRUNE_OUT", "-p", "tcp", "--syn", "-j", "NFQUEUE"}, nullptr)
            .ok());
    ASSERT_TRUE(tables_.Handle({tool, "-I", "OUTPUT", "1", "-j", "KESTRUNE_OUT"}, nullptr).ok());
  }
  CapturingLogSink log;
  auto live = Make();
  ASSERT_TRUE(live->Start().ok());
  EXPECT_EQ(log.Count("left by an earlier run"), 1u);
  // One jump, not two: the old one is gone and the new one is in.
  EXPECT_EQ(tables_.Rules("iptables-nft", "OUTPUT"),
            std::vector<std::string>({"-A OUTPUT -j KESTRUNE_OUT"}));
  EXPECT_EQ(tables_.Rules("iptables-nft", "KESTRUNE_OUT").size(), 4u);  // reject, TCP, UDP, ping
  ASSERT_TRUE(live->Stop());
  EXPECT_FALSE(tables_.HasChain("iptables-nft", "KESTRUNE_OUT"));
}

TEST_F(QueueEngineTest, OnlyOneLiveFilterHoldsTheNamespaceLock) {
  config_.namespace_lock = true;
  config_.queue_num = 51234;  // a name of its own, so parallel tests do not meet
  auto first = Make();
  ASSERT_TRUE(first->Start().ok());
  CapturingLogSink log;
  auto second = Make();
  SysResult r = second->Start();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(log.Count("another filter already intercepts"), 1u);
  EXPECT_EQ(r.message, "another filter already intercepts connections here");
  EXPECT_FALSE(second->SeesOwnConnections(false));
  // The refused one touched no rule.
  EXPECT_EQ(tables_.Rules("iptables-nft", "OUTPUT").size(), 1u);
  ASSERT_TRUE(first->Stop());
  // Stop closed the lock's descriptor, which frees the abstract name, so the same queue number can
  // be bound again.
  auto third = Make();
  EXPECT_TRUE(third->Start().ok());
}

}  // namespace
}  // namespace kestrune
