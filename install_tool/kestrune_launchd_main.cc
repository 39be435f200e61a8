// kestrune-launchd <label>: runs the supervisor of an installed job in the
// foreground (see supervisor.h). KSInstallTool starts the same code itself;
// this program is for running or debugging a supervisor by hand.
#include "install_tool/supervisor.h"
#include "platform/base/program_options.h"

int main(int argc, char** argv) {
  if (int status = kestrune::AnswerProgramOptions(argc, argv, kestrune::kSupervisorName,
                                                  kestrune::SupervisorUsage(),
                                                  kestrune::ProgramArguments::kOwn);
      status != kestrune::kRunProgram) {
    return status;
  }
  return kestrune::SupervisorMain(argc, argv);
}
