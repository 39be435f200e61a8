// The system's files and folders that more than one program names, each in
// one place. They are written as on macOS, as the programs and their peers
// name them; RootPath (root_prefix.h) gives each one's Linux home under the
// root prefix, and docs/linux-platform.md lists where that is.
#ifndef KESTRUNE_PLATFORM_BASE_SYSTEM_PATHS_H_
#define KESTRUNE_PLATFORM_BASE_SYSTEM_PATHS_H_

#include <string>
#include <string_view>

namespace kestrune {

// The configuration file: the filter's switches and rules.
inline constexpr char kConfigFilePath[] = "/etc/kestrune.conf";
// The answers to the filter's questions kept for good (Ask), root's, written
// by the filter.
inline constexpr char kAnswersFilePath[] = "/var/lib/kestrune/answers";
// The daemon's pid file, locked while kestruned runs.
inline constexpr char kDaemonPidFilePath[] = "/var/run/kestruned.pid";
// The daemon's run file: kestruned is to run while it exists.
inline constexpr char kDaemonRunFilePath[] = "/var/tmp/kestruned.run";
// The preference-pane bundle, which carries the helper tool and the install
// tool.
inline constexpr char kPrefPaneBundlePath[] = "/Library/PreferencePanes/Kestrune.prefPane";
// The folder where a kernel control listens, one socket per control name.
inline constexpr char kKernelControlDir[] = "/var/run/kernctl";
// The install tool's supervisor keeps its pid and lock files here.
inline constexpr char kSupervisorRunDir[] = "/var/run/kestrune-launchd";

// The helper tool's files, named after its label (the preference pane's
// bundle identifier). Pure; thread-safe.
// "/var/run/<label>.socket": the socket the helper tool is started on.
std::string HelperSocketPath(std::string_view label);
// "/Library/PrivilegedHelperTools/<label>": the installed helper tool.
std::string HelperToolPath(std::string_view label);
// "/Library/LaunchDaemons/<label>.plist": its job file.
std::string HelperJobPath(std::string_view label);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_SYSTEM_PATHS_H_
