// kestrune: the command-line tool that loads /etc/kestrune.conf into the
// filter. `kestrune -c` applies every keyword line of the file (under
// KESTRUNE_ROOT) and exits 0 when all were applied, 1 otherwise.

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kext_client/kestrune_client.h"
#include "kext_standin/conf_reader.h"
#include "platform/root_prefix.h"

using namespace kestrune;

int main(int argc, char** argv) {
  if (argc != 2 || strcmp(argv[1], "-c") != 0) {
    fprintf(stderr, "usage: kestrune -c\n  loads /etc/kestrune.conf into the kestrune filter\n");
    return 1;
  }
  std::string path = RootPath("/etc/kestrune.conf");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "kestrune: cannot read %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<ConfLine> lines = ParseConfText(text.str());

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
