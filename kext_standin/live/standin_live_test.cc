#include "kext_standin/live/standin_live.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include "kext_client/rule_text.h"

namespace kestrune {
namespace {

std::string Word(KextWord v) { return std::string(reinterpret_cast<const char*>(&v), sizeof(v)); }

// A connection whose owner was not found is judged as the empty name, which
// list mode lets through: live mode blocks it whenever filtering is on.
TEST(LiveBlockedTest, AnOwnerNotFoundFailsClosedUnlessFilteringIsOff) {
  struct Case {
    const char* what;
    bool enabled, whitelist;
    bool owner_unknown;
    bool blocked;
  } cases[] = {
      {"list mode, owner found, not listed", true, false, false, false},
      {"list mode, owner not found", true, false, true, true},
      {"whitelist mode, owner not found", true, true, true, true},
      {"filtering off, owner not found", false, false, true, false},
      {"filtering off, owner found", false, false, false, false},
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
    Verdict v = Decide(state, ToStandinConnection(live));
    EXPECT_EQ(LiveBlocked(v, live), c.blocked) << c.what;
  }
}

}  // namespace
}  // namespace kestrune
