// The transport of the privileged-helper channel. Every host errno enters the
// library through LastError(), which turns it into Darwin's number: the
// numbering of the wire, of every status, and of the log lines' "%m".

#include "helper_channel/ph_transport.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "helper_channel/ph_assert.h"
#include "platform/base/darwin_errno.h"

namespace kestrune {

void PHAssertionFailed(const char* expr, const char* function, const char* file, int line) {
  fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", expr, function, file, line);
  fflush(stderr);
  abort();
}

namespace {

// The one place where a host errno becomes a channel error number.
int LastError() { return DarwinErrnoFromHost(errno); }

// Waits until fd is ready for `events` or `deadline` passes: 0 when ready,
// EAGAIN (host) when the wait ended without readiness before the deadline
// (the caller looks again), ETIMEDOUT (Darwin's) at the deadline, else the
// poll's error.
int WaitUntilReady(int fd, short events, PHDeadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return darwin::kETIMEDOUT;
  struct pollfd pfd = {fd, events, 0};
  int rc = poll(&pfd, 1, left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count()));
  if (rc > 0) return 0;
  if (rc == 0 || errno == EINTR) return EAGAIN;
  return LastError();
}

// Receives one descriptor message (PHReadDescriptor) by `deadline`.
int ReadDescriptorBefore(int fd, int* fdRead, PHDeadline deadline);

bool SigpipeIgnored() {
  struct sigaction old;
  return sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

}  // namespace

int PHRead(int fd, void* buf, size_t bufSize) {
  PH_ASSERT(fd >= 0);
  PH_ASSERT(buf != nullptr);
  PH_ASSERT(bufSize <= kPHMaxNumberOfKBytes);
  return PHReadBefore(fd, buf, bufSize, kPHNoDeadline);
}

int PHReadBefore(int fd, void* buf, size_t bufSize, PHDeadline deadline) {
  PH_ASSERT(fd >= 0);
  PH_ASSERT(buf != nullptr);
  PH_ASSERT(bufSize <= kPHMaxNumberOfKBytes);
  char* p = static_cast<char*>(buf);
  while (bufSize > 0) {
    if (deadline != kPHNoDeadline) {
      // The deadline is for the whole transfer, not for each read: a peer
      // that sends one byte at a time gains nothing by it.
      if (int err = WaitUntilReady(fd, POLLIN, deadline); err != 0) {
        if (err == EAGAIN) continue;  // the time is checked again
        return err;
      }
    }
    ssize_t n = read(fd, p, bufSize);
    if (n > 0) {
      p += n;
      bufSize -= static_cast<size_t>(n);
    } else if (n == 0) {
      return darwin::kEPIPE;
    } else if (errno != EINTR) {
      return LastError();
    }
  }
  return 0;
}

int PHWrite(int fd, const void* buf, size_t bufSize) {
  PH_ASSERT(fd >= 0);
  PH_ASSERT(buf != nullptr);
  PH_ASSERT(bufSize <= kPHMaxNumberOfKBytes);
  return PHWriteBefore(fd, buf, bufSize, kPHNoDeadline);
}

int PHWriteBefore(int fd, const void* buf, size_t bufSize, PHDeadline deadline) {
  PH_ASSERT(fd >= 0);
  PH_ASSERT(buf != nullptr);
  PH_ASSERT(bufSize <= kPHMaxNumberOfKBytes);
  // Linux has no per-socket SO_NOSIGPIPE: a socket is written with
  // MSG_NOSIGNAL instead, which keeps the same promise for this one call.
  // A FIFO has no such flag, so the process must ignore SIGPIPE.
  struct stat st;
  bool is_socket = false;
  if (fstat(fd, &st) == 0) {
    is_socket = S_ISSOCK(st.st_mode);
    if (S_ISFIFO(st.st_mode)) PH_ASSERT(SigpipeIgnored());
  }
  if (bufSize == 0) return 0;
  const bool timed = deadline != kPHNoDeadline;
  const char* p = static_cast<const char*>(buf);
  while (bufSize > 0) {
    if (timed) {
      // As for reads: one deadline for the whole transfer, and a socket is
      // written only as far as it has room, so no send outlasts it.
      if (int err = WaitUntilReady(fd, POLLOUT, deadline); err != 0) {
        if (err == EAGAIN) continue;
        return err;
      }
    }
    ssize_t n = is_socket ? send(fd, p, bufSize, MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0))
                          : write(fd, p, bufSize);
    if (n > 0) {
      p += n;
      bufSize -= static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && !(timed && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      return LastError();
    }
  }
  return 0;
}

int PHWriteDictionary(const PlistRef& dict, int fdOut, PropertyListService* plist) {
  return PHWriteDictionaryBefore(dict, fdOut, kPHNoDeadline, plist);
}

int PHWriteDictionaryBefore(const PlistRef& dict, int fdOut, PHDeadline deadline, PropertyListService* plist) {
  PH_ASSERT(dict != nullptr && dict->is_dictionary());
  PH_ASSERT(fdOut >= 0);
  std::string body;
  if (!plist->CFPropertyListCreateData(*dict, &body)) return coreFoundationUnknownErr;
  if (body.size() > kPHMaxNumberOfKBytes) return darwin::kEINVAL;
  uint32_t len = static_cast<uint32_t>(body.size());
  unsigned char header[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                             static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
  int err = PHWriteBefore(fdOut, header, sizeof(header), deadline);
  if (err == 0) err = PHWriteBefore(fdOut, body.data(), body.size(), deadline);
  return err;
}

int PHReadDictionary(int fdIn, PlistRef* dictPtr, PropertyListService* plist) {
  PH_ASSERT(fdIn >= 0);
  PH_ASSERT(dictPtr != nullptr);
  PH_ASSERT(*dictPtr == nullptr);
  return PHReadDictionaryBefore(fdIn, dictPtr, kPHNoDeadline, plist);
}

int PHReadDictionaryBefore(int fdIn, PlistRef* dictPtr, PHDeadline deadline, PropertyListService* plist) {
  PH_ASSERT(fdIn >= 0);
  PH_ASSERT(dictPtr != nullptr);
  PH_ASSERT(*dictPtr == nullptr);
  unsigned char header[4];
  int err = PHReadBefore(fdIn, header, sizeof(header), deadline);
  if (err != 0) return err;
  uint32_t len = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                 uint32_t{header[3]};
  // Both bounds are checked before anything is allocated or read, so a peer
  // cannot make this process reserve more than one frame's worth.
  if (len == 0 || len > kPHMaxNumberOfKBytes) return darwin::kEINVAL;
  std::unique_ptr<char[]> body(new (std::nothrow) char[len]);
  if (body == nullptr) return darwin::kENOMEM;
  err = PHReadBefore(fdIn, body.get(), len, deadline);
  if (err != 0) return err;
  if (len >= 6 && memcmp(body.get(), "bplist", 6) == 0) return coreFoundationUnknownErr;
  PlistRef value = plist->CFPropertyListCreateWithData(std::string_view(body.get(), len));
  if (value == nullptr) return coreFoundationUnknownErr;
  if (!value->is_dictionary()) return darwin::kEINVAL;
  *dictPtr = std::move(value);
  return 0;
}

int PHWriteDescriptor(int fd, int fdToWrite) {
  PH_ASSERT(fd >= 0);
  PH_ASSERT(fdToWrite >= 0);
  char byte = kPHDescriptorByte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  memset(control, 0, sizeof(control));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cmsg), &fdToWrite, sizeof(int));
  for (;;) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) break;
    if (errno != EINTR) return LastError();
  }
  char ack = 0;
  int err = PHRead(fd, &ack, 1);
  if (err != 0) return err;
  return ack == kPHAcknowledgementByte ? 0 : darwin::kEINVAL;
}

