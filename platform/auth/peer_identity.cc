#include "platform/auth/peer_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune {

bool ReadProcessStartTime(pid_t pid, uint64_t* start_time) {
  if (pid <= 0) return false;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof(buf) - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name (field 2) may hold blanks and ")": count fields from the
  // last ")". Field 3 follows it; the start time is field 22.
  char* p = strrchr(buf, ')');
  if (p == nullptr) return false;
  ++p;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
    if (*p == '\0') return false;
  }
  while (*p == ' ') ++p;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(p, &end, 10);
  if (end == p || errno != 0) return false;
  *start_time = v;
  return true;
}

bool ReadProcessEffectiveUid(pid_t pid, uid_t* euid) {
  if (pid <= 0) return false;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (fgets(line, sizeof(line), f) != nullptr) {
    unsigned real = 0, effective = 0;
    if (sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
      *euid = effective;
      found = true;
      break;
    }
  }
  fclose(f);
  return found;
}

SubjectCheck CheckSubject(const AuthorizationSubject& subject) {
  uid_t euid = 0;
  if (!ReadProcessEffectiveUid(subject.pid, &euid)) return SubjectCheck::kGone;
  // Read after the uid: if the start time is still the subject's, the uid
  // was the subject's process's, not that of one that took the pid since.
  uint64_t start = 0;
  if (!ReadProcessStartTime(subject.pid, &start) || start != subject.start_time) {
    return SubjectCheck::kGone;
  }
  return euid == subject.uid ? SubjectCheck::kSame : SubjectCheck::kOtherUser;
}

// SO_PEERCRED gives the pid the peer had when it connected; by now that
// process may have ended and its pid gone to another, or it may have taken
// another effective uid. The process found at the pid must still run as the
// peer's uid, read between two equal readings of its start time, so that a
// subject never names another user's process.
int PeerSubject(int fd, AuthorizationSubject* subject, PeerNaming naming) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
  if (len != sizeof(cred)) return EINVAL;
  subject->pid = cred.pid;
  subject->uid = cred.uid;
  subject->start_time = 0;
  if (cred.uid == 0 && naming == PeerNaming::kAllButRoot) return 0;
  AuthorizationSubject found{cred.pid, 0, cred.uid};
  if (cred.pid <= 0 || !ReadProcessStartTime(cred.pid, &found.start_time) ||
      CheckSubject(found) != SubjectCheck::kSame) {
    return ESRCH;
  }
  subject->start_time = found.start_time;
  return 0;
}

}  // namespace kestrune
