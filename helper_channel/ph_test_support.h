// Test support for the helper channel: a socket activator that starts a
// program with a listening UNIX socket as descriptor 3 (LISTEN_PID,
// LISTEN_FDS), and a minimal client for one exchange.
#ifndef KESTRUNE_HELPER_CHANNEL_PH_TEST_SUPPORT_H_
#define KESTRUNE_HELPER_CHANNEL_PH_TEST_SUPPORT_H_

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/auth/authorization.h"
#include "platform/base/test_programs.h"  // TestProgramPath
#include "platform/base/test_root.h"      // ScopedTestRoot
#include "platform/plist/property_list.h"

namespace kestrune {

// The label of the helper tool's job and the path of its socket.
inline constexpr char kPHTestLabel[] = "com.corvitan.Kestrune";
std::string PHSocketPath();  // RootPath("/var/run/com.corvitan.Kestrune.socket")

// Listens on `socket_path` (mode 0666) and runs `program` with that socket as
// descriptor 3, as a socket-activating service manager does. The program's
// standard error goes to a file that stderr_text() reads.
class SocketActivator {
 public:
  SocketActivator(std::string socket_path, std::string program, std::map<std::string, std::string> env = {});
  ~SocketActivator();  // kills the program if it still runs
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits up to timeout_ms for the program to exit; its wait status, or
  // nothing on timeout.
  std::optional<int> Wait(int timeout_ms);
  std::string stderr_text() const;
  // Waits until stderr holds `needle` (true) or timeout_ms pass (false).
  bool WaitForStderr(const std::string& needle, int timeout_ms) const;

 private:
  std::string socket_path_;
  std::string stderr_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The calling process as an authorization subject (pid, start time, euid).
AuthorizationSubject SelfSubject();

// Connects to `socket_path`; the descriptor or -1 (errno set).
int PHTestConnect(const std::string& socket_path);

// One exchange: connects, sends `form` (default: the external form of this
// process), the request, and reads the response with its descriptors. Returns
// 0 with *response set, or the first error (Darwin number or -4960); -1 when
// the connection could not be made.
int PHTestRequest(const std::string& socket_path, const PlistRef& request, PlistRef* response,
                  const AuthorizationExternalForm* form = nullptr);

// A request dictionary {kPHCommandKey: command} plus string entries.
PlistRef PHTestCommand(const std::string& command, const std::map<std::string, std::string>& strings = {});

// The response's error entry, or INT32_MIN when it has none.
int32_t PHTestResponseError(const PlistRef& response);

// Runs `fn` in a forked child that has switched to user nobody; returns the
// child's exit code (fn's result), or -1 when it could not run.
int RunAsNobody(int (*fn)(void* arg), void* arg);

// Lays out the preference-pane bundle under the root prefix as the repair
// expects it: <root>/Library/PreferencePanes/Kestrune.prefPane/Contents/
// Info.plist (CFBundleIdentifier `label`) and MacOS/KSHelperTool and
// MacOS/KSInstallTool, copies of the built programs (mode 0755). Returns the
// bundle's path, or "" when something could not be made.
std::string PHTestLayOutPrefPaneBundle(const std::string& label = kPHTestLabel);

// The process id in the supervisor pid file of `label` under the root
// prefix when that process runs, else 0.
pid_t PHTestSupervisorPid(const std::string& label = kPHTestLabel);

// Stops the supervisor of `label` as an administrator does (SIGTERM to the
// pid in its pid file) and waits up to 15 s for it to end, reaping it when
// the caller is its subreaper (PR_SET_CHILD_SUBREAPER). True when no
// supervisor runs afterwards.
bool PHTestStopSupervisor(const std::string& label = kPHTestLabel);

}  // namespace kestrune

#endif  // KESTRUNE_HELPER_CHANNEL_PH_TEST_SUPPORT_H_
