#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl.h"
#include "platform/kernctl/kernctl_test_server.h"

namespace kestrune {
namespace {

using kernctl_wire::RequestHeader;

const char kName[] = "com.corvitan.kext.kestrunenke";

class KernctlLinuxTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.reset();
  }

  void Serve(KernctlTestServer::Handler h) {
    server_ = std::make_unique<KernctlTestServer>(root_, kName, std::move(h));
    ASSERT_TRUE(server_->ok());
  }

  // Opens and connects a channel; returns the descriptor.
  int Open() {
    KernelControl* kc = DefaultKernelControl();
    SysResult s = kc->socket(kPF_SYSTEM, SOCK_STREAM, kSYSPROTO_CONTROL);
    EXPECT_TRUE(s.ok());
    ctl_info info{};
    strcpy(info.ctl_name, kName);
    EXPECT_TRUE(kc->ioctl(s.value, &info).ok());
    EXPECT_NE(info.ctl_id, 0u);
    sockaddr_ctl addr{};
    addr.sc_len = sizeof(addr);
    addr.sc_family = kAF_SYSTEM;
    addr.sc_id = info.ctl_id;
    EXPECT_TRUE(kc->connect(s.value, &addr, sizeof(addr)).ok());
    return static_cast<int>(s.value);
  }

  ScopedTestRoot test_root_{"kctl"};
  std::string root_ = test_root_.path();
  std::unique_ptr<KernctlTestServer> server_;
};

TEST_F(KernctlLinuxTest, LookupFailsWithoutControl) {
  KernelControl* kc = DefaultKernelControl();
  SysResult s = kc->socket(kPF_SYSTEM, SOCK_STREAM, kSYSPROTO_CONTROL);
  ASSERT_TRUE(s.ok());
  ctl_info info{};
  strcpy(info.ctl_name, kName);
  SysResult r = kc->ioctl(s.value, &info);
  EXPECT_EQ(r.error, ENOENT);
  strcpy(info.ctl_name, "../x");
  EXPECT_EQ(kc->ioctl(s.value, &info).error, ENOENT);
  kc->close(s.value).IgnoreError();
}

TEST_F(KernctlLinuxTest, ConnectRefusedWhenNobodyListens) {
  Serve([](const RequestHeader&, const std::string&) { return KernctlTestServer::Answer{}; });
  KernelControl* kc = DefaultKernelControl();
  SysResult s = kc->socket(kPF_SYSTEM, SOCK_STREAM, kSYSPROTO_CONTROL);
  ctl_info info{};
  strcpy(info.ctl_name, kName);
  ASSERT_TRUE(kc->ioctl(s.value, &info).ok());
  server_.reset();  // gone, but a stale socket file stays
  std::string path = root_ + "/run/kernctl/" + kName;
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  strcpy(sun.sun_path, path.c_str());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)), 0);
  close(lfd);  // bound, never listened: a stale file
  sockaddr_ctl addr{};
  addr.sc_len = sizeof(addr);
  addr.sc_family = kAF_SYSTEM;
  addr.sc_id = info.ctl_id;
  EXPECT_EQ(kc->connect(s.value, &addr, sizeof(addr)).error, ECONNREFUSED);
  kc->close(s.value).IgnoreError();
}

TEST_F(KernctlLinuxTest, SetAndGetRoundTripDroppingEvents) {
  std::string stored;
  Serve([&](const RequestHeader& req, const std::string& payload) {
    KernctlTestServer::Answer a;
    // An event before every reply: the client must skip it.
    a.bytes = KernctlTestServer::Event(std::string(148, 'e'));
    if (req.verb == kernctl_wire::kVerbSet) {
      stored = payload;
      a.bytes += KernctlTestServer::Reply(req.option == 99 ? ENOPROTOOPT : 0, 0, "");
    } else {
      std::string value = stored;
      std::string part = value.substr(0, std::min<size_t>(value.size(), req.length));
      a.bytes += KernctlTestServer::Reply(0, value.size(), part);
    }
    return a;
  });
  KernelControl* kc = DefaultKernelControl();
  int fd = Open();
  long v = 7;
  EXPECT_TRUE(kc->setsockopt(fd, kSYSPROTO_CONTROL, 3, &v, sizeof(v)).ok());
  EXPECT_EQ(kc->setsockopt(fd, kSYSPROTO_CONTROL, 99, &v, sizeof(v)).error, ENOPROTOOPT);
  size_t len = 0;
  ASSERT_TRUE(kc->getsockopt(fd, kSYSPROTO_CONTROL, 10, nullptr, &len).ok());
  EXPECT_EQ(len, sizeof(v));
  long back = 0;
  len = sizeof(back);
  ASSERT_TRUE(kc->getsockopt(fd, kSYSPROTO_CONTROL, 10, &back, &len).ok());
  EXPECT_EQ(len, sizeof(back));
  EXPECT_EQ(back, 7);
  EXPECT_TRUE(kc->setsockopt(fd, kSYSPROTO_CONTROL, 17, nullptr, 0).ok());
  EXPECT_TRUE(stored.empty());
  kc->close(fd).IgnoreError();
}

