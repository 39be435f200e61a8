#include "helper_channel/ph_server.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "helper_channel/ph_test_support.h"
#include "platform/auth/authorization_fake.h"
#include "platform/auth/peer_identity.h"
#include "platform/auth/rights_authority_fake.h"
#include "platform/base/asl_fake.h"
#include "platform/base/darwin_errno.h"
#include "platform/plist/property_list_fake.h"
#include "platform/service/launch_fake.h"

namespace kestrune {
namespace {

// Procedures that record what they were given.
struct Seen {
  int calls = 0;
  const void* data = nullptr;
  std::string command;
};
Seen g_seen;
int g_fd_to_send = -1;

OSStatus Plain(AuthorizationRef, const void* data, const PlistRef& request, const PlistRef&, aslclient, aslmsg) {
  ++g_seen.calls;
  g_seen.data = data;
  g_seen.command = request->Get(kPHCommandKey)->string_value();
  return 7;
}

OSStatus OwnError(AuthorizationRef, const void*, const PlistRef&, const PlistRef& response, aslclient, aslmsg) {
  ++g_seen.calls;
  response->Set(kPHResponseErrorKey, Plist::NewInteger(-42));
  return 0;
}

OSStatus SendsDescriptor(AuthorizationRef, const void*, const PlistRef&, const PlistRef& response, aslclient,
                         aslmsg) {
  ++g_seen.calls;
  PlistRef list = Plist::NewArray();
  list->Append(Plist::NewInteger(g_fd_to_send));
  response->Set(kPHResponseDescriptorsKey, list);
  return 0;
}

const int kData = 5;
const PHCommandEntry kCommands[] = {
    {"Plain", "right.plain", "default", nullptr, &kData},
    {"Free", nullptr, nullptr, nullptr, nullptr},
    {"OwnError", "right.plain", "default", nullptr, nullptr},
    {"Descriptor", nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const PHCommandHandler kProcs[] = {Plain, Plain, OwnError, SendsDescriptor, nullptr};

class HandleConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen{};
    services_.authorization = &auth_;
    services_.rights = &rights_;
    services_.plist = &plist_;
    rights_.AnswerAtOnce(getuid(), 0);
  }

  // Runs one connection: the client side writes the form and `request`
  // (unless null) and reads the response. Returns the server's failure code.
  int Serve(const PlistRef& request, PlistRef* response, int* client_err = nullptr) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int cerr = 0;
    std::thread client([&] {
      AuthorizationExternalForm form = EncodeExternalForm(SelfSubject());
      cerr = PHWrite(sv[1], form.bytes, sizeof(form.bytes));
      if (cerr == 0 && request != nullptr) cerr = PHWriteDictionary(request, sv[1]);
      if (cerr == 0) cerr = PHReadDictionaryTranslatingDescriptors(sv[1], response);
    });
    int failure = PHHandleConnection(sv[0], kCommands, kProcs, services_, &log_, &msg_);
    close(sv[0]);
    client.join();
    close(sv[1]);
    if (client_err != nullptr) *client_err = cerr;
    EXPECT_EQ(auth_.live_refs(), 0);  // the authorization is always freed
    return failure;
  }

  FakeAuthorization auth_;
  FakeRightsAuthority rights_;
  FakePropertyListService plist_;
  FakeASLClient log_;
  ASLMessage msg_;
  PHServerServices services_;
};

TEST_F(HandleConnectionTest, RunsTheProcedureWithItsRightAndData) {
  PlistRef response;
  EXPECT_EQ(Serve(PHTestCommand("Plain"), &response), 0);
  EXPECT_EQ(PHTestResponseError(response), 7);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.data, &kData);
  auto calls = rights_.questions();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].right, "right.plain");
  EXPECT_EQ(calls[0].flags, 3u);
  EXPECT_EQ(calls[0].subject.pid, getpid());
  EXPECT_EQ(log_.Count("Command callback failed: 7", ASL_LEVEL_DEBUG), 1u);
}

