#include "notifier/open_prefs.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "platform/base/log.h"

namespace kestrune {

std::string PrefsProgramPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    std::string dir(self, n);
    dir.erase(dir.rfind('/') + 1);
    std::string beside = dir + kPrefsProgramName;
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(at, colon - at);
    // Only absolute folders: a relative one would depend on where the
    // notifier was started.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + kPrefsProgramName;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    at = colon + 1;
  }
  return "";
}

bool OpenPreferencePane(ChildProcesses* children, const std::string& program) {
  if (program.empty()) {
    NSLog("%s is not installed", kPrefsProgramName);
    return false;
  }
  ChildSpec launch;
  launch.path = program;
  launch.argv = {kPrefsProgramName};
  SysResult r = children->Spawn(launch);
  if (!r.ok()) {
    NSLog("cannot start %s: %s", program.c_str(), strerror(r.error));
    return false;
  }
  pid_t pid = static_cast<pid_t>(r.value);
  // The pane runs as long as the user keeps it open; its end is only
  // waited for, so that it leaves no zombie.
  std::thread([children, pid] {
    int status = 0;
    children->Wait(pid, &status).IgnoreError();
  }).detach();
  return true;
}

}  // namespace kestrune
