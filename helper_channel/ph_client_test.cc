/*
 * Checks the client side's paths, job text, diagnosis, exchange, installation and tracing without
 * the real tools. The fixture passes a fake authorization service and a fake bundle service into
 * the calls, while files and sockets are real ones under a private root prefix. A thread in the
 * test plays the helper tool on a listening socket, and a forked shell script plays the install
 * tool, its standard output being the stream the client reads. The client does not wait for a
 * script that reports no process id, so the tests reap such scripts through script_pid_.
 */
#include "helper_channel/ph_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "helper_channel/ph_test_support.h"
#include "helper_channel/ph_transport.h"
#include "helper_tool/ks_commands.h"
#include "install_tool/test_job_text.h"
#include "platform/auth/authorization_fake.h"
#include "platform/base/darwin_errno.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/plist/bundle_fake.h"

namespace kestrune {
namespace {

constexpr char kLabel[] = "com.corvitan.Kestrune";

// A listening UNIX socket at `path`, or -1.
int Listen(const std::string& path) {
  MakeParentDirs(path);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and one byte is held back, so the path stays null-terminated even when strncpy
  // cuts it.
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // bind fails when the path already exists, so a caller that reuses a path has to unlink it
  // first.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A socket file that nobody listens on any more: connecting is refused.
void StaleSocket(const std::string& path) {
  int s = Listen(path);
  ASSERT_GE(s, 0);
  // Closing the descriptor does not remove the file that bind made, which is what leaves a path
  // that refuses connections.
  close(s);
}

long NowMs() {
  timespec ts;
  // The monotonic clock keeps the measured intervals right when the system time is changed during
  // a test.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

// Builds the same dictionary for the same command each time, so a test can compare what the server
// received with a second call's result.
PlistRef Request(const std::string& command) {
  PlistRef r = Plist::NewDictionary();
  r->Set(kPHCommandKey, Plist::NewString(command));
  r->Set(kKSConfigFileContentsKey, Plist::NewString("#\n"));
  return r;
}

// Holds the fakes and the one authorization the tests share. services_.plist stays null, so
// property lists go through the process's real service.
class PHClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The right is granted by default, so a request gets as far as the connection unless a test
    // sets another status.
    fake_.SetRightStatus(kKSRightName, 0);
    ASSERT_EQ(fake_.AuthorizationCreate(nullptr, nullptr, 0, &auth_), 0);
    services_.authorization = &fake_;
    services_.bundles = &bundles_;
  }
  void TearDown() override { fake_.AuthorizationFree(auth_, 0); }

  // The files left in the root's /tmp.
  std::vector<std::string> TmpFiles() const {
    std::vector<std::string> names;
    DIR* d = opendir((root_.path() + "/tmp").c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    return names;
  }

  // Makes ExecuteWithPrivileges run `script` with /bin/sh as the tool, its
  // standard output the stream, as a child of this process (as the real
  // service's tool is). Records what the tool was given.
  void RunScript(const std::string& script, std::function<void()> during = nullptr) {
    // script and during are copied because the handler runs after RunScript has returned. What
    // during captured by reference must still be alive when the client starts the tool.
    fake_.set_execute_handler([script, during, this](const std::string&, const std::vector<std::string>& args,
                                                     FILE** pipe) -> OSStatus {
      handler_args_ = args;
      // Runs after the arguments are recorded and before the script exists, so during can inspect
      // handler_args_ and the files they name while the client's call is still in progress.
      if (during) during();
      int p[2];
      if (::pipe(p) != 0) return errAuthorizationToolExecuteFailure;
      pid_t pid = fork();
      if (pid == 0) {
        // The script's output replaces standard output; both original pipe ends are then closed,
        // so the script holds the write end through descriptor 1 alone.
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        // _exit, not exit: the forked copy must not flush the test program's buffers or run its
        // exit handlers. It is reached only when execl fails.
        _exit(127);
      }
      // The parent must drop its write end, or the client would never see the end of the output
      // and a script without a verdict would hang the call.
      close(p[1]);
      // execl keeps the process id, so this is also the number that $$ gives inside the script.
      script_pid_ = pid;
      *pipe = fdopen(p[0], "r");
      return 0;
    });
  }

  ScopedTestRoot root_{"phclient"};
  FakeAuthorization fake_;
  FakeBundleService bundles_;
  PHClientServices services_;
  AuthorizationRef auth_ = nullptr;
  std::vector<std::string> handler_args_;
  pid_t script_pid_ = -1;
};

TEST(PHClientPathsTest, PathsAndTheExactJobFile) {
  EXPECT_EQ(PHSocketPathForLabel(kLabel), "/var/run/com.corvitan.Kestrune.socket");
  EXPECT_EQ(PHToolPathForLabel(kLabel), "/Library/PrivilegedHelperTools/com.corvitan.Kestrune");
  EXPECT_EQ(PHJobPathForLabel(kLabel), "/Library/LaunchDaemons/com.corvitan.Kestrune.plist");
  // The install tool's own copy of the layout it accepts.
  EXPECT_EQ(PHJobFileText(kLabel), TestJobText(kLabel));
  // It is a property list whose values are the label's places.
  PlistRef job = DefaultPropertyListService()->CFPropertyListCreateWithData(PHJobFileText(kLabel));
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->Get("Label")->string_value(), kLabel);
  PlistRef master = job->Get("Sockets")->Get("MasterSocket");
  int32_t mode = 0;
  ASSERT_TRUE(master->Get("SockPathMode")->GetSInt32(&mode));
  // The octal 0666 is the decimal 438 written in the job file.
  EXPECT_EQ(mode, 0666);
  // A label cannot add elements of its own.
  PlistRef odd = DefaultPropertyListService()->CFPropertyListCreateWithData(PHJobFileText("a</string><true/>&"));
  ASSERT_NE(odd, nullptr);
  // The markup comes back as plain text of the label: unescaped, its closing tag would have ended
  // the string element early.
  EXPECT_EQ(odd->Get("Label")->string_value(), "a</string><true/>&");
}

// Generates the policy from the first entry of the command table and compares it byte for byte
// with the packaged file, so a change to the right's name, rule or description key must be made in
// both.
TEST(PHClientPolicyTest, GeneratedPolicyIsThePackagedOne) {
  std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/packaging/polkit/com.corvitan.kestrune.policy");
  ASSERT_TRUE(in);
  std::stringstream packaged;
  packaged << in.rdbuf();
  EXPECT_EQ(PolkitPolicyText(kKSCommandSet[0].rightName, kKSCommandSet[0].rightDefaultRule,
                             kKSCommandSet[0].rightDescriptionKey),
            packaged.str());
}

TEST_F(PHClientTest, DiagnosisFromPreparedFilesAndSockets) {
  const std::string tool = PHToolPathForLabel(kLabel), job = PHJobPathForLabel(kLabel);
  const std::string socket = RootPath(PHSocketPathForLabel(kLabel));
  EXPECT_EQ(PHDiagnoseFailure(auth_, kLabel), kPHDiagnosisNotInstalled);
  root_.Write(tool, "tool");
  EXPECT_EQ(PHDiagnoseFailure(auth_, kLabel), kPHDiagnosisPartiallyInstalled);
  // root_.Write takes the path without the prefix, but unlink is a plain system call and needs the
  // prefixed one.
  unlink(RootPath(tool).c_str());
  root_.Write(job, "job");
  EXPECT_EQ(PHDiagnoseFailure(auth_, kLabel), kPHDiagnosisPartiallyInstalled);
  root_.Write(tool, "tool");
  EXPECT_EQ(PHDiagnoseFailure(auth_, kLabel), kPHDiagnosisUnknown) << "no socket file: another failure";
  StaleSocket(socket);
  EXPECT_EQ(PHDiagnoseFailure(auth_, kLabel), kPHDiagnosisDisabled) << "the socket refuses";
  // The stale file has to go before Listen can bind the same path again.
  unlink(socket.c_str());
  int s = Listen(socket);
  ASSERT_GE(s, 0);
  EXPECT_EQ(PHDiagnoseFailure(auth_, kLabel), kPHDiagnosisUnknown) << "the connection succeeds";
  close(s);
  // A label whose socket path would not fit: no connection is tried.
  std::string long_label(120, 'a');
  // Both files are put in place so that the diagnosis gets past the installation check. The path
  // has 9 + 120 + 7 = 136 characters even before the prefix, above the limit of 103.
  root_.Write(PHToolPathForLabel(long_label), "tool");
  root_.Write(PHJobPathForLabel(long_label), "job");
  EXPECT_EQ(PHDiagnoseFailure(auth_, long_label), kPHDiagnosisUnknown);
  // The byte 0xff occurs in no UTF-8 text, so this label has no file-system form.
  EXPECT_EQ(PHDiagnoseFailure(auth_, std::string("bad\xff", 4)), kPHDiagnosisUnknown);
}

TEST_F(PHClientTest, RequestsThatEndBeforeAnyConnection) {
  PlistRef response;
  // 100002 is also the status for a missing socket file, so the number alone does not show where
  // the request ended; the empty list of rights calls below does.
  EXPECT_EQ(PHExecuteRequestInHelperTool(auth_, kKSCommandSet, kLabel, Request("NoSuchCommand"), &response,
                                         services_),
            100002);
  // A command name of 1025 characters gets a different status from one that is merely unknown, and
  // it too ends before any right is asked for.
  EXPECT_EQ(PHExecuteRequestInHelperTool(auth_, kKSCommandSet, kLabel, Request(std::string(1025, 'W')),
                                         &response, services_),
            paramErr);
  EXPECT_TRUE(fake_.copy_rights_calls().empty()) << "no right asked for an unknown command";
  // A plain denial passes through unchanged, while both forms of a cancelled authorization come
  // out as userCanceledErr.
  struct {
    OSStatus authority;
    OSStatus want;
  } refusals[] = {{errAuthorizationDenied, errAuthorizationDenied},
                  {errAuthorizationCanceled, userCanceledErr},
                  {PHStatusFromErrno(darwin::kECANCELED), userCanceledErr}};
  for (auto r : refusals) {
    fake_.SetRightStatus(kKSRightName, r.authority);
    EXPECT_EQ(PHExecuteRequestInHelperTool(auth_, kKSCommandSet, kLabel, Request(kKSWriteConfigFileCommand),
                                           &response, services_),
              r.want);
    EXPECT_EQ(response, nullptr);
  }
  auto calls = fake_.copy_rights_calls();
  // One call for each refusal: the two unknown commands before the loop added none, and no refused
  // request asked twice.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].rights, std::vector<std::string>{kKSRightName});
  // 19 = 1 + 2 + 16, one bit for each of the three flags.
  EXPECT_EQ(calls[0].flags, 19u) << "interaction, extend rights, pre-authorize";
  EXPECT_FALSE(calls[0].had_environment);
  // Granted again, so that the labels below are judged by their paths and not by the authority.
  fake_.SetRightStatus(kKSRightName, 0);
  // The second label makes 9 + 90 + 7 = 106 characters before any prefix, over 103. The third ends
  // in 0xc3, which opens a two-byte UTF-8 sequence that never gets its second byte.
  struct {
    std::string label;
    OSStatus want;
  } labels[] = {{kLabel, 100002},                   // no socket file
                {std::string(90, 'x'), paramErr},   // prefixed path above 103 characters
                {std::string("a\xc3", 2), coreFoundationUnknownErr}};
  for (const auto& l : labels) {
    EXPECT_EQ(PHExecuteRequestInHelperTool(auth_, kKSCommandSet, l.label, Request(kKSWriteConfigFileCommand),
                                           &response, services_),
              l.want)
        << l.label.size();
    EXPECT_EQ(response, nullptr);
  }
  StaleSocket(RootPath(PHSocketPathForLabel(kLabel)));
  EXPECT_EQ(PHExecuteRequestInHelperTool(auth_, kKSCommandSet, kLabel, Request(kKSWriteConfigFileCommand),
                                         &response, services_),
            100061);
}

// Runs four exchanges over one listener, each on a fresh connection. The server thread reads the
// external form and then the request before it answers, so all four cases check what the client
// sent, whatever came back.
TEST_F(PHClientTest, OneExchangeAndWhatABadServerGives) {
  std::string path = RootPath(PHSocketPathForLabel(kLabel));
  int listener = Listen(path);
  ASSERT_GE(listener, 0);
  enum class Answer { kGood, kClose, kRootArray, kBinary };
  struct Case {
    Answer answer;
    // The status of the exchange itself: 0 for kGood although that response carries the error -20,
    // 100032 (EPIPE) for a close without an answer, 100022 (EINVAL) for a root that is no
    // dictionary.
    OSStatus want;
  } cases[] = {{Answer::kGood, 0},
               {Answer::kClose, 100032},
               {Answer::kRootArray, 100022},
               {Answer::kBinary, coreFoundationUnknownErr}};
  for (const Case& c : cases) {
    AuthorizationExternalForm got_form{};
    PlistRef got_request;
    std::thread server([&] {
      int conn = accept(listener, nullptr, nullptr);
      ASSERT_GE(conn, 0);
      ASSERT_EQ(PHRead(conn, got_form.bytes, sizeof(got_form.bytes)), 0);
      ASSERT_EQ(PHReadDictionary(conn, &got_request), 0);
      // kClose matches none of the branches: the server reads the whole request, writes nothing
      // and closes.
      if (c.answer == Answer::kGood) {
        PlistRef resp = Plist::NewDictionary();
        resp->Set(kPHResponseErrorKey, Plist::NewInteger(-20));
        ASSERT_EQ(PHWriteDictionary(resp, conn), 0);
      } else if (c.answer == Answer::kRootArray) {
        std::string body = "<plist version=\"1.0\"><array/></plist>";
        // A dictionary travels behind a four-byte length in network byte order. The length is
        // written by hand here because PHWriteDictionary cannot be used for a body that is not a
        // dictionary.
        uint32_t n = htonl(static_cast<uint32_t>(body.size()));
        ASSERT_EQ(PHWrite(conn, &n, 4), 0);
        ASSERT_EQ(PHWrite(conn, body.data(), body.size()), 0);
      } else if (c.answer == Answer::kBinary) {
        std::string body = "bplist00junk";
        uint32_t n = htonl(static_cast<uint32_t>(body.size()));
        ASSERT_EQ(PHWrite(conn, &n, 4), 0);
        ASSERT_EQ(PHWrite(conn, body.data(), body.size()), 0);
      }
      close(conn);
    });
    PlistRef response;
    OSStatus s = PHExecuteRequestInHelperTool(auth_, kKSCommandSet, kLabel, Request(kKSWriteConfigFileCommand),
                                              &response, services_);
    // The thread writes got_form and got_request, so they may be read only after the join; it also
    // captures this iteration's locals by reference and must not outlive them.
    server.join();
    EXPECT_EQ(s, c.want);
    EXPECT_EQ(response != nullptr, c.want == 0);
    AuthorizationExternalForm own;
    ASSERT_EQ(fake_.AuthorizationMakeExternalForm(auth_, &own), 0);
    EXPECT_EQ(memcmp(got_form.bytes, own.bytes, sizeof(own.bytes)), 0);
    ASSERT_NE(got_request, nullptr);
    EXPECT_TRUE(got_request->Equals(*Request(kKSWriteConfigFileCommand)));
    if (response != nullptr) {
      // The command's failure shows up here and not in s, which was 0 for the same exchange.
      EXPECT_EQ(PHGetErrorFromResponse(response), -20);
    }
  }
  close(listener);
}

// A helper tool that takes no connection, or takes it and never reads or
// answers, holds a request no longer than the client's overall timeout.
TEST_F(PHClientTest, ARequestGivesUpAfterTheOverallTimeout) {
  // In milliseconds; 300 is what the log line below reports as 0.3 seconds.
  setenv(kPHTestClientTimeoutEnv, "300", 1);
  std::string path = RootPath(PHSocketPathForLabel(kLabel));
  // Each case blocks a different step. The 900 KiB text is meant to exceed what the socket buffers
  // take unread, so the client stalls while writing; with 10 bytes the write completes and the
  // client stalls waiting for the response.
  struct Case {
    const char* name;
    bool queue_full;     // the listener's queue is full: the connect waits
    size_t config_size;  // the request's "ConfigFileContents"
  } cases[] = {
      {"the connect waits for room", true, 10},
      {"the response never comes", false, 10},
      {"the request is never read", false, 900 * 1024},
  };
  for (const Case& c : cases) {
    CapturingLogSink log;
    // The previous case left its socket file behind, and bind would fail on it.
    unlink(path.c_str());
    MakeParentDirs(path);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // A queue of none: one connection waits in it, the next waits for room.
    ASSERT_EQ(listen(listener, 0), 0);
    int filler = -1;
    if (c.queue_full) {
      filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The connect succeeds without an accept, because the connection just waits in the queue. It
      // takes the only place, so the client's own connect has to wait; in the other cases that
      // place is free for the client.
      ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    PlistRef request = Request(kKSWriteConfigFileCommand);
    request->Set(kKSConfigFileContentsKey, Plist::NewString(std::string(c.config_size, 'k')));
    PlistRef response;
    auto start = std::chrono::steady_clock::now();
    OSStatus status = PHExecuteRequestInHelperTool(auth_, kKSCommandSet, kLabel, request, &response, services_);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 100060) << c.name;
    EXPECT_EQ(response, nullptr) << c.name;
    // Ten times the shortened limit leaves room for a slow machine, yet is far below the normal 70
    // seconds, so it also shows that the environment variable took effect.
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
    // Counting exactly one line also catches a timeout that is logged at more than one step.
    EXPECT_EQ(log.Count("The helper tool did not answer within 0.3 seconds (" + path +
                        "); the request was given up"),
              1u)
        << c.name;
    if (filler >= 0) close(filler);
    close(listener);
  }
  unsetenv(kPHTestClientTimeoutEnv);
}

TEST(PHGetErrorFromResponseTest, Entries) {
  // A null value stands for a response without the entry. 1 << 40 is a number but does not fit 32
  // bits, so it is rejected rather than cut down to its low bits, which would read as 0, success.
  struct {
    PlistRef value;
    OSStatus want;
  } cases[] = {{nullptr, coreFoundationUnknownErr},
               {Plist::NewString("0"), coreFoundationUnknownErr},
               {Plist::NewInteger(int64_t{1} << 40), coreFoundationUnknownErr},
               {Plist::NewInteger(0), 0},
               {Plist::NewInteger(-20), -20},
               {Plist::NewInteger(100002), 100002},
               {Plist::NewInteger(100089), userCanceledErr},
               {Plist::NewInteger(-60006), userCanceledErr}};
  for (const auto& c : cases) {
    PlistRef r = Plist::NewDictionary();
    if (c.value) r->Set(kPHResponseErrorKey, c.value);
    EXPECT_EQ(PHGetErrorFromResponse(r), c.want);
  }
}

TEST_F(PHClientTest, InstallToolReplies) {
  // A verdict must be a whole line: 'oK ' with a trailing space is noise, and oK without a line
  // end is no verdict. Failure 13 becomes 100000 + 13, 200 stays 200, and 89 becomes 100089, which
  // reads as -128.
  struct Case {
    const char* name;
    std::string script;
    OSStatus want;
  } cases[] = {
      {"process id, then success", "echo \"cricket<$$>bat\"; echo oK", 0},
      {"success alone", "echo oK", 0},
      {"noise around the verdict", "echo hello; echo \"cricket<$$>bat\"; echo 'oK '; echo oK; echo later", 0},
      {"failure 13", "echo \"cricket<$$>bat\"; echo 'FailUrE 13'", 100013},
      {"failure above the wrap range", "echo 'FailUrE 200'", 200},
      {"failure 0 breaks the contract", "echo 'FailUrE 0'", 100022},
      {"cancelled", "echo 'FailUrE 89'", userCanceledErr},
      {"silence", "exit 0", kPHInstallToolNoVerdict},
      {"no line end before the end", "printf oK", kPHInstallToolNoVerdict},
  };
  for (const Case& c : cases) {
    RunScript(c.script);
    EXPECT_EQ(RunInstallToolAsRootWithArgs(auth_, "/bundle/KSInstallTool", "enable", {kLabel}, services_), c.want)
        << c.name;
    // The client has already reaped the scripts that start with their id. The noise script also
    // reports its id, only later, so for it this waitpid finds no child and returns at once.
    if (!c.script.starts_with("echo \"cricket")) waitpid(script_pid_, nullptr, 0);
  }
  auto calls = fake_.execute_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].tool, "/bundle/KSInstallTool");
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"enable", kLabel}));
}

