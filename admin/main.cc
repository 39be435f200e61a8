// kestrune: the administrator's command line of the filter (see
// admin_command.h), and `kestrune -c`, which makes the filter equal to
// /etc/kestrune.conf (under KESTRUNE_ROOT): it applies every keyword line and
// removes the rules the filter holds that the file does not; it exits 0 when
// everything was applied, 1 otherwise, 2 for a usage error.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kext_client/kestrune_client.h"
#include "admin/admin_command.h"
#include "config/conf_target.h"
#include "platform/base/log.h"
#include "platform/base/program_options.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"

using namespace kestrune;

namespace {

constexpr char kUsage[] =
    "usage: kestrune COMMAND | -c | --help | --version\n"
    "  status [--json]         the filter's state: reachable, switches, rule count, daemon\n"
    "  rules [--json]          the filter's rules, one rule text a line\n"
    "  processes               the filter's process list: pid, command, path, SHA-1, tab between\n"
    "  add RULE                adds RULE to the filter and to /etc/kestrune.conf\n"
    "  delete [--yes] N|NAME|RULE\n"
    "                          removes from the filter and /etc/kestrune.conf rule N of\n"
    "                          `kestrune rules` (counting from 1), every rule of the\n"
    "                          application NAME (listed, then asked on a terminal; --yes\n"
    "                          elsewhere), or the rule RULE\n"
    "  enable                  turns filtering on (saved in /etc/kestrune.conf)\n"
    "  disable                 turns filtering off (saved in /etc/kestrune.conf)\n"
    "  set SWITCH on|off       SWITCH: whitelist, blockallout, blockincon, checkhash, ask\n"
    "  set loglevel N          the filter's log level, a number from 0\n"
    "  questions               the connections held for an answer (with ask on)\n"
    "  answer N allow|deny once|quit|restart|always\n"
    "                          answers question N: for this connection, until the\n"
    "                          application quits, until the filter restarts, or for good\n"
    "  answers [delete NAME]   the answers kept, or removes NAME's\n"
    "  -c                      loads /etc/kestrune.conf into the filter: sets its switches,\n"
    "                          adds the file's rules and removes every rule the filter holds\n"
    "                          that the file does not, so that a reload also takes rules away\n"
    "  --help                  write this text and exit\n"
    "  --version               write the version and exit\n"
    "  KESTRUNE_ROOT           root prefix of every system path (default /)\n"
    "  A change needs root or the polkit action system.preferences.security.\n"
    "exit status: 0 done, 1 refused or failed, 2 usage error\n";

}  // namespace

int main(int argc, char** argv) {
  if (int status = AnswerProgramOptions(argc, argv, "kestrune", kUsage, ProgramArguments::kOwn);
      status != kRunProgram) {
    return status;
  }
  if (argc >= 2 && IsAdminCommand(argv[1])) {
    AdminServices services;
    services.euid = geteuid();
    // A question is asked only of a person at a terminal.
    if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) services.answers = stdin;
    return RunAdminCommand(argc, argv, services, stdout, stderr);
  }
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  if (strcmp(argv[1], "-c") != 0) {
    // What was wrong, then the usage, as every program of the system
    // answers an unknown option.
    fprintf(stderr, "kestrune: %s\n", UnknownCommandMessage(argv[1]).c_str());
    fputs(kUsage, stderr);
    return 2;
  }
  if (argc != 2) {
    fputs("kestrune: -c takes no argument (see kestrune --help)\n", stderr);
    return 2;
  }
  // The client's log lines name calls and options: they go to the system
  // log, and the person is told the outcome in the lines below.
  SetLogSink(SystemLogSink());
  std::string path = RootPath(kConfigFilePath);
  KestruneClient client;
  ClientConfTarget target(&client);
  ConfLoadResult result = LoadConfFile(path, &target);
  if (result.status == ConfLoadResult::Status::kUnreachable) {
    fprintf(stderr, "kestrune: the kestrune filter cannot be reached; nothing applied\n");
    return 1;
  }
  if (result.status != ConfLoadResult::Status::kLoaded) {
    fprintf(stderr, "kestrune: cannot read %s: %s; nothing applied\n", path.c_str(),
            result.messages.empty() ? "unknown error" : result.messages.front().c_str());
    return 1;
  }
  for (const std::string& m : result.messages) {
    fprintf(stderr, "kestrune: %s: %s\n", path.c_str(), m.c_str());
  }
  if (result.removed > 0) {
    fprintf(stderr, "kestrune: removed %zu rule%s that %s not in %s\n", result.removed,
            result.removed == 1 ? "" : "s", result.removed == 1 ? "is" : "are", path.c_str());
  }
  return result.failed == 0 ? 0 : 1;
}