int PHReadDescriptor(int fd, int* fdRead) {
  PH_ASSERT(fd >= 0);
  PH_ASSERT(fdRead != nullptr);
  return ReadDescriptorBefore(fd, fdRead, kPHNoDeadline);
}

namespace {

int ReadDescriptorBefore(int fd, int* fdRead, PHDeadline deadline) {
  *fdRead = -1;
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  ssize_t n;
  for (;;) {
    if (deadline != kPHNoDeadline) {
      if (int err = WaitUntilReady(fd, POLLIN, deadline); err != 0) {
        if (err == EAGAIN) continue;
        return err;
      }
    }
    memset(control, 0, sizeof(control));
    msg = msghdr{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // Close-on-exec from the start, so that no program this process starts
    // inherits a descriptor it was never meant to have.
    n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0) break;
    if (errno != EINTR) return LastError();
  }
  if (n == 0) return darwin::kEPIPE;
  // Whatever descriptor arrived is ours to close if the message is refused;
  // on Linux a truncated control message still installs the ones that fit.
  int received = -1;
  bool well_formed = false;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg != nullptr && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
      cmsg->cmsg_len >= CMSG_LEN(sizeof(int))) {
    memcpy(&received, CMSG_DATA(cmsg), sizeof(int));
    well_formed = cmsg->cmsg_len == CMSG_LEN(sizeof(int)) && CMSG_NXTHDR(&msg, cmsg) == nullptr;
  }
  // Linux echoes MSG_CMSG_CLOEXEC in the returned flags; any other flag
  // (MSG_CTRUNC above all) means the message was not one descriptor.
  well_formed = well_formed && byte == kPHDescriptorByte && (msg.msg_flags & ~MSG_CMSG_CLOEXEC) == 0 &&
                (msg.msg_controllen == CMSG_SPACE(sizeof(int)) || msg.msg_controllen == CMSG_LEN(sizeof(int))) &&
                received >= 0;
  if (!well_formed) {
    if (received >= 0) close(received);
    return darwin::kEINVAL;
  }
  char ack = kPHAcknowledgementByte;
  int err = PHWriteBefore(fd, &ack, 1, deadline);
  if (err != 0) {
    close(received);
    return err;
  }
  *fdRead = received;
  return 0;
}

}  // namespace

