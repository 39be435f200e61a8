// KSHelperTool end to end: the real program under a socket activator that
// passes its listening socket as descriptor 3, in a private KESTRUNE_ROOT,
// with clients that run as root or as user nobody.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "helper_channel/ph_server.h"
#include "helper_channel/ph_test_support.h"
#include "helper_channel/ph_transport.h"
#include "helper_tool/ks_commands.h"
#include "platform/base/darwin_errno.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

std::string ToolPath() {
  const char* dir = getenv("KESTRUNE_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/helper_tool/KSHelperTool";
}

std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

class HelperToolTest : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::string> env = {}) {
    env["KESTRUNE_ROOT"] = root_.path();
    if (env.count(kPHTestIdleTimeoutEnv) == 0) env[kPHTestIdleTimeoutEnv] = "20000";
    tool_ = std::make_unique<SocketActivator>(PHSocketPath(), ToolPath(), env);
    ASSERT_TRUE(tool_->ok());
    ASSERT_LT(PHSocketPath().size(), 104u);
  }

  // Sends one request as this (root) process; returns the response's error.
  int32_t Ask(const PlistRef& request) {
    PlistRef response;
    int err = PHTestRequest(PHSocketPath(), request, &response);
    EXPECT_EQ(err, 0);
    return PHTestResponseError(response);
  }

  // Connects, writes `bytes` raw, then closes; the server's view of it comes
  // out in its log.
  void SendRaw(const std::string& bytes, bool with_form = true) {
    int s = PHTestConnect(PHSocketPath());
    ASSERT_GE(s, 0);
    if (with_form) {
      AuthorizationExternalForm form = EncodeExternalForm(SelfSubject());
      ASSERT_EQ(PHWrite(s, form.bytes, sizeof(form.bytes)), 0);
    }
    if (!bytes.empty()) {
      ASSERT_EQ(PHWrite(s, bytes.data(), bytes.size()), 0);
    }
    shutdown(s, SHUT_WR);
    // Wait until the server has closed its end: the request is then done.
    char c;
    while (read(s, &c, 1) > 0) {
    }
    close(s);
  }

  size_t Count(const std::string& needle) {
    std::string log = tool_->stderr_text();
    size_t n = 0;
    for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
    return n;
  }

  // The tool logs a request's last lines after the client has its answer, so
  // a count is read once it has reached `expected` (or after two seconds).
  size_t CountReaching(const std::string& needle, size_t expected) {
    for (int i = 0; i < 200 && Count(needle) < expected; ++i) usleep(10000);
    return Count(needle);
  }

  ScopedTestRoot root_{"kshtool"};
  std::unique_ptr<SocketActivator> tool_;
};

TEST_F(HelperToolTest, ThreeCommandsWithTheirFilesAndCodes) {
  Start();
  const std::string text = "# kestrune\nksSetMode:1\nksAddApp:caf\xC3\xA9/*/*\n";
  EXPECT_EQ(Ask(PHTestCommand("WriteConfigFile", {{"ConfigFileContents", text}})), 0);
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), text);
  struct stat st;
  ASSERT_EQ(stat(RootPath("/etc/kestrune.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Ask(PHTestCommand("WriteConfigFile")), readErr);
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), text);

  EXPECT_EQ(Ask(PHTestCommand("StartKestruned")), 0);
  EXPECT_EQ(root_.Read("/var/tmp/kestruned.run"), "run");
  EXPECT_EQ(Ask(PHTestCommand("StopKestruned")), readErr);  // no pid file
  EXPECT_FALSE(root_.Read("/var/tmp/kestruned.run").has_value());
  EXPECT_EQ(Ask(PHTestCommand("StopKestruned")), writErr);  // no run file

  EXPECT_EQ(CountReaching("<Debug>: Request finished", 5u), 5u);
  EXPECT_EQ(CountReaching("<Debug>: Command callback failed: -19", 2u), 2u);
  EXPECT_EQ(CountReaching("<Debug>: config file successfully written", 1u), 1u);
  EXPECT_EQ(CountReaching("<Info>: Starting up", 1u), 1u);
}

