// The administrator's command line of `kestrune`: read the filter's state
// and rules, change them, and keep /etc/kestrune.conf equal to the filter.
//
//   kestrune status [--json]        reachable, the seven switches, rule count, daemon
//   kestrune rules [--json]         the filter's rules, one rule text a line
//   kestrune processes              the filter's process list (what kestruned told it)
//   kestrune add RULE               prints what it added
//   kestrune delete [--yes] N|NAME|RULE
//                                   line N of `rules`, every rule of the
//                                   application NAME (listed, then asked on
//                                   a terminal, or --yes), or the rule text
//   kestrune enable | disable
//   kestrune set whitelist|blockallout|blockincon|checkhash|ask on|off
//   kestrune set loglevel N
//   kestrune questions              the questions waiting for an answer (Ask)
//   kestrune answer N allow|deny once|quit|restart|always
//   kestrune answers [delete NAME]  the answers kept by name, and the removal of one
//
// A change goes to the filter first; then the configuration model renders
// what the filter holds and the file is written: by the model itself when
// the caller is root, otherwise through the helper tool under the caller's
// authorization for the right "system.preferences.security", as the
// notifier writes it. The filter decides itself whom it lets change it.
// When the file cannot be written the change is taken back from the filter,
// so that the filter and the file never disagree after a command; the
// message says what was and was not done.
//
// Each change prints what it did on `out`. Exit statuses: 0 done, 1 refused
// or failed, 2 usage error (a malformed rule among them).
#ifndef KESTRUNE_ADMIN_ADMIN_COMMAND_H_
#define KESTRUNE_ADMIN_ADMIN_COMMAND_H_

#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "config_editor/kestrune_conf_gui.h"
#include "platform/auth/authorization.h"
#include "platform/base/sys_result.h"
#include "platform/kernctl/kernctl.h"

namespace kestrune {

inline constexpr int kAdminDone = 0;
inline constexpr int kAdminFailed = 1;
inline constexpr int kAdminUsage = 2;

// What the commands work with; borrowed, each outliving the call. Null
// members: the real services.
struct AdminServices {
  KernelControl* control = nullptr;
  Authorization* authorization = nullptr;
  // The editor's services for a write through the helper tool; its control
  // is set to `control`.
  ConfGuiServices editor;
  // The caller's effective user id (root writes the file itself).
  uid_t euid = 0;
  // Where the answer to a question is read (delete NAME): the terminal, or
  // null when there is none, and the command then needs --yes. Borrowed.
  FILE* answers = nullptr;
};

// Checks that `rule` can be given to the filter. The rule is taken as a
// "ksAddApp:" line's value and checked as `kestrune -c` checks one (UTF-8,
// no NUL byte, not empty after normalizing); a line break is refused too,
// since the file keeps each rule on one line. On success *normalized is the
// rule as the file would give it; on failure EINVAL with why in the
// message, *normalized untouched. Pure.
SysResult CheckAdminRule(std::string_view rule, std::string* normalized);

// Checks the parts of a rule `add` is given, beyond CheckAdminRule: a name,
// an address that is "*", an address, an octet pattern or a range (its
// characters only), a port that is "*", 0-65535 or a range of those, a
// digest of 40 hexadecimal digits; empty parts and the path are free. OK,
// or EINVAL with the part that is wrong. Pure.
SysResult CheckRuleShape(std::string_view rule);

// Whether kestruned runs, from the record lock on its pid file (under the
// root prefix): its holder's pid, 0 when nobody holds it or there is no
// file. Any thread.
pid_t RunningDaemonPid();

// Runs the command argv[1..] (argv[0] is the program). Writes results to
// `out`, messages to `err`. Returns the exit status. The main thread of a
// command-line program.
int RunAdminCommand(int argc, char** argv, const AdminServices& services, FILE* out, FILE* err);

// What the usage error says of a word that is no command: it names the
// word ("unknown command \"frobnicate\""). Pure.
std::string UnknownCommandMessage(std::string_view word);

// True when argv[1] names one of the commands above.
bool IsAdminCommand(std::string_view word);

// The JSON string literal of `text` (quotes included; bytes that are not
// UTF-8 become U+FFFD). Pure.
std::string JsonString(std::string_view text);

}  // namespace kestrune

#endif  // KESTRUNE_ADMIN_ADMIN_COMMAND_H_