int PHReadDictionaryTranslatingDescriptors(int fd, PlistRef* dictPtr, PropertyListService* plist) {
  return PHReadDictionaryTranslatingDescriptorsBefore(fd, dictPtr, kPHNoDeadline, plist);
}

int PHReadDictionaryTranslatingDescriptorsBefore(int fd, PlistRef* dictPtr, PHDeadline deadline,
                                                 PropertyListService* plist) {
  PH_ASSERT(fd >= 0);
  PH_ASSERT(dictPtr != nullptr);
  PH_ASSERT(*dictPtr == nullptr);
  PlistRef dict;
  int err = PHReadDictionaryBefore(fd, &dict, deadline, plist);
  if (err != 0) return err;
  PlistRef list = dict->Get(kPHResponseDescriptorsKey);
  if (list == nullptr) {
    *dictPtr = std::move(dict);
    return 0;
  }
  if (!list->is_array()) return darwin::kEINVAL;
  // Every entry is checked before anything is received: a bad list costs no
  // descriptor.
  for (const PlistRef& entry : list->array()) {
    int32_t v;
    if (!entry->GetSInt32(&v) || entry->type() != Plist::Type::kInteger || v < 0) return darwin::kEINVAL;
  }
  PlistRef received = Plist::NewArray();
  PlistRef copy = dict->MutableCopy();
  for (size_t i = 0; i < list->array().size(); ++i) {
    int got = -1;
    err = ReadDescriptorBefore(fd, &got, deadline);
    if (err != 0) {
      PHCloseDescriptorArray(received);
      return err;
    }
    received->Append(Plist::NewInteger(got));
  }
  copy->Set(kPHResponseDescriptorsKey, received);
  *dictPtr = std::move(copy);
  return 0;
}

void PHCloseDescriptorArray(const PlistRef& array) {
  if (array == nullptr) return;
  PH_ASSERT(array->is_array());
  for (const PlistRef& entry : array->array()) {
    int32_t v = -1;
    PH_ASSERT(entry->type() == Plist::Type::kInteger && entry->GetSInt32(&v) && v >= 0);
    int rc = close(v);
    PH_ASSERT(rc == 0);
  }
}

OSStatus PHStatusFromErrno(int err) {
  if (err == 0) return 0;
  if (err >= 1 && err <= darwin::kELAST) return err + 100000;
  return err;
}

int PHErrnoFromStatus(OSStatus status) {
  struct Mapping {
    OSStatus status;
    int err;
  };
  static constexpr Mapping kTable[] = {
      {0, 0},         {-108, 12},  {-3202, 3},  {-3210, 35}, {-3234, 11}, {-3244, 45}, {-3269, 100},
      {-3270, 101},   {-3271, 98}, {-3272, 94}, {-3273, 89}, {-3274, 99}, {-3275, 96}, {-3276, 36},
      {-3277, 3},     {-3278, 91},
  };
  for (const Mapping& m : kTable) {
    if (m.status == status) return m.err;
  }
  if (status >= -3278 && status <= -3200) return -3199 - status;
  if (status >= 100000 && status <= 100000 + darwin::kELAST) return status - 100000;
  return status;
}

std::string PHDescribeFailure(int code) {
  if (code >= 1 && code <= darwin::kELAST) return DarwinStrerror(code);
  // The statuses of PROTOCOL.md's table, in its words.
  struct Meaning {
    OSStatus status;
    const char* text;
  };
  static constexpr Meaning kMeanings[] = {
      {readErr, "a command could not read its input"},
      {writErr, "a command could not write or delete its file"},
      {paramErr, "a parameter was wrong (a command key missing, not a string or too long)"},
      {memFullErr, "out of memory"},
      {userCanceledErr, "the user cancelled"},
      {kPHInstallToolNoVerdict, "the install tool ended without a verdict"},
      {coreFoundationUnknownErr, "a property list could not be made or read"},
      {-60001, "the set of rights was not valid"},
      {-60002, "the authorization's external form was refused"},
      {-60005, "the right was refused"},
      {-60006, "the user cancelled the authorization dialog"},
      {-60007, "the right needs a user, and asking one was not allowed"},
      {-60008, "the authorization service failed"},
      {-60031, "the tool could not be run"},
  };
  for (const Meaning& m : kMeanings) {
    if (m.status == code) return std::string(m.text) + " (" + std::to_string(code) + ")";
  }
  if (code > 100000 && code <= 100000 + darwin::kELAST) {
    return DarwinStrerror(code - 100000) + " (" + std::to_string(code) + ")";
  }
  return "status " + std::to_string(code);
}

}  // namespace kestrune
