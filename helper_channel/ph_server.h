// The helper tool's server loop: check in with the service manager for the
// listening socket, then serve connections side by side, each on a thread of
// its own (re-create the client's authorization for the connection's peer,
// read the request, find the command, obtain its right, run its procedure,
// answer), and exit after 120 seconds without a connection. Each user (by the
// uid the kernel gives for the peer) may have a few connections open at
// once, all users together a few dozen, and root's share is always free, so
// that no user can hold up another's request, root's least of all.
#ifndef KESTRUNE_HELPER_CHANNEL_PH_SERVER_H_
#define KESTRUNE_HELPER_CHANNEL_PH_SERVER_H_

#include "helper_channel/ph_command.h"
#include "helper_channel/ph_transport.h"
#include "platform/auth/authorization.h"
#include "platform/auth/rights_authority.h"
#include "platform/base/asl.h"
#include "platform/plist/property_list.h"
#include "platform/service/launch.h"

namespace kestrune {

// Seconds without a connection after which the server exits, and seconds a
// connection may take from its accept to its end: past them it is shut down
// and its question to the authority withdrawn; the server goes on.
inline constexpr int kPHIdleTimeoutSeconds = 120;
inline constexpr int kPHWatchdogSeconds = 65;
// Seconds a connection has, from its accept, to deliver its whole request
// (the 32-byte authorization form and the request frame); past them it is
// closed without an answer. The watchdog bounds the rest of the request (the
// authority's answer, the command).
inline constexpr int kPHRequestTimeoutSeconds = 5;
// Connections open at once: of one uid, and of everyone. Users other than
// root together have all but root's share (kPHMaxConnections -
// kPHMaxConnectionsPerUid), so root always finds room. A connection past a
// bound is closed at once, without an answer, and logged.
inline constexpr int kPHMaxConnectionsPerUid = 4;
inline constexpr int kPHMaxConnections = 64;

// Test hooks: when set to a positive number below the default, these
// environment variables shorten the idle timeout (milliseconds) and the
// watchdog (seconds). Only tests set them; larger values are ignored.
inline constexpr char kPHTestIdleTimeoutEnv[] = "KESTRUNE_TEST_HELPER_IDLE_MS";
inline constexpr char kPHTestWatchdogEnv[] = "KESTRUNE_TEST_HELPER_WATCHDOG_S";

// The platform services the server reaches. Null members mean the process's
// real service; `log` null means a client opened with asl_open("HelperTools").
// `authorization` re-creates the client's authorization from its form;
// `rights` is asked, without blocking the server, whether it holds the
// command's right (DefaultRightsAuthority(): polkit, else the local
// authority).
struct PHServerServices {
  LaunchService* launch = nullptr;
  Authorization* authorization = nullptr;
  RightsAuthority* rights = nullptr;
  PropertyListService* plist = nullptr;
  ASLClient* log = nullptr;
};

// Runs the helper tool until it is idle for the timeout (returns 0) or a
// fatal error (logged at error, returns 1). Contracts: both tables set, the
// first command named, as many procedures as commands. Installs SIG_IGN for
// SIGPIPE. Call from the process's main thread; it starts a thread for each
// connection and has joined them all when it returns. The log client must
// take lines from any thread. Procedures run one at a time, never side by
// side, on the thread of their connection.
int PHHelperToolMain(const PHCommandEntry* commands, const PHCommandHandler* commandProcs);
int PHHelperToolMain(const PHCommandEntry* commands, const PHCommandHandler* commandProcs,
                     const PHServerServices& services);

// Serves one connection `fd` (blocking). Returns its failure code: 0 when a
// response was written (whatever the command's own status), else the error
// number or status that stopped it (nothing more is written then): ETIMEDOUT
// (Darwin's 60) when the form and the request frame had not both arrived by
// `requestDeadline` (without one: kPHRequestTimeoutSeconds from the call),
// or when the authority had not answered by `watchdogDeadline` (its question
// is then withdrawn). Logs the procedure's outcome at debug. The caller
// closes fd. Thread-safe: connections may be served side by side; their
// procedures run one at a time.
int PHHandleConnection(int fd, const PHCommandEntry* commands, const PHCommandHandler* commandProcs,
                       const PHServerServices& services, aslclient asl, aslmsg aslMsg);
int PHHandleConnection(int fd, const PHCommandEntry* commands, const PHCommandHandler* commandProcs,
                       const PHServerServices& services, aslclient asl, aslmsg aslMsg,
                       PHDeadline requestDeadline, PHDeadline watchdogDeadline = kPHNoDeadline);

// Sets (true) or clears the descriptor's O_NONBLOCK flag, changing nothing
// when it is already as wished. 0 or the error number.
int SetNonBlocking(int fd, bool nonBlocking);

}  // namespace kestrune

#endif  // KESTRUNE_HELPER_CHANNEL_PH_SERVER_H_
