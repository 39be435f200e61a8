#include "kext_standin/live/standin_live.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <memory>

#include "kext_client/rule_text.h"
#include "kext_standin/connection_records.h"
#include "kext_standin/live/interceptor.h"
#include "platform/auth/rights_authority_fake.h"
#include "platform/base/test_root.h"
#include "platform/service/journal_fake.h"

namespace kestrune {
namespace {

std::string Word(KextWord v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); }

// A connection whose owner was not found is judged as the empty name, which
// list mode lets through: live mode blocks it whenever filtering is on, and
// says so where that is what blocks it.
TEST(LiveVerdictTest, AnOwnerNotFoundFailsClosedUnlessFilteringIsOff) {
  struct Case {
    const char* what;
    bool enabled, whitelist;
    bool owner_unknown;
    bool blocked;
    VerdictReason reason;
  } cases[] = {
      {"list mode, owner found, not listed", true, false, false, false,
       VerdictReason::kListNoMatch},
      {"list mode, owner not found", true, false, true, true, VerdictReason::kOwnerUnknown},
      {"whitelist mode, owner not found", true, true, true, true,
       VerdictReason::kWhitelistNoMatch},
      {"filtering off, owner not found", false, false, true, false, VerdictReason::kFilterOff},
      {"filtering off, owner found", false, false, false, false, VerdictReason::kFilterOff},
  };
  for (const Case& c : cases) {
    FilterState state;
    ASSERT_EQ(state.Set(KESTRUNER_ENABLED, Word(c.enabled)), 0);
    ASSERT_EQ(state.Set(KESTRUNER_WHITELIST, Word(c.whitelist)), 0);
    // An application list that blocks something else, and whitelists the
    // connection's name when whitelisting: only the unknown owner decides.
    kestrune_app app;
    memset(&app, 0, sizeof(app));
    FillAppRecord(c.whitelist ? "curl/*/*" : "other/*/*", true, &app);
    ASSERT_EQ(state.Set(KESTRUNER_ADDAPP,
                        std::string(reinterpret_cast<const char*>(&app), sizeof(app))),
              0);
    LiveConnection live;
    live.family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", live.remote_addr);
    live.remote_port = 443;
    live.owner_unknown = c.owner_unknown;
    if (!c.owner_unknown) {
      live.pid = 10;
      live.name = "curl";
    }
    Verdict v = LiveVerdict(Decide(state, ToStandinConnection(live)), live);
    EXPECT_EQ(v.blocked, c.blocked) << c.what;
    EXPECT_EQ(v.reason, c.reason) << c.what;
  }
}

// A server with filtering on, under a private root, whose deliveries the
// tests look at.
class DeliverLiveEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.control_path = root_.Path("control");
    options_.feed_path = root_.Path("control.feed");
    options_.authority = &authority_;
    server_ = std::make_unique<StandinServer>(&loop_, options_);
    ASSERT_EQ(server_->state().Set(KESTRUNER_ENABLED, Word(1)), 0);
  }

  ScopedTestRoot root_{"ksdl"};
  EventLoop loop_;
  FakeRightsAuthority authority_;
  StandinServer::Options options_;
  std::unique_ptr<StandinServer> server_;
};

// The queue engine's events carry their protocol and reason to the
// connection records, and their records go out to the channels with every
// unused word 0; a connection blocked for its unknown owner says so.
TEST_F(DeliverLiveEventsTest, RecordsGetTheProtocolAndReasonAndChannelsTheRecord) {
  StandinServer& server = *server_;
  FakeJournalWriter writer;
  ConnectionJournal journal(&writer, ConnectionJournal::Options{});
  ConnectionRecorder recorder(&server.state(), &journal);
  std::vector<std::pair<int, int32_t>> seen;  // protocol, the unused word as the listener sees it
  server.set_connection_listener([&](const ConnectionEvent& event) {
    seen.emplace_back(event.protocol, event.record.unused4);
    recorder.OnReported(event);
  });
  LiveConnection udp;
  udp.protocol = IPPROTO_UDP;
  udp.family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", udp.remote_addr);
  udp.remote_port = 53;
  udp.owner_unknown = true;
  Verdict verdict = LiveVerdict(Decide(server.state(), ToStandinConnection(udp)), udp);
  std::vector<ConnectionEvent> batch = {MakeConnectionEvent(udp, verdict)};
  DeliverLiveEvents(&server, &batch);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, IPPROTO_UDP);
  EXPECT_EQ(seen[0].second, 0);
  EXPECT_EQ(batch[0].record.unused4, 0);
  ASSERT_EQ(writer.entries().size(), 1u);
  const auto entries = writer.entries();
  const auto& e = entries[0];
  EXPECT_EQ(*FindJournalField(e, "KESTRUNE_PROTO"), "udp");
  EXPECT_EQ(*FindJournalField(e, "KESTRUNE_REASON"), "owner-unknown");
  EXPECT_EQ(*FindJournalField(e, "KESTRUNE_PID"), "0");
}

// Every channel's record names the entry that decided the connection, by
// its place in the list when the event goes out: a later change of the
// list moves the place, a removed entry is named by none.
TEST_F(DeliverLiveEventsTest, RecordsNameTheEntryThatDecided) {
  StandinServer& server = *server_;
  auto app = [](const std::string& rule) {
    kestrune_app a;
    memset(&a, 0, sizeof(a));
    FillAppRecord(rule, true, &a);
    return std::string(reinterpret_cast<const char*>(&a), sizeof(a));
  };
  ASSERT_EQ(server.state().Set(KESTRUNER_ADDAPP, app("curl/*/*//")), 0);
  ASSERT_EQ(server.state().Set(KESTRUNER_ADDAPP, app("dig/*/53//")), 0);
  LiveConnection dig;
  dig.protocol = IPPROTO_UDP;
  dig.family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", dig.remote_addr);
  dig.remote_port = 53;
  dig.pid = 4242;
  dig.name = "dig";
  auto deliver = [&](const LiveConnection& c) {
    Verdict verdict = LiveVerdict(Decide(server.state(), ToStandinConnection(c)), c);
    std::vector<ConnectionEvent> batch = {MakeConnectionEvent(c, verdict)};
    DeliverLiveEvents(&server, &batch);
    ConnectionInfo info;
    EXPECT_TRUE(DecodeConnectionInfo(batch[0].record, &info));
    EXPECT_EQ(info.blocked, verdict.blocked);
    return info.rule;
  };
  EXPECT_EQ(deliver(dig), 1);  // list mode: blocked by the second entry
  LiveConnection other = dig;
  other.name = "host";
  EXPECT_EQ(deliver(other), -1);  // no entry decided it
  ASSERT_EQ(server.state().Set(KESTRUNER_DELAPP, app("curl/*/*//")), 0);
  EXPECT_EQ(deliver(dig), 0);
}

}  // namespace
}  // namespace kestrune
