// Who a process is, as the kernel says it: the subject an authorization
// speaks for (pid, start time, uid), taken from the peer of a UNIX socket
// and checked again later against the process that now runs at its pid.
// The filter takes every channel's peer with PeerSubject, and the helper
// tool takes its client's; neither ever takes a subject from what a peer
// sends.
//
// Threading: every function is safe from any thread; they read /proc and
// the socket and keep no state.
#ifndef KESTRUNE_PLATFORM_AUTH_PEER_IDENTITY_H_
#define KESTRUNE_PLATFORM_AUTH_PEER_IDENTITY_H_

#include <sys/types.h>

#include <cstdint>

namespace kestrune {

// The process an authorization speaks for.
struct AuthorizationSubject {
  pid_t pid = 0;
  uint64_t start_time = 0;  // field 22 of /proc/<pid>/stat, clock ticks since boot
  uid_t uid = 0;
};

// Reads the start time (field 22 of /proc/<pid>/stat) of process `pid`.
// Returns false when the process does not exist or the field cannot be read.
bool ReadProcessStartTime(pid_t pid, uint64_t* start_time);

// Reads the effective uid of process `pid` (the Uid line of
// /proc/<pid>/status). Returns false when it cannot be read.
bool ReadProcessEffectiveUid(pid_t pid, uid_t* euid);

// Whether the process now at subject.pid is the one `subject` names.
enum class SubjectCheck {
  kSame,       // it runs, with that start time and that effective uid
  kGone,       // no process there, or another one (the pid was reused)
  kOtherUser,  // the same process, but it runs as another effective uid now
};
// The effective uid is read between the start time that `subject` holds and
// a second reading of it, so that both belong to the one process.
SubjectCheck CheckSubject(const AuthorizationSubject& subject);

// Whether PeerSubject names a peer of uid 0 too. A server that decides
// nothing from a root peer's process (root may set anything) and serves a
// channel per call to a root daemon skips the /proc reads for it.
enum class PeerNaming {
  kEveryPeer,
  kAllButRoot,  // a peer of uid 0: pid and uid only, start time 0, returns 0
};

// The kernel-verified subject of the peer of the connected UNIX socket `fd`:
// pid and uid from SO_PEERCRED (what the kernel recorded when the peer
// connected), and the start time of the process at that pid, which must
// still run as that uid (CheckSubject). Returns:
//   0       *subject names the peer's process;
//   ESRCH   the peer's process cannot be named: it has gone (its pid perhaps
//           reused), runs as another effective uid than it connected with, or
//           is not visible in this pid namespace. *subject holds the pid
//           (0 when not visible) and uid the kernel gave, start time 0;
//   another errno (getsockopt failed, or the reply had the wrong size);
//           *subject is unspecified.
// A caller that decides on the subject treats ESRCH as no subject at all.
int PeerSubject(int fd, AuthorizationSubject* subject,
                PeerNaming naming = PeerNaming::kEveryPeer);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_AUTH_PEER_IDENTITY_H_
