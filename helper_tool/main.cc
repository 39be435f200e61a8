// KSHelperTool: the root helper started on demand on its UNIX socket. It
// takes no arguments; everything it does comes through the helper channel.
#include <stdlib.h>

#include "helper_channel/ph_server.h"
#include "helper_tool/ks_commands.h"

int main() { exit(kestrune::PHHelperToolMain(kestrune::kKSCommandSet, kestrune::kKSCommandProcs)); }