TEST_F(PHClientTest, WaitsForTheFirstProcessIdOnly) {
  // The script's own id comes first; it ends 300 ms after its verdict, and
  // the call returns only after that (it reaped it: no zombie remains).
  RunScript("echo \"cricket<$$>bat\"; echo oK; sleep 0.3");
  long start = NowMs();
  EXPECT_EQ(RunInstallToolAsRootWithArgs(auth_, "/t", "enable", {kLabel}, services_), 0);
  // The script sleeps 300 ms after its verdict; 250 leaves some slack for timing while still
  // failing a call that returned at the verdict.
  EXPECT_GE(NowMs() - start, 250);
  EXPECT_EQ(waitpid(script_pid_, nullptr, WNOHANG), -1) << "already reaped";

  // A second process-id line, and ids that are no process, are not waited
  // for: this child of ours stays unreaped.
  pid_t other = fork();
  // This child never ends by itself, so a client that waited for it would hang instead of passing
  // unnoticed.
  if (other == 0) {
    pause();
    _exit(0);
  }
  // Passed to waitpid, 0 and -1 would mean any child of the group or any child at all, so taking
  // them as ids could reap or block on the wrong process.
  for (std::string first : {std::string("$$"), std::string("0"), std::string("-1")}) {
    RunScript("echo \"cricket<" + first + ">bat\"; echo \"cricket<" + std::to_string(other) +
              ">bat\"; echo oK");
    EXPECT_EQ(RunInstallToolAsRootWithArgs(auth_, "/t", "enable", {kLabel}, services_), 0) << first;
    // 0 means that the child exists and is still running; -1 would mean that it had been reaped.
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << first << ": the other child was waited for";
    // With 0 or -1 as the first id the client waits for nothing, so the script is still this
    // test's to reap.
    if (first != "$$") waitpid(script_pid_, nullptr, 0);
  }

  // Success without a process id: nothing is waited for, although the tool
  // goes on running.
  RunScript("echo oK; exec sleep 30");
  start = NowMs();
  EXPECT_EQ(RunInstallToolAsRootWithArgs(auth_, "/t", "enable", {kLabel}, services_), 0);
  // The limit lies below the 30 seconds of the sleep, so a call that waited for the tool, or for
  // the end of its output, would fail here.
  EXPECT_LT(NowMs() - start, 20000);
  // exec put sleep in the shell's place under the same process id, so the signal reaches the
  // sleeping process itself.
  kill(script_pid_, SIGKILL);
  waitpid(script_pid_, nullptr, 0);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

TEST_F(PHClientTest, AToolThatCannotBeStarted) {
  for (OSStatus s : {errAuthorizationToolExecuteFailure, errAuthorizationDenied}) {
    // The handler leaves the stream unset, as there is no tool to read from; the status has to be
    // returned without touching it.
    fake_.set_execute_handler([s](const std::string&, const std::vector<std::string>&, FILE**) { return s; });
    EXPECT_EQ(RunInstallToolAsRootWithArgs(auth_, "/t", "enable", {kLabel}, services_), s);
  }
  fake_.set_execute_handler(
      [](const std::string&, const std::vector<std::string>&, FILE**) { return errAuthorizationCanceled; });
  EXPECT_EQ(RunInstallToolAsRootWithArgs(auth_, "/t", "enable", {kLabel}, services_), userCanceledErr);
}

TEST_F(PHClientTest, FixFindsTheToolsInTheOpenedBundle) {
  // Not opened: nothing runs.
  bundles_.AddBundle("/b", kLabel, {{"KSInstallTool", "/b/Contents/MacOS/KSInstallTool"}});
  RunScript("echo oK");
  EXPECT_EQ(PHFixFailure(auth_, kLabel, "KSInstallTool", "KSHelperTool", kPHDiagnosisNotInstalled, services_),
            coreFoundationUnknownErr);
  // Adding a bundle only registers it with the fake; the look-up by label finds it once it has
  // been opened.
  ASSERT_NE(bundles_.CFBundleCreate("/b"), nullptr);
  EXPECT_EQ(PHFixFailure(auth_, kLabel, "KSInstallTool", "KSHelperTool", kPHDiagnosisNotInstalled, services_),
            coreFoundationUnknownErr)
      << "no helper tool in the bundle";
  // The install tool was found in /b, yet it was not started: both look-ups have to succeed before
  // anything runs.
  EXPECT_TRUE(fake_.execute_calls().empty());

  // /b stays open under the same label, so the tool path expected below also shows that /c is the
  // bundle used.
  bundles_.AddBundle("/c", kLabel,
                     {{"KSInstallTool", "/c/Contents/MacOS/KSInstallTool"},
                      {"KSHelperTool", "/c/Contents/MacOS/KSHelperTool"}});
  ASSERT_NE(bundles_.CFBundleCreate("/c"), nullptr);
  EXPECT_EQ(PHFixFailure(auth_, kLabel, "KSInstallTool", "KSHelperTool", kPHDiagnosisDisabled, services_), 0);
  // The script reports no process id, so the client left it unreaped.
  waitpid(script_pid_, nullptr, 0);
  ASSERT_EQ(fake_.execute_calls().size(), 1u);
  EXPECT_EQ(fake_.execute_calls()[0].tool, "/c/Contents/MacOS/KSInstallTool");
  EXPECT_EQ(fake_.execute_calls()[0].arguments, (std::vector<std::string>{"enable", kLabel}));
}

TEST_F(PHClientTest, InstallHandsOverTheJobFileAndDeletesIt) {
  bundles_.AddBundle("/c", kLabel,
                     {{"KSInstallTool", "/c/MacOS/KSInstallTool"}, {"KSHelperTool", "/c/MacOS/KSHelperTool"}});
  ASSERT_NE(bundles_.CFBundleCreate("/c"), nullptr);
  std::set<std::string> names;
  // Every diagnosis but kPHDiagnosisDisabled leads to an installation, even 42, which is no
  // diagnosis code.
  for (int diagnosis : {0, 2, 3, 42}) {
    struct {
      const char* script;
      OSStatus want;
    } verdicts[] = {{"echo oK", 0}, {"echo 'FailUrE 13'", 100013}, {"exit 3", kPHInstallToolNoVerdict}};
    for (auto [script, want] : verdicts) {
      std::string handed_over;
      // The job file is gone by the time the call returns, so its text has to be read while the
      // tool is being started.
      RunScript(script, [&] {
        std::ifstream in(handler_args_.at(3));
        std::stringstream ss;
        ss << in.rdbuf();
        handed_over = ss.str();
      });
      OSStatus s = PHFixFailure(auth_, kLabel, "KSInstallTool", "KSHelperTool", diagnosis, services_);
      waitpid(script_pid_, nullptr, 0);
      EXPECT_EQ(s, want) << script;
      ASSERT_EQ(handler_args_.size(), 4u);
      EXPECT_EQ(handler_args_[0], "install");
      EXPECT_EQ(handler_args_[1], kLabel);
      EXPECT_EQ(handler_args_[2], "/c/MacOS/KSHelperTool");
      const std::string& tmp = handler_args_[3];
      std::string dir = root_.path() + "/tmp/PHTemp-";
      // The name ends in 8 generated characters and the 6 of ".plist".
      ASSERT_EQ(tmp.size(), dir.size() + 8 + 6) << tmp;
      EXPECT_EQ(tmp.substr(0, dir.size()), dir);
      EXPECT_EQ(tmp.substr(tmp.size() - 6), ".plist");
      EXPECT_NE(tmp.substr(dir.size(), 8), "XXXXXXXX");
      names.insert(tmp);
      EXPECT_EQ(handed_over, PHJobFileText(kLabel));
      EXPECT_TRUE(TmpFiles().empty()) << script << ": the temporary job file is gone";
    }
  }
  // 4 diagnoses times 3 verdicts give 12 runs; a repeated name would make the set smaller.
  EXPECT_EQ(names.size(), 12u) << "a new name each time";
  // A tool that cannot be started leaves no file either.
  fake_.set_execute_handler([](const std::string&, const std::vector<std::string>&, FILE**) {
    return errAuthorizationToolExecuteFailure;
  });
  EXPECT_EQ(PHFixFailure(auth_, kLabel, "KSInstallTool", "KSHelperTool", kPHDiagnosisNotInstalled, services_),
            errAuthorizationToolExecuteFailure);
  EXPECT_TRUE(TmpFiles().empty());
}

TEST_F(PHClientTest, DefaultRulesCreateOnlyMissingRights) {
  bundles_.AddBundle("/c", kLabel);
  ASSERT_NE(bundles_.CFBundleCreate("/c"), nullptr);
  PHSetDefaultRules(auth_, kKSCommandSet, kLabel, "Localizable", services_);
  AuthorizationRightDefinition def;
  ASSERT_EQ(fake_.AuthorizationRightGet(kKSRightName, &def), 0);
  EXPECT_EQ(def.rule, "default");
  // A right that exists is left as it is.
  ASSERT_EQ(fake_.AuthorizationRightSet(auth_, kKSRightName, {"allow"}, nullptr, nullptr, nullptr), 0);
  // The right now exists with the rule "allow", so a second run must not put the table's "default"
  // back over it.
  PHSetDefaultRules(auth_, kKSCommandSet, kLabel, "Localizable", services_);
  ASSERT_EQ(fake_.AuthorizationRightGet(kKSRightName, &def), 0);
  EXPECT_EQ(def.rule, "allow");
}

// The tracing switch is read once per process, so it is tried in a death
// test's fresh process (the threadsafe style re-runs the program for it).
void TracedRun() {
  // Must come before the first run in this process, which is when the switch is read.
  setenv(kPHLogInteractionsEnv, "1", 1);
  FakeAuthorization fake;
  AuthorizationRef auth = nullptr;
  fake.AuthorizationCreate(nullptr, nullptr, 0, &auth);
  fake.set_execute_handler([](const std::string&, const std::vector<std::string>&, FILE** pipe) -> OSStatus {
    *pipe = popen("echo noise; echo 'cricket<1234567>bat'; echo oK", "r");
    return 0;
  });
  PHClientServices services;
  services.authorization = &fake;
  OSStatus s = RunInstallToolAsRootWithArgs(auth, "/t", "enable", {kLabel}, services);
  // Once read, the switch stays as it was.
  unsetenv(kPHLogInteractionsEnv);
  // An empty argument list still traces two entries, the tool and the command. The lines appear
  // although the variable is gone.
  RunInstallToolAsRootWithArgs(auth, "/u", "enable", {}, services);
  // EXPECT_EXIT sees only the exit code and standard error, so the first call's status has to
  // travel in the code.
  exit(s == 0 ? 0 : 1);
}

TEST(PHClientTracingTest, TracesArgumentsLinesAndTheProcessId) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern may match any part of the output, so what the second run traces after its
  // arguments is left open. childPID follows >oK because it is written once the verdict has been
  // read.
  EXPECT_EXIT(TracedRun(), ::testing::ExitedWithCode(0),
              "args\\[0\\] = /t\nargs\\[1\\] = enable\nargs\\[2\\] = com.corvitan.Kestrune\n"
              ">noise\n>cricket<1234567>bat\n>oK\nchildPID=1234567\n"
              "args\\[0\\] = /u\nargs\\[1\\] = enable\n");
}

