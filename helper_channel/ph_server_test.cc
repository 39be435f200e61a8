#include "helper_channel/ph_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "helper_channel/ph_test_support.h"
#include "platform/auth/authorization_fake.h"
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
    services_.plist = &plist_;
    auth_.SetRightStatus("right.plain", 0);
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
  auto calls = auth_.copy_rights_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rights, std::vector<std::string>{"right.plain"});
  EXPECT_EQ(calls[0].flags, 3u);
  EXPECT_FALSE(calls[0].had_environment);
  EXPECT_EQ(calls[0].subject.pid, getpid());
  EXPECT_EQ(log_.Count("Command callback failed: 7", ASL_LEVEL_DEBUG), 1u);
}

TEST_F(HandleConnectionTest, NoRightNoQuestion) {
  PlistRef response;
  EXPECT_EQ(Serve(PHTestCommand("Free"), &response), 0);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_TRUE(auth_.copy_rights_calls().empty());
}

TEST_F(HandleConnectionTest, RefusedOrCancelledRightSkipsTheProcedure) {
  for (OSStatus s : {errAuthorizationDenied, errAuthorizationCanceled}) {
    auth_.SetRightStatus("right.plain", s);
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

TEST(PHHelperToolMainDeathTest, TablesMustMatch) {
  const PHCommandHandler short_procs[] = {Plain, nullptr};
  EXPECT_DEATH(PHHelperToolMain(kCommands, short_procs), "function PHHelperToolMain, file PrivilegedHelperLib");
}

}  // namespace
}  // namespace kestrune
