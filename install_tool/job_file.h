// The job file that the install tool is given: an XML property list in the
// launchd job format, of which the tool uses the label, the program and its
// arguments and the one listening UNIX socket ("Sockets" / "MasterSocket").
#ifndef KESTRUNE_INSTALL_TOOL_JOB_FILE_H_
#define KESTRUNE_INSTALL_TOOL_JOB_FILE_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/sys_result.h"

namespace kestrune {

// Job files larger than this are refused before parsing.
constexpr size_t kMaxJobFileBytes = 1 << 20;

// The parts of a job file that activating it needs. Paths are system paths as
// the file states them ("/var/run/x.socket"), not yet under the root prefix.
struct JobFile {
  std::string label;
  std::vector<std::string> program_arguments;  // at least one: the program
  std::string sock_path_name;                  // absolute
  unsigned sock_path_mode = 0600;              // "SockPathMode", 0 to 0777
};

// Returns true when `label` can name the job's files and units: 1 to 255
// characters of letters, digits, ".", "-" and "_", not starting with ".".
// (A bundle identifier is of that form; anything else could leave the
// folders the files are put in or break a unit name.)
bool IsValidLabel(std::string_view label);

// The files of the job `label` under the current root prefix (KESTRUNE_ROOT).
struct JobPaths {
  std::string tool;            // /Library/PrivilegedHelperTools/<label>
  std::string job_file;        // /Library/LaunchDaemons/<label>.plist
  std::string supervisor_pid;  // /var/run/kestrune-launchd/<label>.pid
  std::string install_lock;    // /var/run/kestrune-launchd/<label>.lock
};
// `label` must satisfy IsValidLabel. Reads KESTRUNE_ROOT on every call.
JobPaths PathsForLabel(std::string_view label);

// The system path (unprefixed) that a job's program must have: the place the
// install tool copies the helper tool to.
std::string InstalledToolSystemPath(std::string_view label);

// Parses the job file text `xml` and checks it for the job `expected_label`:
// a dictionary whose "Label" is `expected_label`, whose "ProgramArguments" is
// a non-empty array of strings starting with the installed tool's path, and
// whose "Sockets" has a "MasterSocket" dictionary with an absolute
// "SockPathName" (no "." or ".." component), "SockFamily" "Unix" and
// "SockType" "Stream" when given, and a "SockPathMode" from 0 to 0777 when
// given. Other keys ("Disabled", "OnDemand", "ServiceIPC", ...) are accepted
// and not used. The text is checked before libplist sees it: at most
// kMaxJobFileBytes, no NUL byte, at most 64 nested arrays and dictionaries; a
// leading UTF-8 byte-order mark is dropped.
// Succeeds and fills `*job`, or fails with a Linux error number (EINVAL for
// a malformed or unacceptable file, EFBIG for one too large) and a one-line
// reason, `*job` unchanged. Thread-safe.
SysResult ParseJobFile(std::string_view xml, std::string_view expected_label, JobFile* job);

}  // namespace kestrune

#endif  // KESTRUNE_INSTALL_TOOL_JOB_FILE_H_
