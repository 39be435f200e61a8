// Every absolute system path of Kestrune (configuration file, pid and run
// files, sockets, installed tools, job files, bundles, the kernel-control
// directory) is resolved here, under the root prefix named by KESTRUNE_ROOT.
#ifndef KESTRUNE_PLATFORM_BASE_ROOT_PREFIX_H_
#define KESTRUNE_PLATFORM_BASE_ROOT_PREFIX_H_

#include <string>
#include <string_view>

#include "platform/base/sys_result.h"

namespace kestrune {

// Returns the root prefix: the value of KESTRUNE_ROOT without trailing "/",
// or "" when the variable is unset, empty or "/". Read on every call, so a
// test may change the variable between calls. Thread-safe as getenv is.
std::string RootPrefix();

// The system's paths are written as on macOS; on Linux some of them live
// elsewhere, so that nothing creates a top-level folder that the FHS does not
// name. One entry maps a macOS folder (and everything below it) to its Linux
// home. Paths that no entry names (/etc/kestrune.conf, /var/tmp/kestruned.run,
// /tmp/...) stay as they are. docs/linux-platform.md lists the same table.
struct SystemPathMapping {
  const char* macos;  // a folder, without trailing "/"
  const char* linux_home;
};
inline constexpr SystemPathMapping kSystemPathMappings[] = {
    {"/Library/PreferencePanes", "/usr/lib/kestrune"},
    {"/Library/PrivilegedHelperTools", "/var/lib/kestrune/PrivilegedHelperTools"},
    {"/Library/LaunchDaemons", "/var/lib/kestrune/LaunchDaemons"},
    {"/var/run", "/run"},
};

// Returns the Linux home of the absolute macOS path `system_path`: the path
// with the first matching folder of kSystemPathMappings replaced (a folder
// matches the path itself or anything below it, never a longer name such as
// "/var/running"); the path unchanged when none matches. No root prefix.
// Pure; thread-safe.
std::string LinuxSystemPath(std::string_view system_path);

// Returns `system_path` (an absolute path such as "/etc/kestrune.conf") at
// its Linux home (LinuxSystemPath) under the root prefix:
// "/tmp/k1/etc/kestrune.conf" for KESTRUNE_ROOT=/tmp/k1,
// "/tmp/k1/run/kestruned.pid" for "/var/run/kestruned.pid"; without a prefix
// the Linux home itself. A relative path is returned unchanged.
std::string RootPath(std::string_view system_path);

// Creates the missing parent folders of `path` with mode 0755. Succeeds also
// when they all exist; fails with the errno of the failing mkdir and the
// message "cannot create the folder of <path>: <reason>".
SysResult MakeParentDirs(const std::string& path);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_ROOT_PREFIX_H_
