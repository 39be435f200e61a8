// The client side of the helper channel. Host errnos enter through
// LastError(), which turns them into Darwin's numbers, the numbering of every
// status this library hands out.

#include "helper_channel/ph_client.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include "helper_channel/ph_assert.h"
#include "kext_client/utf8.h"
#include "platform/base/darwin_errno.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

int LastError() { return DarwinErrnoFromHost(errno); }

Authorization* AuthOf(const PHClientServices& s) {
  return s.authorization != nullptr ? s.authorization : DefaultAuthorization();
}
BundleService* BundlesOf(const PHClientServices& s) {
  return s.bundles != nullptr ? s.bundles : DefaultBundleService();
}
PropertyListService* PlistOf(const PHClientServices& s) {
  return s.plist != nullptr ? s.plist : DefaultPropertyListService();
}

// A cancelled authorization reads the same wherever it comes from.
OSStatus CancelAsUserCanceled(OSStatus status) {
  if (status == PHStatusFromErrno(darwin::kECANCELED) || status == errAuthorizationCanceled) {
    return userCanceledErr;
  }
  return status;
}

// CFStringGetFileSystemRepresentation into 1024 bytes: the label's bytes,
// which must be UTF-8 without NUL and leave room for the terminating null.
bool FileSystemForm(const std::string& bundleID, std::string* out) {
  if (bundleID.size() >= kPHPathBufferSize || bundleID.find('\0') != std::string::npos ||
      !IsValidUtf8(bundleID)) {
    return false;
  }
  *out = bundleID;
  return true;
}

