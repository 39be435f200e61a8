#include "install_tool/systemd_units.h"

#include <stdio.h>

#include "platform/base/root_prefix.h"

namespace kestrune {

std::string SocketUnitName(std::string_view label) { return std::string(label) + ".socket"; }
std::string ServiceUnitName(std::string_view label) { return std::string(label) + ".service"; }

bool QuoteUnitWord(std::string_view word, bool for_command, std::string* out) {
  std::string quoted = "\"";
  for (char c : word) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
    switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '%': quoted += "%%"; break;
      case '$': quoted += for_command ? "$$" : "$"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  *out = std::move(quoted);
  return true;
}

bool RenderSocketUnit(const JobFile& job, std::string_view root_prefix, std::string* unit) {
  // ListenStream= takes the path as it stands (no quotes), but specifiers
  // are expanded in it; a leading "/" tells systemd that it is a path.
  std::string path = std::string(root_prefix) + LinuxSystemPath(job.sock_path_name);
  std::string escaped;
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ') return false;
    if (c == '%') escaped += '%';
    escaped += c;
  }
  char mode[8];
  snprintf(mode, sizeof(mode), "%04o", job.sock_path_mode);
  *unit = "# Made by KSInstallTool from /Library/LaunchDaemons/" + job.label + ".plist\n"
          "[Unit]\n"
          "Description=Socket of the privileged helper " + job.label + "\n"
          "\n"
          "[Socket]\n"
          "ListenStream=" + escaped + "\n"
          "SocketMode=" + mode + "\n"
          "Accept=no\n"
          "\n"
          "[Install]\n"
          "WantedBy=sockets.target\n";
  return true;
}

bool RenderServiceUnit(const JobFile& job, std::string_view root_prefix, std::string* unit) {
  std::string exec;
  for (size_t i = 0; i < job.program_arguments.size(); ++i) {
    std::string word = job.program_arguments[i];
    if (i == 0) word = std::string(root_prefix) + LinuxSystemPath(word);
    std::string quoted;
    if (!QuoteUnitWord(word, true, &quoted)) return false;
    if (i > 0) exec += ' ';
    exec += quoted;
  }
  std::string environment;
  if (!root_prefix.empty()) {
    std::string quoted;
    if (!QuoteUnitWord("KESTRUNE_ROOT=" + std::string(root_prefix), false, &quoted)) return false;
    environment = "Environment=" + quoted + "\n";
  }
  // The helper writes the configuration file (replaced through a new file
  // in its folder, so the folder must be writable) and the daemon's run
  // file, each under the root prefix.
  std::string writable;
  for (const char* dir : {"/etc", "/var/tmp"}) {
    std::string quoted;
    if (!QuoteUnitWord(std::string(root_prefix) + dir, false, &quoted)) return false;
    writable += (writable.empty() ? "" : " ") + quoted;
  }
  std::string socket = SocketUnitName(job.label);
  *unit = "# Made by KSInstallTool from /Library/LaunchDaemons/" + job.label + ".plist\n"
          "[Unit]\n"
          "Description=Privileged helper " + job.label + "\n"
          "Requires=" + socket + "\n"
          "After=" + socket + "\n"
          "\n"
          "[Service]\n"
          "Type=simple\n"
          "ExecStart=" + exec + "\n" + environment +
          "\n"
          "# Of root's powers it needs one: CAP_CHOWN, to keep the owner of a\n"
          "# configuration file that is not root's when it replaces it. The\n"
          "# callers' rights are polkit's to grant, over the system bus.\n"
          "CapabilityBoundingSet=CAP_CHOWN\n"
          "AmbientCapabilities=\n"
          "NoNewPrivileges=yes\n"
          "ProtectSystem=strict\n"
          "ReadWritePaths=" + writable + "\n"
          "ProtectHome=yes\n"
          "# Not PrivateTmp: the run file in /var/tmp must be the one that the\n"
          "# daemon's path unit watches.\n"
          "PrivateTmp=no\n"
          "PrivateDevices=yes\n"
          "PrivateMounts=yes\n"
          "# Its peers and the system bus are UNIX sockets, reached by path.\n"
          "PrivateNetwork=yes\n"
          "RestrictAddressFamilies=AF_UNIX\n"
          "IPAddressDeny=any\n"
          "ProtectKernelTunables=yes\n"
          "ProtectKernelModules=yes\n"
          "ProtectKernelLogs=yes\n"
          "ProtectControlGroups=yes\n"
          "ProtectClock=yes\n"
          "ProtectHostname=yes\n"
          "RestrictNamespaces=yes\n"
          "RestrictRealtime=yes\n"
          "RestrictSUIDSGID=yes\n"
          "LockPersonality=yes\n"
          "MemoryDenyWriteExecute=yes\n"
          "SystemCallArchitectures=native\n"
          "SystemCallFilter=@system-service\n"
          "SystemCallErrorNumber=EPERM\n"
          "DevicePolicy=closed\n"
          "UMask=0022\n";
  return true;
}

}  // namespace kestrune