TEST_F(HandleConnectionTest, NoRightNoQuestion) {
  PlistRef response;
  EXPECT_EQ(Serve(PHTestCommand("Free"), &response), 0);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_TRUE(rights_.questions().empty());
}

TEST_F(HandleConnectionTest, RefusedOrCancelledRightSkipsTheProcedure) {
  for (OSStatus s : {errAuthorizationDenied, errAuthorizationCanceled}) {
    rights_.AnswerAtOnce(getuid(), s);
    PlistRef response;
    EXPECT_EQ(Serve(PHTestCommand("Plain"), &response), 0);
    EXPECT_EQ(PHTestResponseError(response), s);
  }
  EXPECT_EQ(g_seen.calls, 0);
  EXPECT_EQ(log_.Count("Command callback succeeded") + log_.Count("Command callback failed: -60005"), 0u);
}

TEST_F(HandleConnectionTest, ProcedureErrorEntryWins) {
  PlistRef response;
  EXPECT_EQ(Serve(PHTestCommand("OwnError"), &response), 0);
  EXPECT_EQ(PHTestResponseError(response), -42);
  EXPECT_EQ(log_.Count("Command callback succeeded", ASL_LEVEL_DEBUG), 1u);
}

TEST_F(HandleConnectionTest, DescriptorsAreSentThenClosed) {
  g_fd_to_send = memfd_create("sent", 0);
  ASSERT_GE(g_fd_to_send, 0);
  ASSERT_EQ(write(g_fd_to_send, "payload", 7), 7);
  PlistRef response;
  EXPECT_EQ(Serve(PHTestCommand("Descriptor"), &response), 0);
  EXPECT_EQ(fcntl(g_fd_to_send, F_GETFD), -1);  // closed by the server
  PlistRef list = response->Get(kPHResponseDescriptorsKey);
  ASSERT_TRUE(list != nullptr && list->array().size() == 1);
  int32_t got;
  ASSERT_TRUE(list->array()[0]->GetSInt32(&got));
  char buf[8] = {};
  EXPECT_EQ(pread(got, buf, 7, 0), 7);
  EXPECT_STREQ(buf, "payload");
  PHCloseDescriptorArray(list);
}

