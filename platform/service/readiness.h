// Telling the service manager that a service is ready. A unit of
// Type=notify counts its service as started only when the service says so,
// so units ordered after it (and `systemctl start`) wait until it serves.
// launchd has no such message; there a job is ready when it runs.
#ifndef KESTRUNE_PLATFORM_SERVICE_READINESS_H_
#define KESTRUNE_PLATFORM_SERVICE_READINESS_H_

#include <string>

namespace kestrune {

// Sends "READY=1" (and, when `status` is not empty, "STATUS=<status>") to
// the service manager named by NOTIFY_SOCKET, then removes NOTIFY_SOCKET
// from the environment so that child processes do not speak for this one.
// Returns true when sent, false when no service manager listens (not
// started by one) or the message could not be sent; either way the program
// goes on. Call once, from the main thread.
bool NotifyServiceReady(const std::string& status = "");

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_SERVICE_READINESS_H_
