// The kernel-control socket service: the seven operations through which the
// kernel client reaches the filter, under their macOS names. On Linux the
// control is a user-space program (see kernctl_wire.h); tests use the fake in
// kernctl_fake.h.
#ifndef KESTRUNE_PLATFORM_KERNCTL_KERNCTL_H_
#define KESTRUNE_PLATFORM_KERNCTL_KERNCTL_H_

#include <cstddef>
#include <cstdint>

#include "platform/base/sys_result.h"

namespace kestrune {

inline constexpr int kPF_SYSTEM = 32;
inline constexpr int kAF_SYSTEM = 32;
inline constexpr int kAF_SYS_CONTROL = 2;
inline constexpr int kSYSPROTO_CONTROL = 2;
inline constexpr int kMAX_KCTL_NAME = 96;

// The lookup record of CTLIOCGINFO (100 bytes).
struct ctl_info {
  uint32_t ctl_id;
  char ctl_name[kMAX_KCTL_NAME];
};
static_assert(sizeof(ctl_info) == 100);

// The address of a kernel control (32 bytes).
struct sockaddr_ctl {
  uint8_t sc_len;
  uint8_t sc_family;
  uint16_t ss_sysaddr;
  uint32_t sc_id;
  uint32_t sc_unit;
  uint32_t sc_reserved[5];
};
static_assert(sizeof(sockaddr_ctl) == 32);

class KernelControl {
 public:
  virtual ~KernelControl() = default;

  // socket(PF_SYSTEM, SOCK_STREAM, SYSPROTO_CONTROL): a new descriptor as the
  // value, or a failure with its errno. The caller owns the descriptor.
  virtual SysResult socket(int domain, int type, int protocol) = 0;

  // ioctl(fd, CTLIOCGINFO, info): fills info->ctl_id for the control named in
  // info->ctl_name; fails with ENOENT when no such control is registered.
  virtual SysResult ioctl(int fd, ctl_info* info) = 0;

  // connect(fd, addr, len): connects to the control of addr->sc_id.
  virtual SysResult connect(int fd, const sockaddr_ctl* addr, size_t len) = 0;

  // setsockopt(fd, SYSPROTO_CONTROL, option, data, len): one request, one
  // reply. data may be null when len is 0. Events that arrive meanwhile are
  // dropped. On Linux the reply is awaited up to 130 s (the stand-in may be
  // asking polkit about the caller), a get's 10 s; then ETIMEDOUT.
  virtual SysResult setsockopt(int fd, int level, int option, const void* data, size_t len) = 0;

  // getsockopt(fd, SYSPROTO_CONTROL, option, buf, len): with buf null, *len
  // returns the full size of the value; with a buffer, up to *len bytes are
  // copied and *len is set to the number copied.
  virtual SysResult getsockopt(int fd, int level, int option, void* buf, size_t* len) = 0;

  // recv(fd, buf, len, flags): the next event message; its length when it
  // fits, else len with the rest dropped; 0 when the control closed the
  // channel. With MSG_DONTWAIT in flags it fails with EAGAIN when no message
  // has begun to arrive, and finishes one that has within the time allowed
  // for a reply (else ETIMEDOUT).
  virtual SysResult recv(int fd, void* buf, size_t len, int flags) = 0;

  // close(fd).
  virtual SysResult close(int fd) = 0;
};

// The process's real kernel-control service (the Linux UNIX-socket channel).
// Lives for the life of the process; thread-safe.
KernelControl* DefaultKernelControl();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_KERNCTL_KERNCTL_H_
