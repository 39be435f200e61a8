// kestrune: the command-line tool that loads /etc/kestrune.conf into the
// filter. `kestrune -c` makes the filter equal to the file (under
// KESTRUNE_ROOT): it applies every keyword line and removes the rules the
// filter holds that the file does not; it exits 0 when everything was
// applied, 1 otherwise.

#include <stdio.h>
#include <string.h>

#include <string>

#include "kext_client/kestrune_client.h"
#include "kext_standin/conf_target.h"
#include "platform/base/root_prefix.h"

using namespace kestrune;

namespace {

constexpr char kUsage[] =
    "usage: kestrune -c\n"
    "  loads /etc/kestrune.conf into the kestrune filter: sets its switches, adds the\n"
    "  file's rules and removes every rule the filter holds that the file does not,\n"
    "  so that after editing the file a reload also takes rules away\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || strcmp(argv[1], "-c") != 0) {
    fputs(kUsage, stderr);
    return 1;
  }
  std::string path = RootPath("/etc/kestrune.conf");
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
