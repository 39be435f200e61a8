/*
 * Feeds one input to a channel reader and aborts if the outcome breaks a rule. An even first byte
 * puts the rest in a memory file; an odd one sends it through a socket pair, written in full
 * before the reader starts, since one thread plays both ends. The lowest free descriptor number,
 * taken before and after, must match, so everything opened in between has to be closed first.
 */
#include "helper_channel/fuzz/ph_read_fuzz_harness.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "helper_channel/ph_transport.h"

namespace kestrune {
namespace {

// The lowest descriptor number that is free: a cheap leak check, since the
// kernel hands out the lowest free number.
int LowestFreeDescriptor() {
  // dup fails when descriptor 0 is itself closed; open then takes the lowest free number instead.
  int fd = dup(0);
  if (fd < 0) fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // A blocking send would hang here, as nobody reads until this function has returned.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w <= 0) return;  // buffer full: the reader sees a shorter stream
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void SendWithDescriptor(int fd, uint8_t byte, int passed) {
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &passed, sizeof(int));
  sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

int PHFuzzReadOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const uint8_t* stream = data + 1;
  const size_t len = size - 1;
  const int free_before = LowestFreeDescriptor();
  PlistRef dict;
  int err;
  if ((mode & 1) == 0) {
    int fd = memfd_create("ph-fuzz", MFD_CLOEXEC);
    if (fd < 0) abort();
    if (len > 0 && write(fd, stream, len) != static_cast<ssize_t>(len)) abort();
    lseek(fd, 0, SEEK_SET);
    err = PHReadDictionary(fd, &dict);
    close(fd);
  } else {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    size_t frame = len;
    if ((mode & 2) != 0 && len >= 4) {
      uint32_t body = (uint32_t{stream[0]} << 24) | (uint32_t{stream[1]} << 16) | (uint32_t{stream[2]} << 8) |
                      uint32_t{stream[3]};
      // With len 10 and a header of 0 0 0 3, frame is 7 and bytes 7 to 9 travel with descriptors.
      // A body longer than the input leaves frame at len, so none do.
      frame = body <= len - 4 ? 4 + body : len;
    }
    WriteAll(sv[1], stream, frame);
    if (frame < len) {
      int passed = memfd_create("ph-fuzz-passed", MFD_CLOEXEC);
      for (size_t i = frame; i < len; ++i) SendWithDescriptor(sv[1], stream[i], passed);
      close(passed);
    }
    // Gives the reader an end of stream, so a truncated frame cannot leave it waiting.
    shutdown(sv[1], SHUT_WR);
    err = PHReadDictionaryTranslatingDescriptors(sv[0], &dict);
    close(sv[0]);
    close(sv[1]);
  }
  if (err != 0 && dict != nullptr) abort();
  if (err == 0) {
    if (dict == nullptr || !dict->is_dictionary()) abort();
    // Descriptors received with the response are open in this process and would otherwise count as
    // a leak below.
    if ((mode & 1) != 0) PHCloseDescriptorArray(dict->Get(kPHResponseDescriptorsKey));
    // Writing the result back exercises the writer on whatever was read.
    std::string xml;
    DefaultPropertyListService()->CFPropertyListCreateData(*dict, &xml);
  }
  dict.reset();
  if (LowestFreeDescriptor() != free_before) abort();
  return err;
}

}  // namespace kestrune