TEST_F(HelperToolTest, LookupFailuresAreAnsweredNormally) {
  Start();
  PlistRef no_key = Plist::NewDictionary();
  PlistRef number_key = Plist::NewDictionary();
  number_key->Set(kPHCommandKey, Plist::NewInteger(1));
  struct Case {
    const char* name;
    PlistRef request;
    int32_t want;
  } cases[] = {
      {"unknown command", PHTestCommand("FormatDisk"), 100002},
      {"missing key", no_key, paramErr},
      {"key not a string", number_key, paramErr},
      {"1024 characters", PHTestCommand(std::string(1024, 'W')), 100002},
      {"1025 characters", PHTestCommand(std::string(1025, 'W')), paramErr},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.request), c.want) << c.name;
  EXPECT_EQ(CountReaching("Request finished", 5u), 5u);
  EXPECT_EQ(CountReaching("Command callback", 0u), 0u);
}

struct NobodyRequest {
  PlistRef request;
};

int AskAsNobody(void* arg) {
  PlistRef response;
  int err = PHTestRequest(PHSocketPath(), static_cast<NobodyRequest*>(arg)->request, &response);
  return err != 0 ? err : PHTestResponseError(response);
}

TEST_F(HelperToolTest, NonRootClientIsRefusedTheRight) {
  Start();
  root_.Write("/etc/kestrune.conf", "old\n");
  root_.Write("/var/tmp/kestruned.run", "run");
  for (const char* command : {"WriteConfigFile", "StartKestruned", "StopKestruned"}) {
    NobodyRequest r{PHTestCommand(command, {{"ConfigFileContents", "new\n"}})};
    EXPECT_EQ(RunAsNobody(AskAsNobody, &r), errAuthorizationDenied) << command;
  }
  EXPECT_EQ(root_.Read("/etc/kestrune.conf"), "old\n");
  EXPECT_EQ(root_.Read("/var/tmp/kestruned.run"), "run");
  EXPECT_EQ(CountReaching("Request finished", 3u), 3u);
  EXPECT_EQ(CountReaching("Command callback", 0u), 0u);
}

int AskWithRootsForm(void* /*arg*/) {
  // A client that presents the external form of another process (here: of
  // a root process, its parent) to borrow its rights.
  AuthorizationSubject parent;
  parent.pid = getppid();
  parent.uid = 0;
  ReadProcessStartTime(parent.pid, &parent.start_time);
  AuthorizationExternalForm form = EncodeExternalForm(parent);
  PlistRef response;
  return PHTestRequest(PHSocketPath(), PHTestCommand("WriteConfigFile", {{"ConfigFileContents", "pwned"}}),
                       &response, &form);
}

TEST_F(HelperToolTest, ExternalFormOfAnotherProcessIsRefused) {
  Start();
  // The server reads the form, refuses it and closes: the client's read of
  // the response sees the end of the stream, or the reset of its request.
  int err = RunAsNobody(AskWithRootsForm, nullptr);
  EXPECT_TRUE(err == darwin::kEPIPE || err == darwin::kECONNRESET) << err;
  EXPECT_FALSE(root_.Read("/etc/kestrune.conf").has_value());
  EXPECT_TRUE(tool_->WaitForStderr(
      "<Error>: Request failed: the authorization's external form was refused (-60002)", 2000));
  // Root's own request still works.
  EXPECT_EQ(Ask(PHTestCommand("StartKestruned")), 0);
}

