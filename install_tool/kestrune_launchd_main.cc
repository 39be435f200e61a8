// kestrune-launchd <label>: runs the supervisor of an installed job in the
// foreground (see supervisor.h). KSInstallTool starts the same code itself;
// this program is for running or debugging a supervisor by hand.
#include "install_tool/supervisor.h"

int main(int argc, char** argv) { return kestrune::SupervisorMain(argc, argv); }
