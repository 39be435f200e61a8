// The helper tool's server loop: check in with the service manager for the
// listening socket, then serve one connection at a time (re-create the
// client's authorization for the connection's peer, read the request, find
// the command, obtain its right, run its procedure, answer), and exit after
// 120 seconds without a connection.
#ifndef KESTRUNE_HELPER_CHANNEL_PH_SERVER_H_
#define KESTRUNE_HELPER_CHANNEL_PH_SERVER_H_

#include "helper_channel/ph_command.h"
#include "helper_channel/ph_transport.h"
#include "platform/auth/authorization.h"
#include "platform/base/asl.h"
#include "platform/plist/property_list.h"
#include "platform/service/launch.h"

namespace kestrune {

// Seconds without a connection after which the server exits, and seconds a
// request may take before the watchdog alarm ends the process.
inline constexpr int kPHIdleTimeoutSeconds = 120;
inline constexpr int kPHWatchdogSeconds = 65;
// Seconds a connection has, from its accept, to deliver its whole request
// (the 32-byte authorization form and the request frame). One connection is
// served at a time, so this bounds how long an idle or trickling client holds
// up the others; the watchdog remains the bound for the rest of the request.
inline constexpr int kPHRequestTimeoutSeconds = 5;

// Test hooks: when set to a positive number below the default, these
// environment variables shorten the idle timeout (milliseconds) and the
// watchdog (seconds). Only tests set them; larger values are ignored.
inline constexpr char kPHTestIdleTimeoutEnv[] = "KESTRUNE_TEST_HELPER_IDLE_MS";
inline constexpr char kPHTestWatchdogEnv[] = "KESTRUNE_TEST_HELPER_WATCHDOG_S";

// The platform services the server reaches. Null members mean the process's
// real service; `log` null means a client opened with asl_open("HelperTools").
struct PHServerServices {
  LaunchService* launch = nullptr;
  Authorization* authorization = nullptr;
  PropertyListService* plist = nullptr;
  ASLClient* log = nullptr;
};

// Runs the helper tool until it is idle for the timeout (returns 0) or a
// fatal error (logged at error, returns 1). Contracts: both tables set, the
// first command named, as many procedures as commands. Installs SIG_IGN for
// SIGPIPE and uses alarm(); call from the process's one thread.
int PHHelperToolMain(const PHCommandEntry* commands, const PHCommandHandler* commandProcs);
int PHHelperToolMain(const PHCommandEntry* commands, const PHCommandHandler* commandProcs,
                     const PHServerServices& services);

// Serves one connection `fd` (blocking). Returns its failure code: 0 when a
// response was written (whatever the command's own status), else the error
// number or -4960 that stopped it (nothing more is written then); ETIMEDOUT
// (Darwin's 60) when the form and the request frame had not both arrived by
// `requestDeadline` (without one: kPHRequestTimeoutSeconds from the call).
// Logs the procedure's outcome at debug. The caller closes fd.
int PHHandleConnection(int fd, const PHCommandEntry* commands, const PHCommandHandler* commandProcs,
                       const PHServerServices& services, aslclient asl, aslmsg aslMsg);
int PHHandleConnection(int fd, const PHCommandEntry* commands, const PHCommandHandler* commandProcs,
                       const PHServerServices& services, aslclient asl, aslmsg aslMsg,
                       PHDeadline requestDeadline);

// Sets (true) or clears the descriptor's O_NONBLOCK flag, changing nothing
// when it is already as wished. 0 or the error number.
int SetNonBlocking(int fd, bool nonBlocking);

}  // namespace kestrune

#endif  // KESTRUNE_HELPER_CHANNEL_PH_SERVER_H_
