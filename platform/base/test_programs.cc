#include "platform/base/test_programs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The build folder the running program lies in, "" when there is none.
std::string BuildFolder() {
  const char* build = getenv("KESTRUNE_BUILD_DIR");
  if (build != nullptr && *build != '\0') return build;
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return "";
  // Tests and benchmarks lie one or more folders below the build folder.
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", ec)) return dir.string();
  }
  return "";
}

}  // namespace

SysResult FindTestProgram(std::string_view relative, std::string* path) {
  std::string build = BuildFolder();
  *path = (build.empty() ? std::string(".") : build) + "/" + std::string(relative);
  if (access(path->c_str(), X_OK) == 0) return SysResult::Ok();
  int err = errno;
  return SysResult::Fail(err, *path + " cannot be run (" + strerror(err) +
                                  "): set KESTRUNE_BUILD_DIR to the build folder");
}

std::string TestProgramPath(std::string_view relative) {
  std::string path;
  SysResult found = FindTestProgram(relative, &path);
  if (!found.ok()) fprintf(stderr, "%s\n", found.message.c_str());
  return path;
}

}  // namespace kestrune
