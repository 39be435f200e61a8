// The systemd units that stand for a job where systemd is the service
// manager: a socket unit listening on the job's socket (Accept=no, so the
// tool gets the listening socket itself) and a service unit running the
// job's program, started by the socket at the first connection.
#ifndef KESTRUNE_INSTALL_TOOL_SYSTEMD_UNITS_H_
#define KESTRUNE_INSTALL_TOOL_SYSTEMD_UNITS_H_

#include <string>
#include <string_view>

#include "install_tool/job_file.h"

namespace kestrune {

// Unit names of the job `label`: "<label>.socket" and "<label>.service".
std::string SocketUnitName(std::string_view label);
std::string ServiceUnitName(std::string_view label);

// Quotes one word for a unit file's command line (`for_command`) or for an
// Environment= assignment: wrapped in double quotes, with "\" and """
// escaped by "\" and "%" doubled (systemd's specifiers); on a command line
// "$" is doubled as well (variable expansion, which Environment= lacks).
// Returns false when the word holds a control character, which no unit line
// can carry.
bool QuoteUnitWord(std::string_view word, bool for_command, std::string* out);

// Renders the units of `job` with every system path under `root_prefix` (the
// value of RootPrefix(): "" or a folder without trailing "/"). The service
// gets KESTRUNE_ROOT in its environment when the prefix is not empty. Returns
// false when a path or argument cannot be written into a unit (a control
// character); the outputs are then unspecified. The service is confined as
// a root helper that writes only the configuration file and the daemon's run
// file needs: one capability (CAP_CHOWN), a read-only system but for /etc
// and /var/tmp (under the prefix), no network but UNIX sockets, the system
// call set of a service. Pure; thread-safe.
bool RenderSocketUnit(const JobFile& job, std::string_view root_prefix, std::string* unit);
bool RenderServiceUnit(const JobFile& job, std::string_view root_prefix, std::string* unit);

}  // namespace kestrune

#endif  // KESTRUNE_INSTALL_TOOL_SYSTEMD_UNITS_H_
