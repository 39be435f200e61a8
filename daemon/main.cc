// kestruned: tells the kernel filter about every running process and the
// digest of its executable, and keeps that list current. No arguments.
#include <stdlib.h>
#include <sys/resource.h>

#include "daemon/kernel_queue_choice.h"
#include "daemon/kestruned.h"
#include "platform/bpf/proc_events_bpf.h"
#include "platform/base/program_options.h"

namespace {

constexpr char kUsage[] =
    "usage: kestruned [--help | --version]\n"
    "  tells the filter about every running process and the SHA-1 of its executable,\n"
    "  and keeps that list current, until SIGINT or SIGTERM\n"
    "  --help         write this text and exit\n"
    "  --version      write the version and exit\n"
    "  KESTRUNE_ROOT  root prefix of every system path (default /)\n";

}  // namespace

int main(int argc, char** argv) {
  if (int status = kestrune::AnswerProgramOptions(argc, argv, "kestruned", kUsage,
                                                  kestrune::ProgramArguments::kNone);
      status != kestrune::kRunProgram) {
    return status;
  }
  // The process table keeps descriptors of the processes it lists so that a
  // rescan stays cheap; give it the room the hard limit allows.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // BPF tracepoints work in any network namespace (a container with a
  // private network too); the process connector only in the initial one.
  kestrune::KernelQueueChoice queue({{kestrune::BpfKernelQueue(), "BPF tracepoints"},
                                     {kestrune::DefaultKernelQueue(), "the process connector"}});
  kestrune::DaemonServices services = kestrune::DefaultDaemonServices();
  services.queue = &queue;
  kestrune::KestrunedDaemon daemon(services);
  int status = daemon.Run();
  // The pid file's lock ends with the process; nothing else is cleaned up.
  exit(status);
}
