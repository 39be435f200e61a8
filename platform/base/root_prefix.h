// Every absolute system path of Kestrune (configuration file, pid and run
// files, sockets, installed tools, job files, bundles, the kernel-control
// directory) is resolved here, under the root prefix named by KESTRUNE_ROOT.
#ifndef KESTRUNE_PLATFORM_BASE_ROOT_PREFIX_H_
#define KESTRUNE_PLATFORM_BASE_ROOT_PREFIX_H_

#include <string>
#include <string_view>

namespace kestrune {

// Returns the root prefix: the value of KESTRUNE_ROOT without trailing "/",
// or "" when the variable is unset, empty or "/". Read on every call, so a
// test may change the variable between calls. Thread-safe as getenv is.
std::string RootPrefix();

// Returns `system_path` (an absolute path such as "/etc/kestrune.conf") under
// the root prefix: "/tmp/k1/etc/kestrune.conf" for KESTRUNE_ROOT=/tmp/k1, the
// path itself when there is no prefix. A relative path is returned unchanged.
std::string RootPath(std::string_view system_path);

// Creates the missing parent folders of `path` with mode 0755. Returns 0 on
// success (also when they all exist), else the errno of the failing mkdir.
int MakeParentDirs(const std::string& path);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BASE_ROOT_PREFIX_H_
