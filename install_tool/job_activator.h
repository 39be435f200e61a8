// Turning an installed job into a running one, for the service manager in
// charge: systemd units where systemd is process 1, otherwise the
// kestrune-launchd supervisor.
#ifndef KESTRUNE_INSTALL_TOOL_JOB_ACTIVATOR_H_
#define KESTRUNE_INSTALL_TOOL_JOB_ACTIVATOR_H_

#include <string>
#include <string_view>

#include "install_tool/command_runner.h"
#include "install_tool/job_file.h"
#include "platform/base/sys_result.h"

namespace kestrune {

class JobActivator {
 public:
  virtual ~JobActivator() = default;
  // Stops the job `label` if it is active, so that its files may be replaced.
  // Sets `*was_active`. Fails with a Linux error number and the reason; the
  // job is then as it was.
  virtual SysResult Deactivate(std::string_view label, bool* was_active) = 0;
  // Activates `job`, whose tool and job file are installed, so that its
  // socket accepts connections once this succeeds. On failure returns a
  // Linux error number with the reason, and leaves nothing of the attempt
  // behind (the job inactive).
  virtual SysResult Activate(const JobFile& job) = 0;
};

// Activation through systemd: "<label>.socket" and "<label>.service" written
// to /etc/systemd/system (under the root prefix) and started with systemctl.
// `runner` is borrowed and must outlive the activator. One thread only.
class SystemdActivator : public JobActivator {
 public:
  SystemdActivator(CommandRunner* runner, std::string systemctl_path);
  SysResult Deactivate(std::string_view label, bool* was_active) override;
  SysResult Activate(const JobFile& job) override;

 private:
  // Runs systemctl with `args`; succeeds when it ran and exited 0, else
  // fails with EIO (or the error that kept it from starting) and a message
  // that names the command.
  SysResult Systemctl(const std::vector<std::string>& args);
  CommandRunner* runner_;
  std::string systemctl_;
};

// Activation through the kestrune-launchd supervisor (see supervisor.h):
// `program` is the executable that runs as the supervisor when started with
// `argv0` as its argv[0] (KSInstallTool starts itself, "/proc/self/exe", as
// "kestrune-launchd"). One thread only.
class SupervisorActivator : public JobActivator {
 public:
  SupervisorActivator(std::string program, std::string argv0);
  SysResult Deactivate(std::string_view label, bool* was_active) override;
  SysResult Activate(const JobFile& job) override;

 private:
  std::string program_;
  std::string argv0_;
};

// Returns true when systemd manages this machine's services: process 1 is
// systemd, /run/systemd/system exists and `systemctl show` answers through
// `runner`. The environment variable KESTRUNE_SERVICE_MANAGER, when set to
// "systemd" or "supervisor", decides instead (tests and demos on a systemd
// machine use "supervisor" to keep their jobs out of systemd).
bool SystemdIsServiceManager(CommandRunner* runner, const std::string& systemctl_path);

// The path of systemctl on this machine ("/usr/bin/systemctl" or
// "/bin/systemctl"), "" when neither exists.
std::string FindSystemctl();

}  // namespace kestrune

#endif  // KESTRUNE_INSTALL_TOOL_JOB_ACTIVATOR_H_
