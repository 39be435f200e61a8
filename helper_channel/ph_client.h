// The client side of the privileged-helper channel, as KestruneNotify uses
// it: one request to the helper tool and its response, the command's status
// in that response, and, when the helper tool cannot be reached, finding out
// why and repairing its installation by running the install tool as root.
//
// Everything is keyed by the helper tool's label (a bundle identifier, e.g.
// "com.corvitan.Kestrune"), from which follow, under the root prefix:
//   the socket        /var/run/<label>.socket
//   the helper tool   /Library/PrivilegedHelperTools/<label>
//   the job file      /Library/LaunchDaemons/<label>.plist
//
// Codes are the channel's status codes (transport's ph_transport.h): 0, a
// negative platform code, or 100000 + a Darwin error number. Wherever a
// status is handed to the caller, a cancelled authorization (100089 or
// -60006) reads as -128.
//
// Threading: every call blocks its caller's thread (the authorization dialog,
// the connection, the install tool until it has ended). Nothing is shared
// between calls but the tracing switch of RunInstallToolAsRoot, which is read
// once. Contracts (non-null pointers, *response null on entry) are checked by
// assertions naming PrivilegedHelperLib.
#ifndef KESTRUNE_HELPER_CHANNEL_PH_CLIENT_H_
#define KESTRUNE_HELPER_CHANNEL_PH_CLIENT_H_

#include <string>
#include <vector>

#include "helper_channel/ph_command.h"
#include "platform/auth/authorization.h"
#include "platform/plist/bundle.h"
#include "platform/plist/property_list.h"