TEST_F(KernctlLinuxTest, BrokenRepliesFailWithoutHanging) {
  struct Case {
    const char* what;
    std::string bytes;
    bool close;
    int error;
  };
  std::string full = KernctlTestServer::Reply(0, 8, "12345678");
  Case cases[] = {
      {"closed before reply", "", true, ECONNRESET},
      {"short header", full.substr(0, 7), true, ECONNRESET},
      {"cut payload", full.substr(0, 20), true, ECONNRESET},
      {"more than the buffer", KernctlTestServer::Reply(0, 16, std::string(16, 'x')), false,
       EPROTO},
      {"oversized length", KernctlTestServer::Reply(0, 1 << 30, "") .substr(0, 12) +
                               std::string("\xff\xff\xff\x7f", 4), false, EPROTO},
      {"unknown type", std::string("\x09\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), false, EPROTO},
      {"error reply", KernctlTestServer::Reply(EINVAL, 0, ""), false, EINVAL},
  };
  for (const Case& c : cases) {
    Serve([&](const RequestHeader&, const std::string&) {
      return KernctlTestServer::Answer{c.bytes, c.close};
    });
    int fd = Open();
    char buf[8];
    size_t len = sizeof(buf);
    SysResult r = DefaultKernelControl()->getsockopt(fd, kSYSPROTO_CONTROL, 10, buf, &len);
    EXPECT_EQ(r.error, c.error) << c.what;
    DefaultKernelControl()->close(fd).IgnoreError();
    server_.reset();
  }
}

TEST_F(KernctlLinuxTest, RecvReturnsEventsAndDropsReplies) {
  Serve([](const RequestHeader&, const std::string&) {
    KernctlTestServer::Answer a;
    a.bytes = KernctlTestServer::Reply(0, 0, "stray") + KernctlTestServer::Event("abc") +
              KernctlTestServer::Event(std::string(147, 'x')) +
              KernctlTestServer::Event(std::string(200, 'y')) + KernctlTestServer::Event("z");
    a.close = true;
    return a;
  });
  KernelControl* kc = DefaultKernelControl();
  int fd = Open();
  // Any request makes the test control send its script, then close.
  RequestHeader req{kernctl_wire::kVerbGet, 1, 0};
  ASSERT_EQ(send(fd, &req, sizeof(req), 0), static_cast<ssize_t>(sizeof(req)));
  char buf[148];
  EXPECT_EQ(kc->recv(fd, buf, sizeof(buf), 0).value, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(kc->recv(fd, buf, sizeof(buf), 0).value, 147);
  EXPECT_EQ(kc->recv(fd, buf, sizeof(buf), 0).value, 148);  // rest dropped
  EXPECT_EQ(kc->recv(fd, buf, sizeof(buf), 0).value, 1);
  EXPECT_EQ(buf[0], 'z');
  EXPECT_EQ(kc->recv(fd, buf, sizeof(buf), 0).value, 0);  // closed
  kc->close(fd).IgnoreError();
}

// Without waiting: EAGAIN while nothing has come, the event once it has.
TEST_F(KernctlLinuxTest, RecvWithoutWaiting) {
  Serve([](const RequestHeader&, const std::string&) {
    KernctlTestServer::Answer a;
    a.bytes = KernctlTestServer::Event("abc");
    return a;
  });
  KernelControl* kc = DefaultKernelControl();
  int fd = Open();
  char buf[148];
  SysResult r = kc->recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, EAGAIN);
  RequestHeader req{kernctl_wire::kVerbGet, 1, 0};
  ASSERT_EQ(send(fd, &req, sizeof(req), 0), static_cast<ssize_t>(sizeof(req)));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  r = kc->recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  kc->close(fd).IgnoreError();
}

TEST_F(KernctlLinuxTest, WriteToClosedChannelIsEpipeNotSignal) {
  Serve([](const RequestHeader&, const std::string&) {
    return KernctlTestServer::Answer{"", true};
  });
  KernelControl* kc = DefaultKernelControl();
  int fd = Open();
  long v = 1;
  EXPECT_FALSE(kc->setsockopt(fd, kSYSPROTO_CONTROL, 3, &v, sizeof(v)).ok());
  // The peer has closed; a large write must fail with an error, not kill us.
  std::string big(1 << 20, 'x');
  SysResult r = kc->setsockopt(fd, kSYSPROTO_CONTROL, 13, big.data(), big.size());
  EXPECT_FALSE(r.ok());
  kc->close(fd).IgnoreError();
}

}  // namespace
}  // namespace kestrune
