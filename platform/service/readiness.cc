#include "platform/service/readiness.h"

#include <systemd/sd-daemon.h>

namespace kestrune {

bool NotifyServiceReady(const std::string& status) {
  std::string message = "READY=1";
  if (!status.empty()) message += "\nSTATUS=" + status;
  // unset_environment = 1: the variable is for this process only.
  return sd_notify(1, message.c_str()) > 0;
}

}  // namespace kestrune
