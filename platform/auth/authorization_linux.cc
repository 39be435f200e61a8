// Authorization on Linux. Rights are polkit actions; the subject is a unix
// process by pid, start time and uid, so that a process which exits and whose
// pid is reused cannot inherit its rights. polkit decides when it answers on
// the system bus; when there is no bus, no polkitd, or polkit fails on the
// question itself (an action that is not installed), the local authority
// decides, which grants a right to uid 0 only: never more than polkit's own
// rule for root would.
//
// The client side: an authorization speaks for the process that made it; a
// right is defined when polkit knows the action (or, without polkit, when its
// policy file is installed); a tool runs as root directly when the caller is
// root and through pkexec otherwise.

#include <errno.h>
#include <fcntl.h>
#include <polkit/polkit.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/auth/authorization.h"
#include "platform/base/file_system.h"
#include "platform/base/root_prefix.h"
#include "platform/process/child_process.h"

namespace kestrune {
namespace {

// kChallenged: refused because polkit wanted an authentication that no
// agent asked for (none runs for the session).
enum class Answer { kGranted, kDenied, kChallenged, kCanceled, kNoAnswer };

// When polkit is not there (no system bus, no polkitd), asking again costs a
// failed connection each time; the answer is remembered for a second, so
// that polkit coming up is still noticed at once for a person.
constexpr int64_t kAbsenceMemoryMs = 1000;
std::atomic<int64_t> g_polkit_absent_since_ms{-1};

int64_t NowMs() { return g_get_monotonic_time() / 1000; }

bool PolkitRecentlyAbsent() {
  int64_t since = g_polkit_absent_since_ms.load();
  return since >= 0 && NowMs() - since < kAbsenceMemoryMs;
}

// The polkit authority when polkit answers on the system bus (a reference
// the caller drops with g_object_unref), else null, remembered for a while.
PolkitAuthority* AnsweringAuthority() {
  if (PolkitRecentlyAbsent()) return nullptr;
  GError* error = nullptr;
  // polkit keeps one authority per process and hands out references to it.
  PolkitAuthority* authority = polkit_authority_get_sync(nullptr, &error);
  if (authority == nullptr) {
    g_clear_error(&error);
    g_polkit_absent_since_ms.store(NowMs());
    return nullptr;
  }
  gchar* owner = polkit_authority_get_owner(authority);
  if (owner == nullptr) {
    g_object_unref(authority);
    g_polkit_absent_since_ms.store(NowMs());
    return nullptr;
  }
  g_polkit_absent_since_ms.store(-1);
  g_free(owner);
  return authority;
}

// Asks polkit about one right; kNoAnswer when it does not answer.
Answer AskPolkit(const AuthorizationSubject& subject, const char* right, bool interaction) {
  PolkitAuthority* authority = AnsweringAuthority();
  if (authority == nullptr) return Answer::kNoAnswer;
  GError* error = nullptr;
  PolkitSubject* process =
      polkit_unix_process_new_for_owner(subject.pid, subject.start_time, static_cast<gint>(subject.uid));
  PolkitCheckAuthorizationFlags flags = interaction ? POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION
                                                    : POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE;
  PolkitAuthorizationResult* result =
      polkit_authority_check_authorization_sync(authority, process, right, nullptr, flags, nullptr, &error);
  Answer answer;
  if (result == nullptr) {
    answer = error != nullptr && error->domain == POLKIT_ERROR && error->code == POLKIT_ERROR_CANCELLED
                 ? Answer::kCanceled
                 : Answer::kNoAnswer;
    g_clear_error(&error);
  } else if (polkit_authorization_result_get_is_authorized(result)) {
    answer = Answer::kGranted;
  } else if (polkit_authorization_result_get_dismissed(result)) {
    answer = Answer::kCanceled;
  } else if (polkit_authorization_result_get_is_challenge(result)) {
    answer = Answer::kChallenged;
  } else {
    answer = Answer::kDenied;
  }
  if (result != nullptr) g_object_unref(result);
  g_object_unref(process);
  g_object_unref(authority);
  return answer;
}

// Whether polkit, when it answers, knows the action `right`; nothing when it
// does not answer.
std::optional<bool> PolkitKnowsAction(const char* right) {
  PolkitAuthority* authority = AnsweringAuthority();
  if (authority == nullptr) return std::nullopt;
  GError* error = nullptr;
  GList* actions = polkit_authority_enumerate_actions_sync(authority, nullptr, &error);
  g_object_unref(authority);
  if (error != nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  bool known = false;
  for (GList* l = actions; l != nullptr; l = l->next) {
    auto* action = static_cast<PolkitActionDescription*>(l->data);
    if (strcmp(polkit_action_description_get_action_id(action), right) == 0) known = true;
  }
  g_list_free_full(actions, g_object_unref);
  return known;
}

// A polkit action id: lower-case letters, digits, "." and "-", not starting
// with "." (polkit's own rule; it also keeps the policy file's name inside
// its folder).
bool ValidActionId(const char* right) {
  if (right == nullptr || right[0] == '\0' || right[0] == '.') return false;
  for (const char* p = right; *p != '\0'; ++p) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return strlen(right) <= 255;
}

bool Executable(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

constexpr char kPkexec[] = "/usr/bin/pkexec";
constexpr char kEnv[] = "/usr/bin/env";
// pkexec's exit statuses when it does not run the program.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// Starts `argv` with its standard output on a new pipe. Returns 0 with *out
// the read end and *child the process, or errAuthorizationToolExecuteFailure
// when it cannot be started (the child-process service reports a failed
// exec, so a tool that cannot be run is told apart from one that runs and
// fails).
OSStatus Spawn(const std::vector<const char*>& argv, int* out, pid_t* child) {
  int data[2];
  if (pipe2(data, O_CLOEXEC) != 0) return errAuthorizationToolExecuteFailure;
  ChildSpec launch;
  for (const char* a : argv) {
    if (a != nullptr) launch.argv.push_back(a);
  }
  launch.stdin_fd = kChildInherit;
  launch.stdout_fd = data[1];
  SysResult r = DefaultChildProcesses()->Spawn(launch);
  close(data[1]);
  if (!r.ok()) {
    close(data[0]);
    return errAuthorizationToolExecuteFailure;
  }
  *out = data[0];
  *child = static_cast<pid_t>(r.value);
  return errAuthorizationSuccess;
}

// Through pkexec the program runs only once polkit has granted it, which may
// mean a dialog. Wait until the program writes (it runs) or the output ends
// before a byte came: then pkexec's status tells a dismissed dialog and a
// refusal from a program that ran and wrote nothing.
OSStatus AwaitPkexecVerdict(int fd, pid_t child) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, -1);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return errAuthorizationSuccess;
  }
  int available = 0;
  if ((p.revents & POLLIN) != 0 && ioctl(fd, FIONREAD, &available) == 0 && available > 0) {
    return errAuthorizationSuccess;
  }
  int status = 0;
  pid_t w;
  do {
    w = waitpid(child, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w == child && WIFEXITED(status)) {
    if (WEXITSTATUS(status) == kPkexecDismissed) return errAuthorizationCanceled;
    if (WEXITSTATUS(status) == kPkexecNotAuthorized) return errAuthorizationDenied;
  }
  return errAuthorizationSuccess;
}

// A refusal's reason in words for the user goes to `why`.
OSStatus CheckRight(const AuthorizationSubject& subject, const char* right, bool interaction,
                    std::string* why) {
  switch (AskPolkit(subject, right, interaction)) {
    case Answer::kGranted:
      return errAuthorizationSuccess;
    case Answer::kDenied:
      *why = "the system's policy does not allow it";
      return errAuthorizationDenied;
    case Answer::kChallenged:
      *why = interaction ? "no authentication agent is running"
                         : "an administrator's password is needed";
      return errAuthorizationDenied;
    case Answer::kCanceled:
      return errAuthorizationCanceled;
    case Answer::kNoAnswer:
      break;
  }
  if (subject.uid == 0) return errAuthorizationSuccess;
  *why = "polkit is not running, and without it only root may do this";
  return errAuthorizationDenied;
}

class LinuxAuthorization : public Authorization {
 public:
  OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                               AuthorizationFlags flags, AuthorizationRef* authorization) override {
    if (authorization == nullptr) return errAuthorizationInvalidPointer;
    *authorization = nullptr;
    // The subject is this process as the kernel will name it to a peer:
    // SO_PEERCRED gives the effective uid.
    AuthorizationSubject self;
    self.pid = getpid();
    self.uid = geteuid();
    if (!ReadProcessStartTime(self.pid, &self.start_time)) return errAuthorizationInternal;
    auto* ref = new AuthorizationOpaqueRef;
    ref->subject = self;
    if (rights != nullptr && rights->count > 0) {
      OSStatus s = AuthorizationCopyRights(ref, rights, environment, flags, nullptr);
      if (s != errAuthorizationSuccess) {
        delete ref;
        return s;
      }
    }
    *authorization = ref;
    return errAuthorizationSuccess;
  }

  OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                   const AuthorizationEnvironment* /*environment*/, AuthorizationFlags flags,
                                   AuthorizationRights** authorizedRights) override {
    if (authorization == nullptr) return errAuthorizationInvalidRef;
    if (rights == nullptr || (rights->count > 0 && rights->items == nullptr)) return errAuthorizationInvalidSet;
    if (authorizedRights != nullptr) return errAuthorizationInvalidPointer;
    bool interaction = (flags & kAuthorizationFlagInteractionAllowed) != 0;
    authorization->refusal_reason.clear();
    for (uint32_t i = 0; i < rights->count; ++i) {
      if (rights->items[i].name == nullptr) return errAuthorizationInvalidSet;
      OSStatus s = CheckRight(authorization->subject, rights->items[i].name, interaction,
                              &authorization->refusal_reason);
      if (s != 0) return s;
    }
    return errAuthorizationSuccess;
  }

  OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                         AuthorizationExternalForm* extForm) override {
    if (authorization == nullptr) return errAuthorizationInvalidRef;
    if (extForm == nullptr) return errAuthorizationInvalidPointer;
    *extForm = EncodeExternalForm(authorization->subject);
    return errAuthorizationSuccess;
  }

  OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm* extForm, int peerSocket,
                                               AuthorizationRef* authorization) override {
    if (authorization == nullptr || extForm == nullptr) return errAuthorizationInvalidPointer;
    *authorization = nullptr;
    AuthorizationSubject claimed;
    if (!DecodeExternalForm(*extForm, &claimed)) return errAuthorizationInvalidRef;
    AuthorizationSubject peer;
    if (PeerSubject(peerSocket, &peer) != 0) return errAuthorizationInvalidRef;
    // The form must name the very process at the other end of the socket.
    if (claimed.pid != peer.pid || claimed.start_time != peer.start_time || claimed.uid != peer.uid) {
      return errAuthorizationInvalidRef;
    }
    auto* ref = new AuthorizationOpaqueRef;
    ref->subject = peer;
    ref->from_external_form = true;
    *authorization = ref;
    return errAuthorizationSuccess;
  }

  // Defined when polkit knows the action; when polkit does not answer, when
  // the policy file that AuthorizationRightSet installs is there.
  OSStatus AuthorizationRightGet(const char* rightName, AuthorizationRightDefinition* rightDefinition) override {
    if (!ValidActionId(rightName)) return errAuthorizationDenied;
    std::optional<bool> known = PolkitKnowsAction(rightName);
    if (!known.has_value()) {
      struct stat st;
      known = stat(PolkitPolicyPath(rightName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!*known) return errAuthorizationDenied;
    if (rightDefinition != nullptr) rightDefinition->rule = "default";
    return errAuthorizationSuccess;
  }

  // Installs the right's polkit policy file; writing into polkit's folder
  // needs root, so any other caller is refused before anything is written.
  OSStatus AuthorizationRightSet(AuthorizationRef authorization, const char* rightName,
                                 const AuthorizationRightDefinition& rightDefinition, const char* descriptionKey,
                                 const char* /*bundlePath*/, const char* /*localeTableName*/) override {
    if (authorization == nullptr) return errAuthorizationInvalidRef;
    if (!ValidActionId(rightName)) return errAuthorizationInvalidSet;
    if (geteuid() != 0) return errAuthorizationDenied;
    std::string path = PolkitPolicyPath(rightName);
    if (!MakeParentDirs(path).ok()) return errAuthorizationInternal;
    std::string text = PolkitPolicyText(rightName, rightDefinition.rule, descriptionKey);
    if (!WriteFileAtomically(DefaultFileSystem(), path, text, 0644).ok()) {
      return errAuthorizationInternal;
    }
    return errAuthorizationSuccess;
  }

  OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                              AuthorizationFlags options, char* const* arguments,
                                              FILE** communicationsPipe) override {
    if (communicationsPipe != nullptr) *communicationsPipe = nullptr;
    if (authorization == nullptr) return errAuthorizationInvalidRef;
    if (pathToTool == nullptr || pathToTool[0] != '/') return errAuthorizationInvalidPointer;
    if (options != kAuthorizationFlagDefaults) return errAuthorizationInvalidFlags;
    if (!Executable(pathToTool)) return errAuthorizationToolExecuteFailure;
    // The argument vector is built whole before the fork: the child only
    // execs. No shell sees any of it.
    std::vector<const char*> argv;
    std::string root_assignment;
    bool through_pkexec = geteuid() != 0;
    if (through_pkexec) {
      if (!Executable(kPkexec)) return errAuthorizationToolExecuteFailure;
      argv.push_back(kPkexec);
      // pkexec gives the program a clean environment; the root prefix is
      // passed on through env(1) as one argument. env would take a program
      // path with "=" for an assignment, so such a path is not run.
      std::string root = RootPrefix();
      if (!root.empty()) {
        if (strchr(pathToTool, '=') != nullptr || !Executable(kEnv)) return errAuthorizationToolExecuteFailure;
        root_assignment = "KESTRUNE_ROOT=" + root;
        argv.push_back(kEnv);
        argv.push_back(root_assignment.c_str());
      }
    }
    argv.push_back(pathToTool);
    for (char* const* a = arguments; a != nullptr && *a != nullptr; ++a) argv.push_back(*a);
    argv.push_back(nullptr);
    int fd = -1;
    pid_t child = -1;
    OSStatus s = Spawn(argv, &fd, &child);
    if (s != errAuthorizationSuccess) return s;
    if (through_pkexec) {
      s = AwaitPkexecVerdict(fd, child);
      if (s != errAuthorizationSuccess) {
        close(fd);
        return s;
      }
    }
    if (communicationsPipe == nullptr) {
      close(fd);
      return errAuthorizationSuccess;
    }
    FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
      close(fd);
      return errAuthorizationInternal;
    }
    *communicationsPipe = stream;
    return errAuthorizationSuccess;
  }

  OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) override {
    if (authorization == nullptr) return errAuthorizationInvalidRef;
    delete authorization;
    return errAuthorizationSuccess;
  }
};

}  // namespace

Authorization* DefaultAuthorization() {
  static LinuxAuthorization service;
  return &service;
}

}  // namespace kestrune
