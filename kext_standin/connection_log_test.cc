#include "kext_standin/connection_log.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "kext_standin/standin_server.h"
#include "platform/base/log.h"
#include "platform/base/test_root.h"

namespace kestrune {
namespace {

size_t LinesWith(const CapturingLogSink& log, const std::string& part) { return log.Count(part); }

// A loop of connects at log level 1 writes a few lines a second, not one a
// connection; what was left out is said with the next second's first line.
TEST(ConnectionLogTest, AFloodOfConnectionsIsLoggedAFewLinesASecond) {
  ScopedTestRoot dir = ScopedTestRoot::Folder("ksclog");
  StandinServer::Options options;
  options.control_path = dir.path() + "/control";
  options.feed_path = dir.path() + "/control.feed";
  EventLoop loop;
  StandinServer server(&loop, options);
  KextWord one = 1;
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
  for (int i = 0; i < 5000; ++i) server.Report(c, blocked);
  EXPECT_LE(LinesWith(log, "kestrunenke: outgoing flooder pid 4321"), 2 * kConnectionLinesPerSecond);
  EXPECT_GE(LinesWith(log, "kestrunenke: outgoing flooder pid 4321"), kConnectionLinesPerSecond);
  EXPECT_GE(server.connection_log()->left_out(), 5000 - 2 * kConnectionLinesPerSecond);
}

TEST(ConnectionLogTest, WhatWasLeftOutIsSaidOnceWithTheNextSecondsFirstLine) {
  CapturingLogSink log;
  ConnectionLog lines(3);
  for (int i = 0; i < 5; ++i) lines.Write(1000 + i, "line %d", i);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  lines.Write(2000, "line %d", 5);
  lines.Write(2001, "line %d", 6);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"line 0", "line 1", "line 2",
                                      "kestrunenke: 2 connection lines were not logged (at most 3 a second)",
                                      "line 5", "line 6"}));
  EXPECT_EQ(lines.left_out(), 2u);
}

}  // namespace
}  // namespace kestrune
