// The helper tool's commands: the command table that KestruneNotify and
// KSHelperTool both build in, and the helper tool's procedures.
#ifndef KESTRUNE_HELPER_TOOL_KS_COMMANDS_H_
#define KESTRUNE_HELPER_TOOL_KS_COMMANDS_H_

#include "helper_channel/ph_command.h"
#include "helper_channel/ph_transport.h"  // readErr, writErr
#include "platform/base/system_paths.h"

namespace kestrune {

inline constexpr char kKSWriteConfigFileCommand[] = "WriteConfigFile";
inline constexpr char kKSStartKestrunedCommand[] = "StartKestruned";
inline constexpr char kKSStopKestrunedCommand[] = "StopKestruned";
inline constexpr char kKSConfigFileContentsKey[] = "ConfigFileContents";

// "WriteConfigFile", "StartKestruned", "StopKestruned", each needing the
// right "system.preferences.security", then the end entry.
extern const PHCommandEntry kKSCommandSet[];
// DoWriteConfigFile, DoStartKestruned, DoStopKestruned, then null.
extern const PHCommandHandler kKSCommandProcs[];

// Writes the request's "ConfigFileContents" string as /etc/kestrune.conf,
// replacing the file atomically (mode 0644 for a new file). 0; readErr when
// the key is missing or not a string (the file stays as it was); writErr
// when the file cannot be written (the old file stays whole). Logs one debug
// line.
// Contracts (assertions naming KSHelperTool): auth, request and response set.
OSStatus DoWriteConfigFile(AuthorizationRef auth, const void* userData, const PlistRef& request,
                           const PlistRef& response, aslclient asl, aslmsg aslMsg);

// Writes "run" to /var/tmp/kestruned.run (created or replaced). 0 or
// writErr.
OSStatus DoStartKestruned(AuthorizationRef auth, const void* userData, const PlistRef& request,
                          const PlistRef& response, aslclient asl, aslmsg aslMsg);

// Deletes /var/tmp/kestruned.run (writErr when that fails; nothing else is
// done), reads /var/run/kestruned.pid (readErr when that fails) and sends
// SIGTERM to the process id it holds, but only to a positive id whose process
// holds the lock on the pid file, so that a stale pid file never gets an
// unrelated process killed; otherwise it logs why at warning and sends
// nothing. 0 in all these cases.
OSStatus DoStopKestruned(AuthorizationRef auth, const void* userData, const PlistRef& request,
                         const PlistRef& response, aslclient asl, aslmsg aslMsg);

}  // namespace kestrune

#endif  // KESTRUNE_HELPER_TOOL_KS_COMMANDS_H_