// Unprivileged, the service goes through pkexec, which refuses here (no
// polkit, or no agent to ask): the tool never runs and nothing is read.
int ExecuteAsNobody(void*) {
  Authorization* auth = DefaultAuthorization();
  AuthorizationRef ref = nullptr;
  if (auth->AuthorizationCreate(nullptr, nullptr, 0, &ref) != 0) return 1;
  char a0[] = "-c", a1[] = "echo ran";
  char* args[] = {a0, a1, nullptr};
  FILE* pipe = nullptr;
  // Status 0 does not yet show that the shell ran: the stream may end without a line. Only the
  // text "ran" arriving proves it, and that is reported as 2.
  OSStatus s = auth->AuthorizationExecuteWithPrivileges(ref, "/bin/sh", 0, args, &pipe);
  if (pipe != nullptr) {
    char line[64];
    bool ran = fgets(line, sizeof(line), pipe) != nullptr;
    fclose(pipe);
    if (ran) return 2;
  }
  auth->AuthorizationFree(ref, 0);
  return s;
}

TEST(PHClientPrivilegeTest, UnprivilegedExecutionDoesNotRunWithoutPolkit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  int r = RunAsNobody(ExecuteAsNobody, nullptr);
  // 0 is accepted as well: something was started, but its output ended without a line, so the
  // shell command did not run.
  EXPECT_TRUE(r == errAuthorizationDenied || r == errAuthorizationCanceled ||
              r == errAuthorizationToolExecuteFailure || r == 0)
      << r;
  EXPECT_NE(r, 2) << "the tool ran unprivileged";
}

}  // namespace
}  // namespace kestrune
