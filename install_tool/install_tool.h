// KSInstallTool: installs and activates the privileged helper tool's
// on-demand socket job, run as root by the helper library's repair step.
//
//   KSInstallTool install <label> <helper tool> <job file>
//   KSInstallTool enable <label>
//
// It writes "cricket<pid>bat\n" first, then "oK\n" or "FailUrE <n>\n", n a
// non-zero error number in the helper channel's (Darwin) numbering.
#ifndef KESTRUNE_INSTALL_TOOL_INSTALL_TOOL_H_
#define KESTRUNE_INSTALL_TOOL_INSTALL_TOOL_H_

#include <stdio.h>

#include <string>
#include <string_view>

#include "install_tool/job_activator.h"
#include "platform/base/sys_result.h"

namespace kestrune {

// "install": copies `tool_source` to /Library/PrivilegedHelperTools/<label>
// (0755) and `job_source`, once checked (ParseJobFile), to
// /Library/LaunchDaemons/<label>.plist (0644), all under the root prefix,
// then activates the job through `activator` (after stopping an active one).
// All or nothing: on any failure the files that were there before are back,
// new ones are gone, and a job that was active before is active again.
// Fails with a Linux error number and the reason. Serialised per label
// against other install tools by a lock file. One thread only.
SysResult InstallJob(std::string_view label, const std::string& tool_source,
                     const std::string& job_source, JobActivator* activator);

// "enable": activates the installed job of `label` (restarting it when it is
// active). ENOENT when the tool or the job file is not installed. Fails with
// a Linux error number and the reason.
SysResult EnableJob(std::string_view label, JobActivator* activator);

// Runs the tool's command line `argv` (argv[0] the program) with `activator`
// and writes the reply lines to `out` (the process id line first, flushed at
// once) and reasons to standard error. Returns the exit status: 0 after "oK",
// 1 after "FailUrE".
int InstallToolMain(int argc, char** argv, JobActivator* activator, FILE* out);

}  // namespace kestrune

#endif  // KESTRUNE_INSTALL_TOOL_INSTALL_TOOL_H_
