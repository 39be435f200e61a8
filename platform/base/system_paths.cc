/*
 * Joins a helper's label into its macOS-style paths; RootPath must still resolve them before they
 * are opened on Linux.
 */
#include "platform/base/system_paths.h"

namespace kestrune {

std::string HelperSocketPath(std::string_view label) {
  return "/var/run/" + std::string(label) + ".socket";
}

std::string HelperToolPath(std::string_view label) {
  return "/Library/PrivilegedHelperTools/" + std::string(label);
}

std::string HelperJobPath(std::string_view label) {
  return "/Library/LaunchDaemons/" + std::string(label) + ".plist";
}

}  // namespace kestrune
