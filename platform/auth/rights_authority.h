// The authority as a service asks it about its callers, without blocking:
// AuthorizationCopyRightsAsync for a subject that the service names (a peer
// it verified through the kernel), answered later through a callback. A
// server with many channels asks through it so that one caller waiting for a
// person at a polkit agent never holds up the others.
//
// On Linux the authority is polkit on the system bus when it answers, asked
// from a thread of its own; where polkit does not answer, the local
// authority, which grants a right to uid 0 only. The recording fake
// (rights_authority_fake.h, in platform_auth_testing) answers when a test
// says.
#ifndef KESTRUNE_PLATFORM_AUTH_RIGHTS_AUTHORITY_H_
#define KESTRUNE_PLATFORM_AUTH_RIGHTS_AUTHORITY_H_

#include <cstdint>
#include <functional>
#include <string>

#include "platform/auth/authorization.h"

namespace kestrune {

class RightsAuthority {
 public:
  // Names one question; never 0.
  using Ticket = uint64_t;
  // Receives the answer: errAuthorizationSuccess (granted),
  // errAuthorizationDenied (refused, also when polkit wanted an
  // authentication that nobody gave), errAuthorizationCanceled (the person
  // dismissed the agent's dialog, or the question was cancelled).
  using Callback = std::function<void(OSStatus status)>;

  virtual ~RightsAuthority() = default;

  // AuthorizationCopyRightsAsync: asks whether `subject` holds the right
  // `right`, with the user asked through their agent when `flags` hold
  // kAuthorizationFlagInteractionAllowed. Returns at once with the question's
  // ticket. `callback` runs exactly once, on a thread of the authority's own
  // (the fake: on the thread that answers, possibly inside this call), and
  // must not call back into the authority; it is dropped unrun only when the
  // authority itself is destroyed first. Thread-safe.
  virtual Ticket AuthorizationCopyRightsAsync(const AuthorizationSubject& subject,
                                              const std::string& right, AuthorizationFlags flags,
                                              Callback callback) = 0;

  // Withdraws the question `ticket` (polkit also closes the agent's dialog
  // it opened for it). Its callback still runs once, with
  // errAuthorizationCanceled if no answer came first. An unknown or
  // answered ticket is ignored. Thread-safe.
  virtual void CancelAsync(Ticket ticket) = 0;
};

// The Linux service: polkit on the system bus (DBUS_SYSTEM_BUS_ADDRESS when
// set), asked on one thread of its own that runs a GLib main context, else
// the local authority (uid 0 only). Made on the first call; lives for the
// life of the process.
RightsAuthority* DefaultRightsAuthority();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_AUTH_RIGHTS_AUTHORITY_H_