TEST_F(HelperToolTest, BadInputNeverEndsTheServer) {
  Start();
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<array>";
  struct Case {
    const char* name;
    std::string bytes;
    bool form;
    const char* logged;
  } cases[] = {
      {"connect and close", "", false, "Request failed: Broken pipe"},
      {"half a form", "KSA1", false, "Request failed: Broken pipe"},
      {"form only", "", true, "Request failed: Broken pipe"},
      {"zero length", Frame(""), true, "Request failed: Invalid argument"},
      {"1048577 bytes", std::string("\x00\x10\x00\x01", 4), true, "Request failed: Invalid argument"},
      {"frame ends early", Frame("<?xml version=\"1.0\"?><plist><dict/></plist>").substr(0, 10), true,
       "Request failed: Broken pipe"},
      {"bplist", Frame("bplist00\xd0\x08"), true, "Request failed: a property list could not be made or read (-4960)"},
      {"five bytes of bplis", Frame("bplis"), true, "Request failed: a property list could not be made or read (-4960)"},
      {"malformed XML", Frame("<plist><dict><key>a</dict>"), true, "Request failed: a property list could not be made or read (-4960)"},
      {"root not a dictionary", Frame("<plist><array/></plist>"), true, "Request failed: Invalid argument"},
      {"NUL byte", Frame(std::string("<plist><dict><key>a\0</key><string/></dict></plist>", 48)), true,
       "Request failed: a property list could not be made or read (-4960)"},
      {"deep nesting", Frame("<plist><dict><key>k</key>" + deep), true, "Request failed: a property list could not be made or read (-4960)"},
  };
  size_t failed = 0;
  for (const Case& c : cases) {
    SendRaw(c.bytes, c.form);
    ++failed;
    // Several cases log the same text: wait for this case's own line first.
    CountReaching("<Error>: Request failed:", failed);
    EXPECT_TRUE(tool_->WaitForStderr(c.logged, 2000)) << c.name;
  }
  EXPECT_EQ(CountReaching("<Error>: Request failed:", failed), failed);
  EXPECT_EQ(Ask(PHTestCommand("StartKestruned")), 0);
  EXPECT_FALSE(tool_->Wait(0).has_value());
}

TEST_F(HelperToolTest, IdleExitAfterTheTimeout) {
  Start({{kPHTestIdleTimeoutEnv, "300"}});
  std::optional<int> status = tool_->Wait(5000);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  std::string log = tool_->stderr_text();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << log;
  size_t start = log.find("<Info>: Starting up");
  size_t end = log.find("<Info>: Shutting down");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(start, end);
}

TEST_F(HelperToolTest, ATimeoutLongerThan120SecondsIsIgnored) {
  // The hook can only shorten the wait: 10 minutes is taken as 120 seconds,
  // and the tool is still there after a moment.
  Start({{kPHTestIdleTimeoutEnv, "600000"}});
  EXPECT_FALSE(tool_->Wait(300).has_value());
}

