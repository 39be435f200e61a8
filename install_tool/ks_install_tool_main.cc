// KSInstallTool: see install_tool.h. Started as "kestrune-launchd" (its own
// argv[0] when it starts a supervisor) it runs as the supervisor instead, so
// that a bundle needs to carry only this one program for both.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "install_tool/install_tool.h"
#include "install_tool/job_activator.h"
#include "install_tool/supervisor.h"
#include "platform/base/program_options.h"

namespace {

constexpr char kUsage[] =
    "usage: KSInstallTool install <label> <helper tool> <job file> | enable <label>\n"
    "  installs the helper tool <label> and its job file and starts its job (install),\n"
    "  or starts the installed job again (enable); run as root\n"
    "  --help                    write this text and exit\n"
    "  --version                 write the version and exit\n"
    "  KESTRUNE_ROOT             root prefix of every system path (default /)\n"
    "  KESTRUNE_SERVICE_MANAGER  systemd or supervisor (default: systemd when it runs)\n";

}  // namespace

int main(int argc, char** argv) {
  // Descriptors 0 to 2 must be open, or a file opened later could become
  // "standard output" and receive the reply lines.
  int fd = open("/dev/null", O_RDWR);
  while (fd >= 0 && fd <= 2) fd = open("/dev/null", O_RDWR);
  if (fd > 2) close(fd);
  const char* name = argc > 0 ? strrchr(argv[0], '/') : nullptr;
  name = name != nullptr ? name + 1 : (argc > 0 ? argv[0] : "");
  if (strcmp(name, kestrune::kSupervisorName) == 0) {
    if (int status = kestrune::AnswerProgramOptions(argc, argv, kestrune::kSupervisorName,
                                                    kestrune::SupervisorUsage(),
                                                    kestrune::ProgramArguments::kOwn);
        status != kestrune::kRunProgram) {
      return status;
    }
    return kestrune::SupervisorMain(argc, argv);
  }
  if (int status = kestrune::AnswerProgramOptions(argc, argv, "KSInstallTool", kUsage,
                                                  kestrune::ProgramArguments::kOwn);
      status != kestrune::kRunProgram) {
    return status;
  }
  // An option is a caller's mistake, not a failed installation: no reply
  // lines, the usage and the usage status.
  if (argc > 1 && argv[1][0] == '-') {
    fputs(kUsage, stderr);
    return 2;
  }

  std::string systemctl = kestrune::FindSystemctl();
  kestrune::CommandRunner* runner = kestrune::DefaultCommandRunner();
  std::unique_ptr<kestrune::JobActivator> activator;
  if (kestrune::SystemdIsServiceManager(runner, systemctl)) {
    activator = std::make_unique<kestrune::SystemdActivator>(runner, systemctl);
  } else {
    activator = std::make_unique<kestrune::SupervisorActivator>("/proc/self/exe",
                                                                kestrune::kSupervisorName);
  }
  return kestrune::InstallToolMain(argc, argv, activator.get(), stdout);
}
