#include "helper_tool/ks_commands.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <climits>

#include "helper_channel/ph_assert.h"
#include "helper_tool/ks_files.h"
#include "platform/base/darwin_errno.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"

namespace kestrune {

const PHCommandEntry kKSCommandSet[] = {
    {kKSWriteConfigFileCommand, kKestruneRight, "default", nullptr, nullptr},
    {kKSStartKestrunedCommand, kKestruneRight, "default", nullptr, nullptr},
    {kKSStopKestrunedCommand, kKestruneRight, "default", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PHCommandHandler kKSCommandProcs[] = {DoWriteConfigFile, DoStartKestruned, DoStopKestruned, nullptr};

namespace {

#define KS_ASSERT(expr) PH_ASSERT_FILE("KSHelperTool", expr)

// The pid file is a dozen bytes; anything this long is not one.
constexpr size_t kPidFileLimit = 4096;

// The leading decimal number of `text` as atoi reads it (blanks skipped, an
// optional sign, digits up to the first non-digit), or nothing when there is
// none or it does not fit an int: atoi's overflow would be undefined.
bool LeadingNumber(const std::string& text, long* out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long v = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    v = v * 10 + (text[i] - '0');
    if (v > INT_MAX) return false;
  }
  if (digits == 0) return false;
  *out = negative ? -v : v;
  return true;
}

}  // namespace

OSStatus DoWriteConfigFile(AuthorizationRef auth, const void* /*userData*/, const PlistRef& request,
                           const PlistRef& response, aslclient asl, aslmsg aslMsg) {
  KS_ASSERT(auth != nullptr);
  KS_ASSERT(request != nullptr);
  KS_ASSERT(response != nullptr);
  PlistRef contents = request->Get(kKSConfigFileContentsKey);
  if (contents == nullptr || !contents->is_string()) {
    asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "failed to get config file contents");
    return readErr;
  }
  // Strings are held as UTF-8: the bytes are the text, without a terminator.
  int err = ReplaceFileAtomically(RootPath(kConfigFilePath), contents->string_value(), 0644);
  if (err != 0) {
    asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "config file write failed: %d", err);
    return writErr;
  }
  asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "config file successfully written");
  return noErr;
}

OSStatus DoStartKestruned(AuthorizationRef auth, const void* /*userData*/, const PlistRef& request,
                          const PlistRef& response, aslclient asl, aslmsg aslMsg) {
  KS_ASSERT(auth != nullptr);
  KS_ASSERT(request != nullptr);
  KS_ASSERT(response != nullptr);
  int err = ReplaceFileAtomically(RootPath(kDaemonRunFilePath), "run", 0644);
  if (err != 0) {
    asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "kestruned run file write failed: %d", err);
    return writErr;
  }
  asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "kestruned run file successfully written");
  return noErr;
}

OSStatus DoStopKestruned(AuthorizationRef auth, const void* /*userData*/, const PlistRef& request,
                         const PlistRef& response, aslclient asl, aslmsg aslMsg) {
  KS_ASSERT(auth != nullptr);
  KS_ASSERT(request != nullptr);
  KS_ASSERT(response != nullptr);
  if (unlink(RootPath(kDaemonRunFilePath).c_str()) != 0) {
    asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "kestruned run file delete failed: %d", DarwinErrnoFromHost(errno));
    return writErr;
  }
  asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "kestruned run file successfully deleted");

  std::string bytes;
  int fd = -1;
  int err = ReadWholeFile(RootPath(kDaemonPidFilePath), kPidFileLimit, &bytes, &fd);
  if (err != 0) {
    asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "read kestruned pid file failed: %d", err);
    return readErr;
  }
  asl_log(asl, aslMsg, ASL_LEVEL_DEBUG, "kestruned pid file successfully read");
  for (unsigned char c : bytes) {
    if (c > 0x7F) {
      close(fd);
      return noErr;  // not ASCII text: nothing to signal
    }
  }
  // The daemon writes its id and one NUL byte; "%s" stops there.
  std::string text = bytes;

  // A pid of 0 or below would signal a process group or every process, and
  // a pid file left by a daemon that has ended may name a process that has
  // nothing to do with it. The daemon holds a lock on its pid file for its
  // whole life: only the process holding that lock is signalled.
  long pid = 0;
  if (!LeadingNumber(text, &pid) || pid <= 0) {
    close(fd);
    asl_log(asl, aslMsg, ASL_LEVEL_WARNING, "not sending kill -TERM: the pid file holds no positive process id");
    return noErr;
  }
  int lock_err = 0;
  pid_t holder = LockHolder(fd, &lock_err);
  close(fd);
  if (holder != pid) {
    if (lock_err != 0) {
      errno = lock_err;
      asl_log(asl, aslMsg, ASL_LEVEL_WARNING, "not sending kill -TERM to %ld: cannot test the pid file lock: %m",
              pid);
    } else if (holder == 0) {
      asl_log(asl, aslMsg, ASL_LEVEL_WARNING,
              "not sending kill -TERM to %ld: no process holds the pid file lock, kestruned is not running", pid);
    } else {
      asl_log(asl, aslMsg, ASL_LEVEL_WARNING,
              "not sending kill -TERM to %ld: the pid file lock is held by process %ld", pid,
              static_cast<long>(holder));
    }
    return noErr;
  }
  asl_log(asl, aslMsg, ASL_LEVEL_WARNING, "send kill -TERM to %s", text.c_str());
  kill(static_cast<pid_t>(pid), SIGTERM);
  return noErr;
}

}  // namespace kestrune