TEST_F(HandleConnectionTest, RefusedExternalFormEndsTheConnection) {
  auth_.set_create_from_external_form_status(errAuthorizationInvalidRef);
  PlistRef response;
  int client_err = 0;
  EXPECT_EQ(Serve(nullptr, &response, &client_err), errAuthorizationInvalidRef);
  EXPECT_EQ(client_err, darwin::kEPIPE);
  EXPECT_EQ(response, nullptr);
  EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(HandleConnectionTest, UnwritableResponseIsTheFailure) {
  plist_.set_fail_create_data(true);
  PlistRef response;
  EXPECT_EQ(Serve(PHTestCommand("Free"), &response), coreFoundationUnknownErr);
  EXPECT_EQ(response, nullptr);
}

// A request that is not all there by the deadline ends the connection,
// however far it got and however steadily it trickles in; one that arrives
// in pieces before the deadline is served.
TEST_F(HandleConnectionTest, RequestMustArriveWholeBeforeTheDeadline) {
  AuthorizationExternalForm form = EncodeExternalForm(SelfSubject());
  std::string full(reinterpret_cast<const char*>(form.bytes), sizeof(form.bytes));
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The frame is small enough for the socket's buffer.
    ASSERT_EQ(PHWriteDictionary(PHTestCommand("Free"), sv[1]), 0);
    close(sv[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof buf)) > 0) full.append(buf, static_cast<size_t>(n));
    close(sv[0]);
    ASSERT_GT(full.size(), 36u);
  }
  struct Case {
    const char* name;
    size_t bytes_sent;  // of the whole request
    int gap_ms;         // between single bytes; 0 sends them at once
    bool served;
  } cases[] = {
      {"nothing", 0, 0, false},
      {"half the form", 16, 0, false},
      {"the form and half the frame", 32 + (full.size() - 32) / 2, 0, false},
      {"one byte every 50 ms", full.size(), 50, false},
      {"all of it in three pieces in time", full.size(), -1, true},
  };
  const auto kDeadline = std::chrono::milliseconds(400);
  for (const Case& c : cases) {
    g_seen = Seen{};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread client([&] {
      if (c.gap_ms > 0) {
        for (size_t i = 0; i < c.bytes_sent; ++i) {
          if (send(sv[1], &full[i], 1, MSG_NOSIGNAL) != 1) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
        }
      } else if (c.gap_ms < 0) {
        size_t third = c.bytes_sent / 3;
        for (size_t at = 0; at < c.bytes_sent; at += third) {
          size_t n = std::min(third, c.bytes_sent - at);
          if (send(sv[1], &full[at], n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      } else if (c.bytes_sent > 0) {
        send(sv[1], full.data(), c.bytes_sent, MSG_NOSIGNAL);
      }
      PlistRef response;
      if (c.served) {
        EXPECT_EQ(PHReadDictionaryTranslatingDescriptors(sv[1], &response), 0) << c.name;
      }
    });
    auto start = std::chrono::steady_clock::now();
    int failure = PHHandleConnection(sv[0], kCommands, kProcs, services_, &log_, &msg_,
                                     start + kDeadline);
    auto took = std::chrono::steady_clock::now() - start;
    // The server's end closes: a trickling client's next send fails.
    close(sv[0]);
    client.join();
    close(sv[1]);
    if (c.served) {
      EXPECT_EQ(failure, 0) << c.name;
      EXPECT_EQ(g_seen.calls, 1) << c.name;
    } else {
      EXPECT_EQ(failure, darwin::kETIMEDOUT) << c.name;
      EXPECT_EQ(g_seen.calls, 0) << c.name;
      EXPECT_GE(took, kDeadline) << c.name;
      EXPECT_LT(took, kDeadline + std::chrono::milliseconds(300)) << c.name;
    }
    EXPECT_EQ(auth_.live_refs(), 0) << c.name;
  }
}

TEST(SetNonBlockingTest, SetsAndClears) {
  int fd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(SetNonBlocking(fd, true), 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(SetNonBlocking(fd, true), 0);
  EXPECT_EQ(SetNonBlocking(fd, false), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
  EXPECT_EQ(SetNonBlocking(fd, true), darwin::kEBADF);
}

// The check-in, with replies of every shape.

launch_data_t Reply(launch_data_t sockets_value, const char* group = kLaunchMasterSocketKey) {
  launch_data_t reply = launch_data_alloc(LAUNCH_DATA_DICTIONARY);
  if (sockets_value != nullptr) {
    launch_data_t sockets = launch_data_alloc(LAUNCH_DATA_DICTIONARY);
    launch_data_dict_insert(sockets, sockets_value, group);
    launch_data_dict_insert(reply, sockets, kLAUNCH_JOBKEY_SOCKETS);
  }
  return reply;
}

launch_data_t FdArray(std::vector<int> fds) {
  launch_data_t a = launch_data_alloc(LAUNCH_DATA_ARRAY);
  for (int fd : fds) launch_data_array_append(a, launch_data_new_fd(fd));
  return a;
}

class CheckInTest : public ::testing::Test {
 protected:
  int Run() {
    PHServerServices s;
    s.launch = &launch_;
    s.log = &log_;
    s.authorization = &auth_;
    return PHHelperToolMain(kCommands, kProcs, s);
  }
  FakeLaunchService launch_;
  FakeASLClient log_;
  FakeAuthorization auth_;
};

TEST_F(CheckInTest, FatalRepliesTable) {
  int file = open("/dev/null", O_RDONLY);
  launch_data_t wrong_sockets = launch_data_alloc(LAUNCH_DATA_DICTIONARY);
  launch_data_dict_insert(wrong_sockets, launch_data_new_string("x"), kLAUNCH_JOBKEY_SOCKETS);
  launch_data_t string_entry = launch_data_alloc(LAUNCH_DATA_ARRAY);
  launch_data_array_append(string_entry, launch_data_new_string("3"));
  struct Case {
    launch_data_t reply;  // null: no reply at all
    const char* fatal;
  } cases[] = {
      {nullptr, "Error checking in: Connection refused"},
      {launch_data_new_errno(ECONNREFUSED), "Checkin failed: Connection refused"},
      {launch_data_new_errno(EBADF), "Checkin failed: Bad file descriptor"},
      {Reply(nullptr), "Could not get socket dictionary from checkin response: No such file or directory"},
      {wrong_sockets, "Could not get socket dictionary from checkin response: Type mismatch"},
      {Reply(FdArray({3}), "Other"), "Could not get file descriptor array: No such file or directory"},
      {Reply(launch_data_new_fd(3)), "Could not get file descriptor array: Type mismatch"},
      {Reply(FdArray({})), "Could not get file descriptor array entry: No such file or directory"},
      {Reply(string_entry), "Could not get file descriptor array entry: Type mismatch"},
      {Reply(FdArray({file})), "Could not add listening socket to kqueue: Operation not permitted"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    if (c.reply == nullptr) {
      launch_.set_no_reply(ECONNREFUSED);
    } else {
      launch_.set_reply(c.reply);
    }
    EXPECT_EQ(Run(), 1) << c.fatal;
    auto lines = log_.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front().text, "Starting up");
    EXPECT_EQ(lines[lines.size() - 2].text, c.fatal);
    EXPECT_EQ(lines[lines.size() - 2].level, ASL_LEVEL_ERR);
    EXPECT_EQ(lines.back().text, "Shutting down");
    EXPECT_EQ(lines.back().level, ASL_LEVEL_INFO);
  }
  EXPECT_EQ(launch_.requests().front(), "CheckIn");
  close(file);
}

TEST_F(CheckInTest, ExtraSocketsAreIgnoredWithWarnings) {
  int a = socket(AF_UNIX, SOCK_STREAM, 0);
  int b = socket(AF_UNIX, SOCK_STREAM, 0);
  sa_family_t family = AF_UNIX;  // autobind to an abstract address
  ASSERT_EQ(bind(a, reinterpret_cast<sockaddr*>(&family), sizeof(family)), 0);
  ASSERT_EQ(listen(a, 1), 0);
  launch_data_t reply = Reply(FdArray({a, b}));
  launch_data_dict_insert(launch_data_dict_lookup(reply, kLAUNCH_JOBKEY_SOCKETS), FdArray({b}), "Second");
  launch_.set_reply(reply);
  setenv(kPHTestIdleTimeoutEnv, "50", 1);
  EXPECT_EQ(Run(), 0);
  unsetenv(kPHTestIdleTimeoutEnv);
  EXPECT_EQ(log_.Count("Some sockets in dictionary will be ignored", ASL_LEVEL_WARNING), 1u);
  EXPECT_EQ(log_.Count("Some sockets in array will be ignored", ASL_LEVEL_WARNING), 1u);
  EXPECT_EQ(log_.lines().back().text, "Shutting down");
  EXPECT_NE(fcntl(a, F_GETFL) & O_NONBLOCK, 0);
  close(a);
  close(b);
}

TEST_F(CheckInTest, WaitForDebuggerOnlyForNonZeroNumbers) {
  launch_.set_reply(launch_data_new_errno(EBADF));
  for (const char* v : {"0", "abc", ""}) {
    log_.Clear();
    setenv("PHWaitForDebugger", v, 1);
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(log_.Count("Waiting for debugger"), 0u) << v;
  }
  unsetenv("PHWaitForDebugger");
}

// An authority that never answers holds its connection until the watchdog:
// then the question is withdrawn and nothing is written.
TEST_F(HandleConnectionTest, AnAuthorityThatDoesNotAnswerIsWithdrawnAtTheWatchdog) {
  FakeRightsAuthority silent;
  services_.rights = &silent;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  AuthorizationExternalForm form = EncodeExternalForm(SelfSubject());
  ASSERT_EQ(PHWrite(sv[1], form.bytes, sizeof(form.bytes)), 0);
  ASSERT_EQ(PHWriteDictionary(PHTestCommand("Plain"), sv[1]), 0);
  auto now = std::chrono::steady_clock::now();
  int failure = PHHandleConnection(sv[0], kCommands, kProcs, services_, &log_, &msg_,
                                   now + std::chrono::seconds(5), now + std::chrono::milliseconds(200));
  close(sv[0]);
  EXPECT_EQ(failure, darwin::kETIMEDOUT);
  EXPECT_EQ(silent.questions().size(), 1u);
  EXPECT_EQ(silent.cancelled().size(), 1u);
  EXPECT_TRUE(silent.waiting().empty());
  EXPECT_EQ(g_seen.calls, 0);
  char c;
  EXPECT_EQ(read(sv[1], &c, 1), 0);  // no response, only the end
  close(sv[1]);
  EXPECT_EQ(auth_.live_refs(), 0);
}

// The whole server in this process, on a listening socket of the test's,
// with clients that run as other users in child processes.

// A child process of `uid` that opens `count` connections to `addr` and keeps
// them; with `request`, each sends the authorization form and the request
// first. It answers the test's questions through pipes.
//
// The test process has threads (the server's) when it forks, so the child
// calls nothing that may take a lock one of them held at the fork (the
// allocator's above all): the request's bytes are made before the fork, and
// the form, which names the child itself, is made by the parent and sent
// down a pipe.
class ClientProcess {
 public:
  ClientProcess(const sockaddr_un& addr, socklen_t addr_len, uid_t uid, int count, PlistRef request = nullptr) {
    // The channel's writers want SIGPIPE ignored, as the helper tool's main
    // sets it; this may run before the server thread has got there.
    signal(SIGPIPE, SIG_IGN);
    std::string wire;
    if (request != nullptr && !Framed(request, &wire)) return;
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(count));
    int ask[2], tell[2], form_pipe[2];
    if (pipe(ask) != 0 || pipe(tell) != 0 || pipe(form_pipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only its own pipe ends: those of other clients, inherited, would
      // keep them from ever seeing the end of theirs.
      if (dup2(ask[0], 1000) < 0 || dup2(tell[1], 1001) < 0 || dup2(form_pipe[0], 1002) < 0)
        _exit(1);
      ask[0] = 1000;
      tell[1] = 1001;
      form_pipe[0] = 1002;
      close_range(3, 999, 0);
      close_range(1003, ~0U, 0);
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
      AuthorizationExternalForm form{};
      if (request != nullptr && PHRead(form_pipe[0], form.bytes, sizeof(form.bytes)) != 0) _exit(4);
      for (int i = 0; i < count; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) _exit(2);
        if (request != nullptr) {
          if (PHWrite(fd, form.bytes, sizeof(form.bytes)) != 0 ||
              PHWrite(fd, wire.data(), wire.size()) != 0)
            _exit(3);
        }
        fds.push_back(fd);  // reserved: no allocation
      }
      // Each question (one byte) is answered with how many of the
      // connections the server has closed by now; the end of the pipe ends
      // the process.
      char q;
      while (read(ask[0], &q, 1) == 1) {
        int32_t closed = 0;
        if (q == 'w') usleep(300 * 1000);
        for (int fd : fds) {
          pollfd p{fd, POLLIN, 0};
          char c;
          if (poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
        }
        if (write(tell[1], &closed, sizeof closed) != sizeof closed) break;
      }
      _exit(0);
    }
    close(ask[0]);
    close(tell[1]);
    close(form_pipe[0]);
    ask_ = ask[1];
    tell_ = tell[0];
    if (pid_ > 0 && request != nullptr) {
      AuthorizationSubject child;
      child.pid = pid_;
      child.uid = uid;
      ReadProcessStartTime(pid_, &child.start_time);
      AuthorizationExternalForm form = EncodeExternalForm(child);
      EXPECT_EQ(PHWrite(form_pipe[1], form.bytes, sizeof(form.bytes)), 0);
    }
    close(form_pipe[1]);
  }
  ~ClientProcess() {
    if (ask_ >= 0) close(ask_);
    if (tell_ >= 0) close(tell_);
    if (pid_ <= 0) return;
    // The end of the pipe ends it; one that does not end within seconds is
    // stuck, and a test that waits for it for ever tells nothing.
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    ADD_FAILURE() << "the client process " << pid_ << " did not end";
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // How many of its connections the server has closed; `settle` lets 300 ms
  // pass first, for the closes to show.
  int Closed(bool settle = false) {
    char q = settle ? 'w' : 'n';
    int32_t closed = -1;
    if (write(ask_, &q, 1) != 1 || read(tell_, &closed, sizeof closed) != sizeof closed) return -1;
    return closed;
  }

 private:
  // The request as it goes on the wire (length and body), through the one
  // writer of requests.
  static bool Framed(const PlistRef& request, std::string* wire) {
    int p[2];
    if (pipe(p) != 0) return false;
    bool ok = PHWriteDictionary(request, p[1]) == 0;
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) wire->append(buf, static_cast<size_t>(n));
    close(p[0]);
    return ok && !wire->empty();
  }

 private:
  pid_t pid_ = -1;
  int ask_ = -1, tell_ = -1;
};

class ServerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs clients as other users: needs root";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sa_family_t family = AF_UNIX;  // autobind: an abstract address anyone may connect to
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&family), sizeof(family)), 0);
    ASSERT_EQ(listen(listener_, 256), 0);
    addr_len_ = sizeof(addr_);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &addr_len_), 0);
    rights_.AnswerAtOnce(0, 0);
    g_seen = Seen{};
  }
  void Start(int watchdog_s = 0) {
    setenv(kPHTestIdleTimeoutEnv, "1000", 1);
    if (watchdog_s > 0) setenv(kPHTestWatchdogEnv, std::to_string(watchdog_s).c_str(), 1);
    launch_.set_reply(Reply(FdArray({listener_})));
    PHServerServices s;
    s.launch = &launch_;
    s.log = &log_;
    s.authorization = &auth_;
    s.rights = &rights_;
    server_ = std::thread([this, s] { status_ = PHHelperToolMain(kCommands, kProcs, s); });
  }
  void TearDown() override {
    if (server_.joinable()) server_.join();  // after a second without connections
    unsetenv(kPHTestIdleTimeoutEnv);
    unsetenv(kPHTestWatchdogEnv);
    if (listener_ >= 0) close(listener_);
    EXPECT_EQ(status_, 0);
  }
  // One request as this process (root); the response's error entry.
  int32_t Ask(const char* command) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr_), addr_len_), 0);
    AuthorizationExternalForm form = EncodeExternalForm(SelfSubject());
    PlistRef response;
    int err = PHWrite(fd, form.bytes, sizeof(form.bytes));
    if (err == 0) err = PHWriteDictionary(PHTestCommand(command), fd);
    if (err == 0) err = PHReadDictionaryTranslatingDescriptors(fd, &response);
    close(fd);
    return err != 0 ? INT32_MIN : PHTestResponseError(response);
  }
  size_t LinesWith(const std::string& part) {
    size_t n = 0;
    for (const auto& l : log_.lines()) n += l.text.find(part) != std::string::npos;
    return n;
  }

  int listener_ = -1;
  sockaddr_un addr_{};
  socklen_t addr_len_ = 0;
  FakeLaunchService launch_;
  FakeASLClient log_;
  FakeAuthorization auth_;
  FakeRightsAuthority rights_;
  std::thread server_;
  int status_ = 0;
};

