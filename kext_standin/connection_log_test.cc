/*
 * Checks the limit on connection log lines twice: through StandinServer::Report with a flood of
 * blocked connections, and on a ConnectionLog alone with a limit of 3. Both use a fake clock, so
 * the tests decide when a second ends.
 */
#include "kext_standin/connection_log.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <string>

#include "kext_standin/standin_server.h"
#include "platform/base/clock_fake.h"
#include "platform/base/log.h"
#include "platform/base/test_root.h"

namespace kestrune {
namespace {

size_t LinesWith(const CapturingLogSink& log, const std::string& part) { return log.Count(part); }

// A loop of connects at log level 1 writes a few lines a second, not one a
// connection; what was left out is said with the next second's first line.
TEST(ConnectionLogTest, AFloodOfConnectionsIsLoggedAFewLinesASecond) {
  ScopedTestRoot dir = ScopedTestRoot::Folder("ksclog");
  FakeClock clock;
  StandinServer::Options options;
  options.control_path = dir.path() + "/control";
  options.feed_path = dir.path() + "/control.feed";
  options.clock = &clock;
  EventLoop loop;
  StandinServer server(&loop, options);
  KextWord one = 1;
  // Connection lines are written from log level 1 on, so the level is set before anything is
  // reported.
  ASSERT_EQ(server.state().Set(KESTRUNER_LOG, std::string_view(reinterpret_cast<const char*>(&one), sizeof one)),
            0);
  Connection c;
  c.direction = Direction::kOutgoing;
  c.pid = 4321;
  c.command = "flooder";
  c.remote.family = AF_INET;
  c.remote.port = 80;
  Verdict blocked{true, VerdictReason::kListMatch};
  CapturingLogSink log;
  // The clock does not move during the loop, so all 5000 reports fall in one second: 20 lines are
  // written and 4980 left out.
  for (int i = 0; i < 5000; ++i) server.Report(c, blocked);
  EXPECT_EQ(LinesWith(log, "kestrunenke: outgoing flooder pid 4321"), kConnectionLinesPerSecond);
  EXPECT_EQ(server.connection_log()->left_out(), 5000 - kConnectionLinesPerSecond);
  clock.Advance(std::chrono::seconds(1));
  server.Report(c, blocked);
  // One more than before: the notice about left-out lines lacks this prefix and is checked
  // separately below.
  EXPECT_EQ(LinesWith(log, "kestrunenke: outgoing flooder pid 4321"),
            kConnectionLinesPerSecond + 1);
  EXPECT_EQ(LinesWith(log, "connection lines were not logged"), 1u);
}

TEST(ConnectionLogTest, WhatWasLeftOutIsSaidOnceWithTheNextSecondsFirstLine) {
  CapturingLogSink log;
  FakeClock clock;
  ConnectionLog lines(&clock, 3);
  for (int i = 0; i < 5; ++i) {
    lines.Write("line %d", i);
    clock.Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  // The loop advanced 5 ms, so this makes exactly 1000 ms, and a full second is enough to start a
  // new one.
  clock.Advance(std::chrono::milliseconds(995));  // a second after the first line
  lines.Write("line %d", 5);
  lines.Write("line %d", 6);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"line 0", "line 1", "line 2",
                                      "kestrunenke: 2 connection lines were not logged (at most 3 a second)",
                                      "line 5", "line 6"}));
  // The total stays at 2 after the notice; only the count waiting to be announced is reset.
  EXPECT_EQ(lines.left_out(), 2u);
}

}  // namespace
}  // namespace kestrune
