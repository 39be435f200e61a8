#include "install_tool/job_activator.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "install_tool/file_transaction.h"
#include "install_tool/supervisor.h"
#include "install_tool/systemd_units.h"
#include "platform/base/root_prefix.h"

namespace kestrune {

SystemdActivator::SystemdActivator(CommandRunner* runner, std::string systemctl_path)
    : runner_(runner), systemctl_(std::move(systemctl_path)) {}

SysResult SystemdActivator::Systemctl(const std::vector<std::string>& args) {
  // Quiet: the install tool runs for a person's command (the notifier's
  // repair, `kestrune add`), who is told the outcome by that command;
  // systemctl's notes ("Created symlink ...") are not theirs. Its errors
  // still reach standard error.
  std::vector<std::string> argv = {systemctl_, "--quiet"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  std::string command = "systemctl";
  for (const std::string& arg : args) command += " " + arg;
  if (int err = runner_->Run(argv, &status); err != 0) {
    return SysResult::FromErrno(err, "cannot run " + command);
  }
  if (status != 0) {
    return SysResult::Fail(EIO, command + " exited with status " + std::to_string(status));
  }
  return SysResult::Ok();
}

SysResult SystemdActivator::Deactivate(std::string_view label, bool* was_active) {
  std::string socket = SocketUnitName(label);
  std::string service = ServiceUnitName(label);
  *was_active = Systemctl({"is-active", socket}).ok();
  if (!*was_active) return SysResult::Ok();
  // The service first, so that the socket's stop does not race a running tool.
  return Systemctl({"stop", service, socket});
}

SysResult SystemdActivator::Activate(const JobFile& job) {
  std::string prefix = RootPrefix();
  std::string socket_text, service_text;
  if (!RenderSocketUnit(job, prefix, &socket_text) ||
      !RenderServiceUnit(job, prefix, &service_text)) {
    return SysResult::Fail(
        EINVAL, "the job's socket path or arguments cannot be written into a systemd unit");
  }
  std::string unit_dir = RootPath("/etc/systemd/system");
  std::string socket = SocketUnitName(job.label);
  std::string service = ServiceUnitName(job.label);
  std::string socket_file = unit_dir + "/" + socket;
  std::string service_file = unit_dir + "/" + service;

  FileTransaction units;
  int err = units.StageContent(socket_file, socket_text, 0644);
  if (err == 0) err = units.StageContent(service_file, service_text, 0644);
  if (err == 0) err = units.Apply();
  if (err != 0) return SysResult::FromErrno(err, "cannot write the units into " + unit_dir);
  // Under a root prefix the units stay in the prefix and are linked into
  // systemd's runtime folder only, so nothing outlives a reboot and the
  // machine's own /etc is not touched; without one they are enabled.
  SysResult r = SysResult::Ok();
  if (!prefix.empty()) r = Systemctl({"--runtime", "--force", "link", socket_file, service_file});
  if (r.ok()) r = Systemctl({"daemon-reload"});
  if (r.ok() && prefix.empty()) r = Systemctl({"enable", socket});
  if (r.ok()) r = Systemctl({"restart", socket});
  if (r.ok()) {
    units.Finish();
    return r;
  }
  // Undo: stop and unlink what was started, put the old unit files back. The
  // failure reported is the one above; these are best effort.
  Systemctl({"stop", service, socket}).IgnoreError();
  if (prefix.empty()) {
    Systemctl({"disable", socket}).IgnoreError();
  } else {
    Systemctl({"--runtime", "disable", socket, service}).IgnoreError();
  }
  units.Rollback();
  Systemctl({"daemon-reload"}).IgnoreError();
  return r;
}

SupervisorActivator::SupervisorActivator(std::string program, std::string argv0)
    : program_(std::move(program)), argv0_(std::move(argv0)) {}

SysResult SupervisorActivator::Deactivate(std::string_view label, bool* was_active) {
  return StopSupervisor(label, was_active);
}

SysResult SupervisorActivator::Activate(const JobFile& job) {
  // A supervisor that is still running (an earlier one that would not stop
  // is reported by Deactivate) would keep the socket: never start a second.
  if (pid_t pid = RunningSupervisorPid(job.label); pid != 0) {
    return SysResult::Fail(
        EBUSY, "a supervisor of this job is already running (pid " + std::to_string(pid) + ")");
  }
  return StartSupervisor(program_, argv0_, job.label);
}

std::string FindSystemctl() {
  for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

bool SystemdIsServiceManager(CommandRunner* runner, const std::string& systemctl_path) {
  if (const char* forced = getenv("KESTRUNE_SERVICE_MANAGER")) {
    if (strcmp(forced, "systemd") == 0) return true;
    if (strcmp(forced, "supervisor") == 0) return false;
  }
  std::ifstream comm("/proc/1/comm");
  std::string name;
  if (!std::getline(comm, name) || name != "systemd") return false;
  struct stat st;
  if (stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (systemctl_path.empty()) return false;
  int status = 0;
  return runner->Run({systemctl_path, "show", "--property=Version"}, &status) == 0 && status == 0;
}

}  // namespace kestrune