// The watchdog ends a stalled connection, not the server: the others are
// served before and after it.
TEST_F(HelperToolTest, StalledConnectionIsEndedByTheWatchdog) {
  Start({{kPHTestWatchdogEnv, "1"}});
  int s = PHTestConnect(PHSocketPath());
  ASSERT_GE(s, 0);
  AuthorizationExternalForm form = EncodeExternalForm(SelfSubject());
  ASSERT_EQ(PHWrite(s, form.bytes, 16), 0);  // half of it, then silence
  EXPECT_EQ(Ask(PHTestCommand("StartKestruned")), 0);
  pollfd p = {s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char c;
  EXPECT_LE(recv(s, &c, 1, 0), 0);
  close(s);
  EXPECT_TRUE(tool_->WaitForStderr("<Warning>: Connection closed: it was not done within 1 seconds", 2000));
  EXPECT_EQ(Ask(PHTestCommand("StartKestruned")), 0);
  EXPECT_FALSE(tool_->Wait(0).has_value());
}

// Connections are served side by side: a client that sends nothing and one
// that sends a byte a second are each closed 5 seconds after their own
// accept, and a request that comes after both is answered at once.
TEST_F(HelperToolTest, IdleAndTricklingClientsAreCutAfterFiveSecondsAndHoldUpNoOne) {
  Start();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Seconds from the start until the server closed `s` (read gives 0 or an
  // error), sending one byte of a valid request each second when `trickle`.
  auto closed_after = [start](int s, bool trickle) {
    AuthorizationExternalForm form = EncodeExternalForm(SelfSubject());
    for (size_t sent = 0;; ++sent) {
      if (trickle && sent < sizeof(form.bytes)) send(s, &form.bytes[sent], 1, MSG_NOSIGNAL);
      pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, 1000) == 1) {
        char c;
        if (recv(s, &c, 1, 0) <= 0) break;
      }
      if (Clock::now() - start > std::chrono::seconds(30)) break;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  int idle = PHTestConnect(PHSocketPath());
  ASSERT_GE(idle, 0);
  int trickling = PHTestConnect(PHSocketPath());
  ASSERT_GE(trickling, 0);
  double idle_cut = 0, trickle_cut = 0;
  std::thread idle_client([&] { idle_cut = closed_after(idle, false); });
  std::thread trickling_client([&] { trickle_cut = closed_after(trickling, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int32_t answer = Ask(PHTestCommand("StartKestruned"));
  double served = std::chrono::duration<double>(Clock::now() - start).count();
  idle_client.join();
  trickling_client.join();
  close(idle);
  close(trickling);
  EXPECT_EQ(answer, 0);
  EXPECT_LT(served, 1.0);
  EXPECT_GE(idle_cut, 4.9);
  EXPECT_LT(idle_cut, 7.0);
  EXPECT_GE(trickle_cut, 4.9);
  EXPECT_LT(trickle_cut, 7.0);
  EXPECT_EQ(CountReaching("<Warning>: Connection closed: its request was not complete within 5 seconds", 2u),
            2u);
  EXPECT_EQ(CountReaching("<Error>: Request failed: Connection timed out", 2u), 2u);
}

// Opens `count` connections to the helper tool's socket as the calling
// process and keeps them, sending nothing, until the parent closes `release`.
struct IdleHolder {
  int count;
  int ready;          // write end: one byte once every connection is open
  int release;        // read end: its end releases them
  int release_write;  // the parent's end, which the child closes
};

int HoldIdleConnections(void* arg) {
  auto* h = static_cast<IdleHolder*>(arg);
  close(h->release_write);
  std::vector<int> fds;
  for (int i = 0; i < h->count; ++i) {
    int s = PHTestConnect(PHSocketPath());
    if (s < 0) return -1;
    fds.push_back(s);
  }
  char c = 'r';
  if (write(h->ready, &c, 1) != 1) return -1;
  while (read(h->release, &c, 1) > 0) {
  }
  for (int s : fds) close(s);
  return 0;
}

// A hundred idle connections of user nobody, all open at once, and root's
// request is answered within a second; nobody's past its share are refused
// at once and logged, a line a second at most.
TEST_F(HelperToolTest, RootIsAnsweredWithinASecondBesideAHundredIdleConnectionsOfNobody) {
  Start();
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  IdleHolder holder{100, ready[1], release[0], release[1]};
  std::thread nobody([&] {
    RunAsNobody(HoldIdleConnections, &holder);
  });
  // (ready[1] stays open here until the end: the child is forked from the
  // thread, which may come after any close of ours.)
  pollfd p = {ready[0], POLLIN, 0};
  char c = 0;
  bool opened = poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1;
  if (!opened) {
    close(release[1]);
    nobody.join();
    FAIL() << "nobody could not open its connections";
  }
  auto t0 = std::chrono::steady_clock::now();
  int32_t answer = Ask(PHTestCommand("StartKestruned"));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(release[1]);
  nobody.join();
  close(ready[0]);
  close(ready[1]);
  close(release[0]);
  EXPECT_EQ(answer, 0);
  EXPECT_LT(took, 1.0);
  EXPECT_EQ(root_.Read("/var/tmp/kestruned.run"), "run");
  EXPECT_GE(CountReaching("<Warning>: Connection refused: uid 65534 has 4 connections open", 1u), 1u);
  EXPECT_LE(Count("Connection refused: uid 65534"), 3u) << tool_->stderr_text();
}

TEST(HelperToolCheckInTest, WithoutPassedSocketCheckinFails) {
  ScopedTestRoot root("kshcheck");
  std::string cmd = "env -u LISTEN_PID -u LISTEN_FDS " + ToolPath() + " 2>" + root.path() + "/err";
  int status = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string err = root.Read("/err").value_or("");
  EXPECT_NE(err.find("HelperTools["), std::string::npos);
  EXPECT_NE(err.find("<Error>: Checkin failed: Bad file descriptor"), std::string::npos) << err;
  EXPECT_NE(err.find("<Info>: Shutting down"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