constexpr uid_t kNobody = 65534;

// A user who opens more connections than a user may gets the rest closed at
// once; those it holds (silent ones) do not hold up root, who is answered
// while they are all still open.
TEST_F(ServerLoopTest, OneUsersIdleConnectionsHoldUpNobodyElse) {
  Start();
  {
    ClientProcess idle(addr_, addr_len_, kNobody, kPHMaxConnectionsPerUid + 2);
    EXPECT_EQ(idle.Closed(/*settle=*/true), 2);
    EXPECT_EQ(Ask("Plain"), 7);
    EXPECT_EQ(idle.Closed(), 2) << "root was answered only after the idle ones were cut";
  }
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(LinesWith("Connection refused: uid 65534 has 4 connections open, the most one user may"), 1u);
}

// Users other than root together never take root's share: with all of it
// taken by fifteen users, a sixteenth is refused and root is still served.
TEST_F(ServerLoopTest, OtherUsersTogetherLeaveRootsShare) {
  Start();
  std::vector<std::unique_ptr<ClientProcess>> users;
  const int kUsers = (kPHMaxConnections - kPHMaxConnectionsPerUid) / kPHMaxConnectionsPerUid;
  for (int i = 0; i < kUsers; ++i) {
    users.push_back(std::make_unique<ClientProcess>(addr_, addr_len_, 60000 + i, kPHMaxConnectionsPerUid));
  }
  ASSERT_EQ(users.back()->Closed(/*settle=*/true), 0);
  for (auto& u : users) ASSERT_EQ(u->Closed(), 0);
  ClientProcess late(addr_, addr_len_, 60000 + kUsers, 1);
  EXPECT_EQ(late.Closed(/*settle=*/true), 1);
  EXPECT_EQ(Ask("Plain"), 7);
  EXPECT_EQ(LinesWith("Connection refused: other users have the most connections open that they may"), 1u);
}

