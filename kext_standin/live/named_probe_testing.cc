/*
 * Copies the probe program under a requested name, then forks and execs that copy so the kernel
 * gives the process that name. NamedProbe makes or finds the copy, StartNamedProbe launches it,
 * and RunNamedProbe adds the wait and decodes the exit status. The copies share one temporary
 * folder and a map from name to path, both guarded by a mutex.
 */
#include "kext_standin/live/named_probe_testing.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>

namespace kestrune {
namespace {

std::string ProbeProgram() {
  const char* build = getenv("KESTRUNE_BUILD_DIR");
  std::string dir;
  if (build != nullptr && *build != '\0') {
    dir = build;
  } else {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    // <build>/<component>/.../<test>: look upwards for the program.
    std::string p(self);
    // Each pass drops one path component before looking: /b/live/t/test tries /b/live/t, /b/live,
    // /b and last the root.
    for (int up = 0; up < 4 && !p.empty(); ++up) {
      p = p.substr(0, p.rfind('/'));
      if (access((p + "/kext_standin/live/ks_named_probe").c_str(), X_OK) == 0) return p + "/kext_standin/live/ks_named_probe";
    }
    return "";
  }
  return dir + "/kext_standin/live/ks_named_probe";
}

struct Folder {
  std::string path;
  ~Folder() {
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
};

}  // namespace

std::string NamedProbe(const std::string& name) {
  static std::mutex mu;
  static Folder folder;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> lock(mu);
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  if (folder.path.empty()) {
    char dir[] = "/tmp/ksnamed-XXXXXX";
    if (mkdtemp(dir) == nullptr) return "";
    chmod(dir, 0755);
    folder.path = dir;
  }
  std::string from = ProbeProgram();
  std::string to = folder.path + "/" + name;
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  if (!in || !(out << in.rdbuf())) return "";
  // Closed before anyone runs it: Linux refuses to exec a file still open for writing.
  out.close();
  if (chmod(to.c_str(), 0755) != 0) return "";
  // Recorded only after every step succeeded, so a failed copy is tried again at the next call.
  made[name] = to;
  return to;
}

pid_t StartNamedProbe(const std::string& name, const std::vector<std::string>& args,
                      int keep_fd, int stdout_fd) {
  std::string path = NamedProbe(name);
  if (path.empty()) return -1;
  std::vector<std::string> all = {name};
  all.insert(all.end(), args.begin(), args.end());
  // Built before the fork, so the child need not allocate memory; the pointers refer to the
  // strings in `all`, which must stay unchanged until exec.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Clears close-on-exec, which would otherwise close the descriptor at execv.
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    int out = stdout_fd >= 0 ? stdout_fd : open("/dev/null", O_WRONLY);
    if (out >= 0) dup2(out, 1);
    execv(path.c_str(), argv.data());
    // _exit skips static destructors, so a child whose exec failed does not delete the folder its
    // parent still uses.
    _exit(127);
  }
  return pid;
}

int RunNamedProbe(const std::string& name, const std::vector<std::string>& args, pid_t* pid,
                  int keep_fd) {
  pid_t child = StartNamedProbe(name, args, keep_fd);
  if (pid != nullptr) *pid = child;
  if (child < 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace kestrune
