/*
 * Maps a macOS-style system path to its Linux home, then puts it below the folder named in the
 * environment. RootPath joins the two steps, and nothing is cached between calls. MakeParentDirs
 * takes a finished path and applies neither step.
 */
#include "platform/base/root_prefix.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace kestrune {

std::string RootPrefix() {
  const char* env = getenv("KESTRUNE_ROOT");
  if (env == nullptr) return "";
  std::string root(env);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string LinuxSystemPath(std::string_view system_path) {
  for (const SystemPathMapping& m : kSystemPathMappings) {
    std::string_view folder(m.macos);
    if (system_path.substr(0, folder.size()) != folder) continue;
    // The folder name must end here: "/var/running" shares its first 8 characters with "/var/run"
    // but goes on with "n".
    if (system_path.size() > folder.size() && system_path[folder.size()] != '/') continue;
    return std::string(m.linux_home) + std::string(system_path.substr(folder.size()));
  }
  return std::string(system_path);
}

std::string RootPath(std::string_view system_path) {
  if (system_path.empty() || system_path.front() != '/') return std::string(system_path);
  return RootPrefix() + LinuxSystemPath(system_path);
}

SysResult MakeParentDirs(const std::string& path) {
  // Walk the path from the left and create each folder that is missing; an
  // existing one (EEXIST) is fine, whoever created it.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    // For "/a/b/file" this gives "/a" and then "/a/b"; the last part is never created.
    std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return SysResult::FromErrno(errno, "cannot create the folder of " + path);
    }
  }
  return SysResult::Ok();
}

}  // namespace kestrune