// A user whose question to the authority is never answered (an agent's
// dialog left open) holds only that connection, and only until the
// watchdog, which withdraws the question; root is served meanwhile.
TEST_F(ServerLoopTest, AQuestionThatIsNeverAnsweredEndsAtTheWatchdogAndHoldsUpNobody) {
  Start(/*watchdog_s=*/1);
  ClientProcess waiting(addr_, addr_len_, kNobody, 1, PHTestCommand("Plain"));
  for (int i = 0; i < 200 && rights_.waiting().empty(); ++i) usleep(5000);
  ASSERT_EQ(rights_.waiting().size(), 1u);
  EXPECT_EQ(Ask("Plain"), 7);
  EXPECT_EQ(waiting.Closed(), 0);
  for (int i = 0; i < 300 && waiting.Closed() == 0; ++i) usleep(10000);
  EXPECT_EQ(waiting.Closed(), 1);
  EXPECT_EQ(rights_.cancelled().size(), 1u);
  EXPECT_EQ(g_seen.calls, 1);  // root's
  for (int i = 0; i < 100 && LinesWith("Request failed: Connection timed out") == 0; ++i) usleep(10000);
  EXPECT_EQ(LinesWith("Connection closed: it was not done within 1 seconds"), 1u);
  EXPECT_EQ(LinesWith("Request failed: Connection timed out"), 1u);
}

TEST(PHDescribeFailureTest, StatusesByTheirMeaningErrorNumbersByTheirText) {
  EXPECT_EQ(PHDescribeFailure(darwin::kEPIPE), "Broken pipe");
  EXPECT_EQ(PHDescribeFailure(coreFoundationUnknownErr), "a property list could not be made or read (-4960)");
  EXPECT_EQ(PHDescribeFailure(errAuthorizationInvalidRef),
            "the authorization's external form was refused (-60002)");
  EXPECT_EQ(PHDescribeFailure(100061), "Connection refused (100061)");
  EXPECT_EQ(PHDescribeFailure(-12345), "status -12345");
}

TEST(PHHelperToolMainDeathTest, TablesMustMatch) {
  const PHCommandHandler short_procs[] = {Plain, nullptr};
  EXPECT_DEATH(PHHelperToolMain(kCommands, short_procs), "function PHHelperToolMain, file PrivilegedHelperLib");
}

}  // namespace
}  // namespace kestrune