namespace kestrune {

// Diagnosis codes of PHDiagnoseFailure, the input of PHFixFailure.
enum PHDiagnosis : int {
  kPHDiagnosisUnknown = 0,             // no cause found
  kPHDiagnosisDisabled = 1,            // tool and job file there, the socket refuses
  kPHDiagnosisPartiallyInstalled = 2,  // exactly one of tool and job file there
  kPHDiagnosisNotInstalled = 3,        // neither there
};

// The install tool's reply lines.
inline constexpr char kPHInstallToolSuccessLine[] = "oK\n";
inline constexpr char kPHInstallToolFailurePattern[] = "FailUrE %d\n";
inline constexpr char kPHInstallToolPidPattern[] = "cricket<%ld>bat\n";
// Set to a non-zero number, RunInstallToolAsRoot traces to standard error.
inline constexpr char kPHLogInteractionsEnv[] = "PHLogInteractions";

// The room a tool path has (a caller's buffer on the original platform).
inline constexpr size_t kPHPathBufferSize = 1024;
// The longest socket path that fits a socket address (104 bytes with its
// terminating null), counted with the root prefix.
inline constexpr size_t kPHMaxSocketPathLength = 103;

// Seconds a request may take from its connect to the end of its response
// (its descriptors included): longer than the helper tool's own bound on a
// connection (its 65-second watchdog), so a request the tool would still
// answer is never given up first; past them the request gives up with
// 100060 (ETIMEDOUT) and one log line. Tests shorten it through
// kPHTestClientTimeoutEnv (milliseconds; larger values are ignored).
inline constexpr int kPHClientTimeoutSeconds = 70;
inline constexpr char kPHTestClientTimeoutEnv[] = "KESTRUNE_TEST_HELPER_CLIENT_TIMEOUT_MS";

// The platform services the client side reaches. Null members mean the
// process's real service. Borrowed; they must outlive the call.
struct PHClientServices {
  Authorization* authorization = nullptr;
  BundleService* bundles = nullptr;
  PropertyListService* plist = nullptr;
};

// The paths of `bundleID`'s helper tool job (before the root prefix).
std::string PHSocketPathForLabel(const std::string& bundleID);
std::string PHToolPathForLabel(const std::string& bundleID);
std::string PHJobPathForLabel(const std::string& bundleID);

// The job file text that PHInstall hands to the install tool: an XML property
// list with "Disabled" true, "Label", "OnDemand" true, "ProgramArguments"
// [/Library/PrivilegedHelperTools/<label>], "ServiceIPC" true and "Sockets"
// {"MasterSocket": {"SockFamily" "Unix", "SockPathMode" 438, "SockPathName"
// /var/run/<label>.socket, "SockType" "Stream"}}, one element a line, one tab
// a level, with a final line end. The paths are the system's (unprefixed):
// the install tool resolves them under its own root prefix. The label is
// escaped for XML. Pure.
std::string PHJobFileText(const std::string& bundleID);

// For every entry of `commands` with a right, asks the rights database for
// the right and, only when it is not defined (-60005), defines it with the
// entry's default rule and description key, under `auth` and the bundle
// opened with `bundleID` (which must exist) and its `descriptionTable`.
// Contracts: rightName and rightDefaultRule both set or both null, no
// description key without a right, the bundle found, each definition
// succeeds (assertions). Nothing in this system calls it; it is there for
// whoever installs the rights (root: on Linux a definition is a polkit
// policy file).
void PHSetDefaultRules(AuthorizationRef auth, const PHCommandEntry* commands, const std::string& bundleID,
                       const std::string& descriptionTable, const PHClientServices& services = {});

// Sends `request` to the helper tool of `bundleID` and reads its response.
// First the command must be in `commands` (else its FindCommand status, with
// no connection) and, when it has a right, `auth` must obtain it, with user
// interaction allowed (the authority's status; a cancel gives -128). Then a
// fresh connection: the 32-byte external form of `auth`, the request, the
// response with its descriptors. Returns 0 with *response set (owned by the
// caller together with the descriptors it lists), or a status with
// *response null: paramErr for a socket path longer than 103 characters (before
// any connection), -4960 for a label without a file-system form (not UTF-8,
// a NUL byte, 1024 bytes or more), 100000 + the error number of the socket or connection (100002: no socket file, 100061:
// nobody listens) or of the transfer (100032: the helper tool closed the
// connection), -4960 for a response that is no readable property list, and
// 100060 (ETIMEDOUT) when the connect, the request and the response together
// took longer than kPHClientTimeoutSeconds (a helper tool that is stopped,
// stuck, or too busy to take the connection), with one log line: "The
// helper tool did not answer within 70 seconds (<socket>); the request was
// given up". Contracts: request holds a string command.
OSStatus PHExecuteRequestInHelperTool(AuthorizationRef auth, const PHCommandEntry* commands,
                                      const std::string& bundleID, const PlistRef& request, PlistRef* response,
                                      const PHClientServices& services = {});

// The command's own status in `response`: its error entry as a signed 32-bit
// number, 100089 and -60006 read as -128; -4960 when the entry is missing,
// not a number or out of range. Contract: response is a dictionary.
OSStatus PHGetErrorFromResponse(const PlistRef& response);

// Why the helper tool of `bundleID` cannot be reached: kPHDiagnosisNotInstalled
// when neither the installed tool nor the job file exists,
// kPHDiagnosisPartiallyInstalled when exactly one does (a failed look-up
// counts as missing), kPHDiagnosisDisabled when both do and the socket
// refuses connections, kPHDiagnosisUnknown otherwise (also for a label
// without a file-system form or a socket path that is too long). `auth` is
// not used.
int PHDiagnoseFailure(AuthorizationRef auth, const std::string& bundleID);

// Repairs the helper tool's installation after `diagnosis`: with
// kPHDiagnosisDisabled runs the install tool with "enable" and the label;
// with any other diagnosis installs (PHInstall). Both tools are looked up in
// the bundle opened with `bundleID` (GetToolPath; -4960 when it or a tool is
// not there, before anything runs). Returns the install tool's status (see
// RunInstallToolAsRoot), -4960 for a label without a file-system form, or
// PHInstall's.
OSStatus PHFixFailure(AuthorizationRef auth, const std::string& bundleID, const std::string& installToolName,
                      const std::string& helperToolName, int diagnosis, const PHClientServices& services = {});

// Writes the job file text (PHJobFileText) into a new temporary file
// "/tmp/PHTemp-XXXXXXXX.plist" (under the root prefix, mode 0600) and runs
// the install tool with "install", the label, the helper tool's path and the
// temporary file's path. The temporary file is deleted afterwards, whatever
// the verdict. Returns the install tool's status, or 100000 + the error
// number when the temporary file cannot be made or written.
OSStatus PHInstall(AuthorizationRef auth, const std::string& bundleID, const std::string& installToolPath,
                   const std::string& helperToolPath, const PHClientServices& services = {});

// The absolute path of the auxiliary executable `toolName` of the bundle
// opened with `bundleID`, in *toolPath (replaced). 0, or -4960 when no such
// bundle has been opened, it has no such executable, or its path does not fit
// kPHPathBufferSize.
OSStatus GetToolPath(const std::string& bundleID, const std::string& toolName, std::string* toolPath,
                     const PHClientServices& services = {});

// Runs the install tool at `installToolPath` as root with the argument list
// [command, arguments...] and reads its reply a line at a time (lines of
// up to 1023 characters a read): "oK\n" gives 0; "FailUrE <n>\n" gives n
// through PHStatusFromErrno (n 0 breaks the tool's contract and gives
// 100022, EINVAL); the first "cricket<pid>bat\n" line gives the process id
// to wait for (later ones are ignored, as is every other line; an id of 0 or
// below is not waited for). Output that ends without a verdict gives -1278;
// a tool that cannot be started gives the authorization service's status (a
// cancel gives -128). The stream is closed once the verdict is read; the
// call returns only after the tool's process, when its id arrived, has
// ended. The variadic form takes NUL-terminated strings ended by a null
// pointer and uses the real services. With
// PHLogInteractions set non-zero (read at the first call in the process),
// traces "args[i] = ..." for the list, ">" + each line read, and
// "childPID=<pid or -1>" to standard error.
OSStatus RunInstallToolAsRoot(AuthorizationRef auth, const char* installToolPath, const char* command, ...)
    __attribute__((sentinel));
OSStatus RunInstallToolAsRootWithArgs(AuthorizationRef auth, const std::string& installToolPath,
                                      const std::string& command, const std::vector<std::string>& arguments,
                                      const PHClientServices& services = {});

}  // namespace kestrune

#endif  // KESTRUNE_HELPER_CHANNEL_PH_CLIENT_H_
