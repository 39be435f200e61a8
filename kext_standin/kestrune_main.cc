// kestrune: the command-line tool that loads /etc/kestrune.conf into the
// filter. `kestrune -c` applies every keyword line of the file (under
// KESTRUNE_ROOT) and exits 0 when all were applied, 1 otherwise.

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "config/kestrune_conf.h"
#include "kext_client/kestrune_client.h"
#include "kext_standin/conf_reader.h"
#include "platform/base/root_prefix.h"

using namespace kestrune;

int main(int argc, char** argv) {
  if (argc != 2 || strcmp(argv[1], "-c") != 0) {
    fprintf(stderr, "usage: kestrune -c\n  loads /etc/kestrune.conf into the kestrune filter\n");
    return 1;
  }
  std::string path = RootPath("/etc/kestrune.conf");
  // The model reads and decodes the file as it is created (UTF-8 with or
  // without a byte-order mark, UTF-16 with one); no records means the file
  // is missing, unreadable or not text.
  KestruneConf conf;
  if (!conf.configFileArray().has_value()) {
    fprintf(stderr, "kestrune: cannot read %s\n", path.c_str());
    return 1;
  }
  const std::vector<ConfigLineRecord>& lines = *conf.configFileArray();

  KestruneClient client;
  if (!client.isKextReachable()) {
    fprintf(stderr, "kestrune: the kestrune filter cannot be reached; nothing applied\n");
    return 1;
  }
  std::vector<std::string> messages;
  size_t failed = ApplyConfLines(lines, &client, &messages);
  for (const std::string& m : messages) fprintf(stderr, "kestrune: %s: %s\n", path.c_str(), m.c_str());
  return failed == 0 ? 0 : 1;
}