// Fills a UNIX socket address with `path`; false when it does not fit the
// 104-byte path field of the original platform with its terminating null
// (Linux's field is larger; the limit is the channel's).
bool SocketAddress(const std::string& path, sockaddr_un* addr) {
  if (path.size() > kPHMaxSocketPathLength) return false;
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void CloseOrDie(int fd) {
  int rc = close(fd);
  PH_ASSERT(rc == 0);
}

// mkstemps with the whole run of X replaced (glibc replaces only six): a new
// file of mode 0600, never one that was there (O_EXCL, no link followed).
int MakeTemporaryFile(std::string* path, size_t suffix_length) {
  size_t end = path->size() - suffix_length;
  size_t start = end;
  while (start > 0 && (*path)[start - 1] == 'X') --start;
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[32];
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) return -1;
    for (size_t i = start; i < end; ++i) (*path)[i] = kChars[random[(i - start) % sizeof(random)] % 62];
    int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// kPHClientTimeoutSeconds, or less when a test asks for it.
std::chrono::milliseconds ClientTimeout() {
  const long limit = kPHClientTimeoutSeconds * 1000L;
  const char* v = getenv(kPHTestClientTimeoutEnv);
  if (v == nullptr) return std::chrono::milliseconds(limit);
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  return std::chrono::milliseconds(end != v && *end == '\0' && n > 0 && n < limit ? n : limit);
}

// Makes a blocking connect on `fd` wait at most `timeout` for room in the
// listener's queue (a UNIX stream connect waits as long as the socket's send
// timeout). False with errno set when it cannot be set.
bool BoundConnectWait(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

bool TracingWanted() {
  const char* v = getenv(kPHLogInteractionsEnv);
  return v != nullptr && atoi(v) != 0;
}

}  // namespace

std::string PHSocketPathForLabel(const std::string& bundleID) { return "/var/run/" + bundleID + ".socket"; }
std::string PHToolPathForLabel(const std::string& bundleID) {
  return "/Library/PrivilegedHelperTools/" + bundleID;
}
std::string PHJobPathForLabel(const std::string& bundleID) { return "/Library/LaunchDaemons/" + bundleID + ".plist"; }

std::string PHJobFileText(const std::string& bundleID) {
  // The label goes into the XML as text: escaped, so that no label can add
  // keys of its own to a job that runs as root.
  std::string label;
  for (char c : bundleID) {
    switch (c) {
      case '&': label += "&amp;"; break;
      case '<': label += "&lt;"; break;
      case '>': label += "&gt;"; break;
      default: label.push_back(c);
    }
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Disabled</key>\n"
         "\t<true/>\n"
         "\t<key>Label</key>\n"
         "\t<string>" + label + "</string>\n"
         "\t<key>OnDemand</key>\n"
         "\t<true/>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" + PHToolPathForLabel(label) + "</string>\n"
         "\t</array>\n"
         "\t<key>ServiceIPC</key>\n"
         "\t<true/>\n"
         "\t<key>Sockets</key>\n"
         "\t<dict>\n"
         "\t\t<key>MasterSocket</key>\n"
         "\t\t<dict>\n"
         "\t\t\t<key>SockFamily</key>\n"
         "\t\t\t<string>Unix</string>\n"
         "\t\t\t<key>SockPathMode</key>\n"
         "\t\t\t<integer>438</integer>\n"
         "\t\t\t<key>SockPathName</key>\n"
         "\t\t\t<string>" + PHSocketPathForLabel(label) + "</string>\n"
         "\t\t\t<key>SockType</key>\n"
         "\t\t\t<string>Stream</string>\n"
         "\t\t</dict>\n"
         "\t</dict>\n"
         "</dict>\n"
         "</plist>\n";
}

void PHSetDefaultRules(AuthorizationRef auth, const PHCommandEntry* commands, const std::string& bundleID,
                       const std::string& descriptionTable, const PHClientServices& services) {
  PH_ASSERT(auth != nullptr);
  PH_ASSERT(commands != nullptr);
  const Bundle* bundle = BundlesOf(services)->CFBundleGetBundleWithIdentifier(bundleID);
  PH_ASSERT(bundle != nullptr);
  Authorization* authority = AuthOf(services);
  for (size_t i = 0; commands[i].commandName != nullptr; ++i) {
    const PHCommandEntry& e = commands[i];
    PH_ASSERT((e.rightName == nullptr) == (e.rightDefaultRule == nullptr));
    PH_ASSERT(e.rightName != nullptr || e.rightDescriptionKey == nullptr);
    if (e.rightName == nullptr) continue;
    // Only a right that is not defined is created: one an administrator has
    // changed stays as it is.
    if (authority->AuthorizationRightGet(e.rightName, nullptr) != errAuthorizationDenied) continue;
    OSStatus s = authority->AuthorizationRightSet(auth, e.rightName, AuthorizationRightDefinition{e.rightDefaultRule},
                                                  e.rightDescriptionKey, bundle->path().c_str(),
                                                  descriptionTable.c_str());
    PH_ASSERT(s == errAuthorizationSuccess);
  }
}

OSStatus PHExecuteRequestInHelperTool(AuthorizationRef auth, const PHCommandEntry* commands,
                                      const std::string& bundleID, const PlistRef& request, PlistRef* response,
                                      const PHClientServices& services) {
  PH_ASSERT(auth != nullptr);
  PH_ASSERT(commands != nullptr);
  PH_ASSERT(request != nullptr && request->is_dictionary());
  PH_ASSERT(response != nullptr);
  PH_ASSERT(*response == nullptr);
  PlistRef command = request->Get(kPHCommandKey);
  PH_ASSERT(command != nullptr && command->is_string());

  size_t index = 0;
  OSStatus status = FindCommand(request, commands, &index);
  if (status != 0) return status;

  // The right is obtained here, in the application, where the user can be
  // asked; the helper tool checks it again for this process.
  if (commands[index].rightName != nullptr) {
    AuthorizationItem item{commands[index].rightName, 0, nullptr, 0};
    AuthorizationRights rights{1, &item};
    AuthorizationFlags flags =
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
    status = AuthOf(services)->AuthorizationCopyRights(auth, &rights, nullptr, flags, nullptr);
    if (status != 0) return CancelAsUserCanceled(status);
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return PHStatusFromErrno(LastError());
  // Linux has no SO_NOSIGPIPE: every write to this socket (PHWrite,
  // PHReadDescriptor's acknowledgement) uses MSG_NOSIGNAL instead.
  std::string label;
  sockaddr_un addr;
  // One bound for the whole exchange: a helper tool that is stopped, stuck
  // or cannot take the connection must not hold the caller (the notifier's
  // main thread) for good.
  const std::chrono::milliseconds timeout = ClientTimeout();
  const PHDeadline deadline = std::chrono::steady_clock::now() + timeout;
  if (!FileSystemForm(bundleID, &label)) {
    status = coreFoundationUnknownErr;
  } else if (!SocketAddress(RootPath(PHSocketPathForLabel(label)), &addr)) {
    status = paramErr;
  } else if (!BoundConnectWait(fd, timeout) ||
             connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // A connect waits while the listening socket's queue is full, as long
    // as the send timeout allows, and then fails with EAGAIN.
    int err = LastError();
    status = PHStatusFromErrno(err == darwin::kEAGAIN ? darwin::kETIMEDOUT : err);
  } else {
    AuthorizationExternalForm form;
    status = AuthOf(services)->AuthorizationMakeExternalForm(auth, &form);
    if (status == 0) status = PHStatusFromErrno(PHWriteBefore(fd, form.bytes, sizeof(form.bytes), deadline));
    if (status == 0) status = PHStatusFromErrno(PHWriteDictionaryBefore(request, fd, deadline, PlistOf(services)));
    if (status == 0) {
      status = PHStatusFromErrno(
          PHReadDictionaryTranslatingDescriptorsBefore(fd, response, deadline, PlistOf(services)));
    }
  }
  CloseOrDie(fd);
  if (status == PHStatusFromErrno(darwin::kETIMEDOUT)) {
    NSLog("The helper tool did not answer within %g seconds (%s); the request was given up",
          static_cast<double>(timeout.count()) / 1000.0, RootPath(PHSocketPathForLabel(label)).c_str());
  }
  status = CancelAsUserCanceled(status);
  PH_ASSERT((status == 0) == (*response != nullptr));
  return status;
}

OSStatus PHGetErrorFromResponse(const PlistRef& response) {
  PH_ASSERT(response != nullptr && response->is_dictionary());
  PlistRef entry = response->Get(kPHResponseErrorKey);
  int32_t value = 0;
  if (entry == nullptr || !entry->is_number() || !entry->GetSInt32(&value)) return coreFoundationUnknownErr;
  return CancelAsUserCanceled(value);
}

int PHDiagnoseFailure(AuthorizationRef auth, const std::string& bundleID) {
  PH_ASSERT(auth != nullptr);
  std::string label;
  if (!FileSystemForm(bundleID, &label)) return kPHDiagnosisUnknown;
  bool tool = Exists(RootPath(PHToolPathForLabel(label)));
  bool job = Exists(RootPath(PHJobPathForLabel(label)));
  if (!tool && !job) return kPHDiagnosisNotInstalled;
  if (tool != job) return kPHDiagnosisPartiallyInstalled;
  sockaddr_un addr;
  if (!SocketAddress(RootPath(PHSocketPathForLabel(label)), &addr)) return kPHDiagnosisUnknown;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kPHDiagnosisUnknown;
  int diagnosis = kPHDiagnosisUnknown;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
      LastError() == darwin::kECONNREFUSED) {
    diagnosis = kPHDiagnosisDisabled;
  }
  CloseOrDie(fd);
  return diagnosis;
}

OSStatus PHFixFailure(AuthorizationRef auth, const std::string& bundleID, const std::string& installToolName,
                      const std::string& helperToolName, int diagnosis, const PHClientServices& services) {
  PH_ASSERT(auth != nullptr);
  std::string label;
  if (!FileSystemForm(bundleID, &label)) return coreFoundationUnknownErr;
  std::string installTool, helperTool;
  OSStatus status = GetToolPath(label, installToolName, &installTool, services);
  if (status == 0) status = GetToolPath(label, helperToolName, &helperTool, services);
  if (status != 0) return status;
  if (diagnosis == kPHDiagnosisDisabled) {
    return RunInstallToolAsRootWithArgs(auth, installTool, "enable", {label}, services);
  }
  return PHInstall(auth, label, installTool, helperTool, services);
}

OSStatus PHInstall(AuthorizationRef auth, const std::string& bundleID, const std::string& installToolPath,
                   const std::string& helperToolPath, const PHClientServices& services) {
  PH_ASSERT(auth != nullptr);
  std::string text = PHJobFileText(bundleID);
  std::string path = RootPath("/tmp/PHTemp-XXXXXXXX.plist");
  if (int err = MakeParentDirs(path); err != 0) return PHStatusFromErrno(DarwinErrnoFromHost(err));
  int fd = MakeTemporaryFile(&path, strlen(".plist"));
  if (fd < 0) return PHStatusFromErrno(LastError());
  OSStatus status = PHStatusFromErrno(PHWrite(fd, text.data(), text.size()));
  if (status == 0) {
    status = RunInstallToolAsRootWithArgs(auth, installToolPath, "install", {bundleID, helperToolPath, path},
                                          services);
  }
  CloseOrDie(fd);
  // The install tool has copied the job file by now, whatever its verdict;
  // the temporary file never outlives the call.
  int rc = unlink(path.c_str());
  PH_ASSERT(rc == 0 || errno == ENOENT);
  return status;
}

OSStatus GetToolPath(const std::string& bundleID, const std::string& toolName, std::string* toolPath,
                     const PHClientServices& services) {
  PH_ASSERT(toolPath != nullptr);
  BundleService* bundles = BundlesOf(services);
  const Bundle* bundle = bundles->CFBundleGetBundleWithIdentifier(bundleID);
  if (bundle == nullptr) return coreFoundationUnknownErr;
  std::optional<std::string> path = bundles->CFBundleCopyAuxiliaryExecutableURL(*bundle, toolName);
  if (!path || path->size() >= kPHPathBufferSize) return coreFoundationUnknownErr;
  *toolPath = *path;
  return 0;
}

OSStatus RunInstallToolAsRoot(AuthorizationRef auth, const char* installToolPath, const char* command, ...) {
  PH_ASSERT(installToolPath != nullptr);
  PH_ASSERT(command != nullptr);
  std::vector<std::string> arguments;
  va_list ap;
  va_start(ap, command);
  while (const char* a = va_arg(ap, const char*)) arguments.emplace_back(a);
  va_end(ap);
  return RunInstallToolAsRootWithArgs(auth, installToolPath, command, arguments);
}

OSStatus RunInstallToolAsRootWithArgs(AuthorizationRef auth, const std::string& installToolPath,
                                      const std::string& command, const std::vector<std::string>& arguments,
                                      const PHClientServices& services) {
  PH_ASSERT(auth != nullptr);
  // Read once, at the first call, and remembered for the process's life.
  static const bool tracing = TracingWanted();

  std::vector<char*> args;
  args.push_back(const_cast<char*>(installToolPath.c_str()));
  args.push_back(const_cast<char*>(command.c_str()));
  for (const std::string& a : arguments) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (tracing) {
    for (size_t i = 0; args[i] != nullptr; ++i) fprintf(stderr, "args[%zd] = %s\n", static_cast<ssize_t>(i), args[i]);
  }

  FILE* pipe = nullptr;
  long childPID = -1;
  bool pid_line_seen = false;
  OSStatus status = AuthOf(services)->AuthorizationExecuteWithPrivileges(auth, installToolPath.c_str(),
                                                                         kAuthorizationFlagDefaults, args.data() + 1,
                                                                         &pipe);
  if (status == 0) {
    PH_ASSERT(pipe != nullptr);
    status = kPHInstallToolNoVerdict;
    char line[1024];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
      if (tracing) fprintf(stderr, ">%s", line);
      int failure = 0;
      long pid = 0;
      if (strcmp(line, kPHInstallToolSuccessLine) == 0) {
        status = 0;
        break;
      }
      if (sscanf(line, kPHInstallToolFailurePattern, &failure) == 1) {
        // "FailUrE 0" breaks the tool's contract: a failure that names no
        // error must never read as success.
        status = PHStatusFromErrno(failure != 0 ? failure : darwin::kEINVAL);
        break;
      }
      // The first process-id line is the one; an id that names no single
      // process is not waited for (waitpid would take 0 or a negative number
      // for "any child").
      if (!pid_line_seen && sscanf(line, kPHInstallToolPidPattern, &pid) == 1) {
        pid_line_seen = true;
        if (pid > 0 && pid <= INT_MAX) childPID = pid;
      }
    }
  }
  if (tracing) fprintf(stderr, "childPID=%ld\n", childPID);
  // The stream is closed before the wait: a tool that goes on writing after
  // its verdict must not block on a pipe that nobody reads any more.
  if (pipe != nullptr) {
    int rc = fclose(pipe);
    PH_ASSERT(rc == 0);
  }
  if (childPID > 0) {
    while (waitpid(static_cast<pid_t>(childPID), nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return CancelAsUserCanceled(status);
}

}  // namespace kestrune
