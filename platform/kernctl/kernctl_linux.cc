// The kernel-control channel over UNIX stream sockets. A control named N is
// registered while a socket listens at <root>/var/run/kernctl/N. Every errno
// of this file becomes a SysResult in the small wrappers at the top.

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"
#include "platform/kernctl/kernctl.h"
#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {
namespace {

using kernctl_wire::MessageHeader;
using kernctl_wire::RequestHeader;

// A control that does not answer an option call within this time fails it
// with ETIMEDOUT rather than wedge the caller's thread for ever.
constexpr int kReplyTimeoutMs = 10000;
// A set may wait for the control's authority to decide (the stand-in asks
// polkit, whose agent may ask the user, and refuses after 120 s): its reply
// is awaited that long and a little more.
constexpr int kSetReplyTimeoutMs = 130000;

// Waits until fd is readable. 0, or the errno (ETIMEDOUT when it stays quiet).
int WaitReadable(int fd, int timeout_ms = kReplyTimeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = poll(&p, 1, timeout_ms);
    if (rc > 0) return 0;
    if (rc == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// Reads exactly n bytes. 0 on success; ECONNRESET when the peer closes first
// (*got tells how many bytes came, so a caller can tell a clean end from a cut
// one); else the errno.
int ReadExact(int fd, void* buf, size_t n, bool timed, size_t* got) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    if (timed) {
      int err = WaitReadable(fd);
      if (err != 0) {
        if (got) *got = done;
        return err;
      }
    }
    ssize_t r = ::recv(fd, p + done, n - done, 0);
    if (r > 0) {
      done += r;
    } else if (r == 0) {
      if (got) *got = done;
      return ECONNRESET;
    } else if (errno != EINTR) {
      if (got) *got = done;
      return errno;
    }
  }
  if (got) *got = done;
  return 0;
}

// Reads and drops n bytes.
int Discard(int fd, size_t n, bool timed) {
  char scratch[4096];
  while (n > 0) {
    size_t chunk = n < sizeof(scratch) ? n : sizeof(scratch);
    int err = ReadExact(fd, scratch, chunk, timed, nullptr);
    if (err != 0) return err;
    n -= chunk;
  }
  return 0;
}

int WriteAll(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL: a control that went away gives EPIPE, never SIGPIPE.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= w;
    } else if (w < 0 && errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Reads messages until the reply to an option call, dropping events on the
// way. On success *hdr holds the reply header; its payload is still unread.
int ReadReplyHeader(int fd, MessageHeader* hdr, int first_byte_ms = kReplyTimeoutMs) {
  for (;;) {
    int err = WaitReadable(fd, first_byte_ms);
    if (err == 0) err = ReadExact(fd, hdr, sizeof(*hdr), true, nullptr);
    if (err != 0) return err;
    if (hdr->length > kernctl_wire::kMaxMessage) return EPROTO;
    if (hdr->type == kernctl_wire::kTypeReply) return 0;
    if (hdr->type != kernctl_wire::kTypeEvent) return EPROTO;
    err = Discard(fd, hdr->length, true);
    if (err != 0) return err;
  }
}

class LinuxKernelControl : public KernelControl {
 public:
  SysResult socket(int domain, int type, int protocol) override {
    if (domain != kPF_SYSTEM || type != SOCK_STREAM || protocol != kSYSPROTO_CONTROL) {
      return SysResult::Fail(EPROTONOSUPPORT);
    }
    return SysResult::FromCall(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }

  SysResult ioctl(int fd, ctl_info* info) override {
    (void)fd;
    std::string name(info->ctl_name, strnlen(info->ctl_name, sizeof(info->ctl_name)));
    // A control name is one path component; anything else names no control.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      return SysResult::Fail(ENOENT);
    }
    std::string path = RootPath(std::string(kKernelControlDir) + "/" + name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return SysResult::Fail(ENOENT);
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < paths_.size(); ++i) {
      if (paths_[i] == path) {
        info->ctl_id = i + 1;
        return SysResult::Ok();
      }
    }
    paths_.push_back(path);
    info->ctl_id = paths_.size();
    return SysResult::Ok();
  }

  SysResult connect(int fd, const sockaddr_ctl* addr, size_t len) override {
    if (len < sizeof(sockaddr_ctl) || addr->sc_family != kAF_SYSTEM) {
      return SysResult::Fail(EINVAL);
    }
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (addr->sc_id == 0 || addr->sc_id > paths_.size()) return SysResult::Fail(ENOENT);
      path = paths_[addr->sc_id - 1];
    }
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sun.sun_path)) return SysResult::Fail(ENAMETOOLONG);
    memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    return SysResult::FromCall(
        ::connect(fd, reinterpret_cast<const sockaddr*>(&sun), sizeof(sun)));
  }

  SysResult setsockopt(int fd, int level, int option, const void* data, size_t len) override {
    if (level != kSYSPROTO_CONTROL) return SysResult::Fail(ENOPROTOOPT);
    if (len > kernctl_wire::kMaxMessage || (len > 0 && data == nullptr)) {
      return SysResult::Fail(EINVAL);
    }
    // Header and payload go out in one send, so a control sees them together.
    std::string request(sizeof(RequestHeader) + len, '\0');
    RequestHeader req{kernctl_wire::kVerbSet, static_cast<uint32_t>(option),
                      static_cast<uint32_t>(len)};
    memcpy(request.data(), &req, sizeof(req));
    if (len > 0) memcpy(request.data() + sizeof(req), data, len);
    int err = WriteAll(fd, request.data(), request.size());
    if (err != 0) return SysResult::Fail(err);
    MessageHeader hdr;
    err = ReadReplyHeader(fd, &hdr, kSetReplyTimeoutMs);
    if (err == 0) err = Discard(fd, hdr.length, true);
    if (err != 0) return SysResult::Fail(err);
    if (hdr.error != 0) return SysResult::Fail(hdr.error > 0 ? hdr.error : EPROTO);
    return SysResult::Ok();
  }

  SysResult getsockopt(int fd, int level, int option, void* buf, size_t* len) override {
    if (level != kSYSPROTO_CONTROL) return SysResult::Fail(ENOPROTOOPT);
    if (len == nullptr) return SysResult::Fail(EFAULT);
    size_t capacity = buf != nullptr ? *len : 0;
    if (capacity > kernctl_wire::kMaxMessage) capacity = kernctl_wire::kMaxMessage;
    RequestHeader req{kernctl_wire::kVerbGet, static_cast<uint32_t>(option),
                      static_cast<uint32_t>(capacity)};
    int err = WriteAll(fd, &req, sizeof(req));
    if (err != 0) return SysResult::Fail(err);
    MessageHeader hdr;
    err = ReadReplyHeader(fd, &hdr);
    if (err != 0) return SysResult::Fail(err);
    if (hdr.error != 0) {
      Discard(fd, hdr.length, true);
      return SysResult::Fail(hdr.error > 0 ? hdr.error : EPROTO);
    }
    if (buf == nullptr) {
      err = Discard(fd, hdr.length, true);
      if (err != 0) return SysResult::Fail(err);
      *len = hdr.full_size;
      return SysResult::Ok();
    }
    // A reply longer than the buffer the caller offered breaks the protocol.
    if (hdr.length > capacity) return SysResult::Fail(EPROTO);
    err = ReadExact(fd, buf, hdr.length, true, nullptr);
    if (err != 0) return SysResult::Fail(err);
    *len = hdr.length;
    return SysResult::Ok();
  }

  SysResult recv(int fd, void* buf, size_t len, int flags) override {
    // Without waiting: nothing has begun, or the message that has begun is
    // finished within the reply time-out, so the caller is never held long.
    const bool timed = (flags & MSG_DONTWAIT) != 0;
    for (;;) {
      if (timed) {
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, 0);
        if (rc < 0) return SysResult::Fail(errno);
        if (rc == 0) return SysResult::Fail(EAGAIN);
      }
      MessageHeader hdr;
      size_t got = 0;
      int err = ReadExact(fd, &hdr, sizeof(hdr), timed, &got);
      if (err == ECONNRESET && got == 0) return SysResult::Ok(0);  // closed between messages
      if (err != 0) return SysResult::Fail(err);
      if (hdr.length > kernctl_wire::kMaxMessage) return SysResult::Fail(EPROTO);
      if (hdr.type == kernctl_wire::kTypeReply) {
        err = Discard(fd, hdr.length, timed);
        if (err != 0) return SysResult::Fail(err);
        continue;
      }
      if (hdr.type != kernctl_wire::kTypeEvent) return SysResult::Fail(EPROTO);
      size_t take = hdr.length < len ? hdr.length : len;
      err = ReadExact(fd, buf, take, timed, nullptr);
      if (err == 0) err = Discard(fd, hdr.length - take, timed);
      if (err != 0) return SysResult::Fail(err);
      return SysResult::Ok(static_cast<long>(take));
    }
  }

  SysResult close(int fd) override { return SysResult::FromCall(::close(fd)); }

 private:
  std::mutex mu_;
  // Control ids handed out by ioctl: id N is paths_[N - 1].
  std::vector<std::string> paths_;
};

}  // namespace

KernelControl* DefaultKernelControl() {
  static LinuxKernelControl control;
  return &control;
}

}  // namespace kestrune
