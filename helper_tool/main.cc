// KSHelperTool: the root helper started on demand on its UNIX socket. It
// takes no arguments; everything it does comes through the helper channel.
#include <stdlib.h>

#include "helper_channel/ph_server.h"
#include "helper_tool/ks_commands.h"
#include "platform/base/program_options.h"

namespace {

constexpr char kUsage[] =
    "usage: KSHelperTool [--help | --version]\n"
    "  the root helper that writes /etc/kestrune.conf and starts or stops kestruned for\n"
    "  authorized callers; started by the service manager on its socket\n"
    "  --help              write this text and exit\n"
    "  --version           write the version and exit\n"
    "  LISTEN_PID          set by the service manager: the process the sockets are for\n"
    "  LISTEN_FDS          set by the service manager: the number of passed sockets\n"
    "  KESTRUNE_ROOT       root prefix of every system path (default /)\n"
    "  PHWaitForDebugger   a non-zero number: pause at start until a debugger attaches\n";

}  // namespace

int main(int argc, char** argv) {
  if (int status = kestrune::AnswerProgramOptions(argc, argv, "KSHelperTool", kUsage,
                                                  kestrune::ProgramArguments::kNone);
      status != kestrune::kRunProgram) {
    return status;
  }
  exit(kestrune::PHHelperToolMain(kestrune::kKSCommandSet, kestrune::kKSCommandProcs));
}
