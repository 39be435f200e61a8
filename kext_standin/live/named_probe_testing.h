// Processes with a name of a test's choosing: a copy of ks_named_probe under
// that name, so that the name is the one the kernel gives at exec (the only
// one the filters go by; a rename counts for nothing).
#ifndef KESTRUNE_KEXT_STANDIN_LIVE_NAMED_PROBE_TESTING_H_
#define KESTRUNE_KEXT_STANDIN_LIVE_NAMED_PROBE_TESTING_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrune {

// The path of a copy of ks_named_probe named `name` (at most 15 bytes), made
// on first use in a folder of this process's own that goes at its exit.
// Empty when the program cannot be found ($KESTRUNE_BUILD_DIR, else beside
// the test program's build folder) or copied.
std::string NamedProbe(const std::string& name);

// Runs the probe named `name` with `args` and waits for it: its exit status
// (-1 when it could not start or did not exit), and its pid in *pid.
// `keep_fd`, when not -1, stays open in it under the same number.
int RunNamedProbe(const std::string& name, const std::vector<std::string>& args,
                  pid_t* pid = nullptr, int keep_fd = -1);

// Starts it without waiting: its pid, or -1. Its output goes to
// `stdout_fd` (-1: /dev/null).
pid_t StartNamedProbe(const std::string& name, const std::vector<std::string>& args,
                      int keep_fd = -1, int stdout_fd = -1);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_LIVE_NAMED_PROBE_TESTING_H_
