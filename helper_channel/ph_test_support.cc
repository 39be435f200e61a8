#include "helper_channel/ph_test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "helper_channel/ph_transport.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"

namespace kestrune {
namespace {

long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

}  // namespace

std::string PHSocketPath() { return RootPath(HelperSocketPath(kPHTestLabel)); }

SocketActivator::SocketActivator(std::string socket_path, std::string program,
                                 std::map<std::string, std::string> env)
    : socket_path_(std::move(socket_path)) {
  MakeParentDirs(socket_path_).IgnoreError();
  unlink(socket_path_.c_str());
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof(addr.sun_path)) {
    close(s);
    return;
  }
  strcpy(addr.sun_path, socket_path_.c_str());
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 16) != 0) {
    close(s);
    return;
  }
  chmod(socket_path_.c_str(), 0666);
  stderr_path_ = socket_path_ + ".stderr";
  int err_fd = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid == 0) {
    // The child: descriptor 3 is the listening socket, the protocol's
    // variables name this very process.
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    // dup2 onto itself would leave close-on-exec set.
    if (s == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(s, 3) != 3) _exit(126);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", "1", 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (err_fd >= 0) close(err_fd);
  close(s);
  pid_ = pid;
}

SocketActivator::~SocketActivator() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  unlink(socket_path_.c_str());
}

std::optional<int> SocketActivator::Wait(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  long deadline = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (NowMs() > deadline) return std::nullopt;
    usleep(5000);
  }
}

std::string SocketActivator::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool SocketActivator::WaitForStderr(const std::string& needle, int timeout_ms) const {
  long deadline = NowMs() + timeout_ms;
  while (NowMs() <= deadline) {
    if (stderr_text().find(needle) != std::string::npos) return true;
    usleep(5000);
  }
  return stderr_text().find(needle) != std::string::npos;
}

AuthorizationSubject SelfSubject() {
  AuthorizationSubject s;
  s.pid = getpid();
  s.uid = geteuid();
  ReadProcessStartTime(s.pid, &s.start_time);
  return s;
}

int PHTestConnect(const std::string& socket_path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    close(s);
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(addr.sun_path, socket_path.c_str());
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

int PHTestRequest(const std::string& socket_path, const PlistRef& request, PlistRef* response,
                  const AuthorizationExternalForm* form) {
  int s = PHTestConnect(socket_path);
  if (s < 0) return -1;
  AuthorizationExternalForm own = EncodeExternalForm(SelfSubject());
  if (form == nullptr) form = &own;
  int err = PHWrite(s, form->bytes, sizeof(form->bytes));
  if (err == 0) err = PHWriteDictionary(request, s);
  if (err == 0) err = PHReadDictionaryTranslatingDescriptors(s, response);
  close(s);
  return err;
}

PlistRef PHTestCommand(const std::string& command, const std::map<std::string, std::string>& strings) {
  PlistRef d = Plist::NewDictionary();
  d->Set(kPHCommandKey, Plist::NewString(command));
  for (const auto& [k, v] : strings) d->Set(k, Plist::NewString(v));
  return d;
}

int32_t PHTestResponseError(const PlistRef& response) {
  if (response == nullptr) return INT32_MIN;
  PlistRef e = response->Get(kPHResponseErrorKey);
  int32_t v;
  if (e == nullptr || !e->GetSInt32(&v)) return INT32_MIN;
  return v;
}

int RunAsNobody(int (*fn)(void* arg), void* arg) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    int32_t result = -1;
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) result = fn(arg);
    ssize_t ignored = write(p[1], &result, sizeof(result));
    (void)ignored;
    _exit(0);
  }
  close(p[1]);
  int32_t result = -1;
  if (pid < 0 || read(p[0], &result, sizeof(result)) != sizeof(result)) result = -1;
  close(p[0]);
  if (pid > 0) {
    int status;
    waitpid(pid, &status, 0);
  }
  return result;
}

namespace {

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  if (!MakeParentDirs(to).ok()) return false;
  {
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (!out) return false;
  }
  return chmod(to.c_str(), mode) == 0;
}

}  // namespace

std::string PHTestLayOutPrefPaneBundle(const std::string& label) {
  std::string bundle = RootPath(kPrefPaneBundlePath);
  std::string info = bundle + "/Contents/Info.plist";
  if (!MakeParentDirs(info).ok()) return "";
  {
    std::ofstream out(info, std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleIdentifier</key>\n\t<string>"
        << label << "</string>\n\t<key>CFBundleName</key>\n\t<string>Kestrune</string>\n</dict>\n</plist>\n";
    if (!out) return "";
  }
  if (!CopyFile(TestProgramPath("helper_tool/KSHelperTool"),
                bundle + "/Contents/MacOS/KSHelperTool", 0755) ||
      !CopyFile(TestProgramPath("install_tool/KSInstallTool"),
                bundle + "/Contents/MacOS/KSInstallTool", 0755)) {
    return "";
  }
  return bundle;
}

pid_t PHTestSupervisorPid(const std::string& label) {
  std::ifstream in(RootPath(std::string(kSupervisorRunDir) + "/" + label + ".pid"));
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return kill(static_cast<pid_t>(pid), 0) == 0 ? static_cast<pid_t>(pid) : 0;
}

bool PHTestStopSupervisor(const std::string& label) {
  pid_t pid = PHTestSupervisorPid(label);
  if (pid <= 0) return true;
  kill(pid, SIGTERM);
  long deadline = NowMs() + 15000;
  while (NowMs() < deadline) {
    pid_t got = waitpid(pid, nullptr, WNOHANG);
    if (got == pid || (got < 0 && errno == ECHILD && kill(pid, 0) != 0)) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace kestrune
