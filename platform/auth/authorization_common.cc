// What the Linux authorization service and its fake share: the external
// form's layout, the start time of a process and the peer of a socket.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/authorization.h"
#include "platform/root_prefix.h"

namespace kestrune {
namespace {

constexpr char kMagic[4] = {'K', 'S', 'A', '1'};

void PutLE(char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint64_t GetLE(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// What the project's own rights are for, as a person asked for one reads it.
struct KnownRight {
  const char* name;
  const char* description;
};
constexpr KnownRight kKnownRights[] = {
    {"system.preferences.security", "Change the rules of the Kestrune firewall"},
};

std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

const char* PolkitDefaultForRule(const std::string& rule) {
  if (rule == "allow") return "yes";
  if (rule == "deny" || rule == "is-root") return "no";
  if (rule == "authenticate-session-owner") return "auth_self_keep";
  return "auth_admin_keep";
}

}  // namespace

std::string PolkitPolicyPath(const char* rightName) {
  return RootPath(std::string("/usr/share/polkit-1/actions/") + rightName + ".policy");
}

std::string PolkitPolicyText(const char* rightName, const std::string& rule, const char* description) {
  std::string text = description != nullptr && description[0] != '\0' ? description : "";
  if (text.empty()) {
    text = rightName;
    for (const KnownRight& k : kKnownRights) {
      if (strcmp(k.name, rightName) == 0) text = k.description;
    }
  }
  std::string message = text;
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  const char* def = PolkitDefaultForRule(rule);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
      "<policyconfig>\n"
      "  <vendor>Kestrune</vendor>\n";
  out += "  <action id=\"" + XmlEscaped(rightName) + "\">\n";
  out += "    <description>" + XmlEscaped(text) + "</description>\n";
  out += "    <message>Authentication is required to " + XmlEscaped(message) + "</message>\n";
  out += "    <defaults>\n";
  out += std::string("      <allow_any>") + def + "</allow_any>\n";
  out += std::string("      <allow_inactive>") + def + "</allow_inactive>\n";
  out += std::string("      <allow_active>") + def + "</allow_active>\n";
  out += "    </defaults>\n"
         "  </action>\n"
         "</policyconfig>\n";
  return out;
}

AuthorizationExternalForm EncodeExternalForm(const AuthorizationSubject& subject) {
  AuthorizationExternalForm form;
  memset(&form, 0, sizeof(form));
  memcpy(form.bytes, kMagic, sizeof(kMagic));
  PutLE(form.bytes + 4, static_cast<uint32_t>(subject.pid), 4);
  PutLE(form.bytes + 8, subject.start_time, 8);
  PutLE(form.bytes + 16, subject.uid, 4);
  return form;
}

bool DecodeExternalForm(const AuthorizationExternalForm& form, AuthorizationSubject* subject) {
  if (memcmp(form.bytes, kMagic, sizeof(kMagic)) != 0) return false;
  for (size_t i = 20; i < sizeof(form.bytes); ++i) {
    if (form.bytes[i] != 0) return false;
  }
  subject->pid = static_cast<pid_t>(GetLE(form.bytes + 4, 4));
  subject->start_time = GetLE(form.bytes + 8, 8);
  subject->uid = static_cast<uid_t>(GetLE(form.bytes + 16, 4));
  return true;
}

bool ReadProcessStartTime(pid_t pid, uint64_t* start_time) {
  if (pid <= 0) return false;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof(buf) - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name (field 2) may hold blanks and ")": count fields from the
  // last ")". Field 3 follows it; the start time is field 22.
  char* p = strrchr(buf, ')');
  if (p == nullptr) return false;
  ++p;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
    if (*p == '\0') return false;
  }
  while (*p == ' ') ++p;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(p, &end, 10);
  if (end == p || errno != 0) return false;
  *start_time = v;
  return true;
}

int PeerSubject(int fd, AuthorizationSubject* subject) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
  if (len != sizeof(cred) || cred.pid <= 0) return EINVAL;
  uint64_t start = 0;
  if (!ReadProcessStartTime(cred.pid, &start)) return ESRCH;
  subject->pid = cred.pid;
  subject->uid = cred.uid;
  subject->start_time = start;
  return 0;
}

// The fake.

OSStatus FakeAuthorization::AuthorizationCreate(const AuthorizationRights* rights,
                                                const AuthorizationEnvironment* environment,
                                                AuthorizationFlags flags, AuthorizationRef* authorization) {
  if (authorization == nullptr) return errAuthorizationInvalidPointer;
  auto* ref = new AuthorizationOpaqueRef;
  ref->subject.pid = getpid();
  ref->subject.uid = geteuid();
  ReadProcessStartTime(getpid(), &ref->subject.start_time);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++live_;
  }
  if (rights != nullptr && rights->count > 0) {
    OSStatus s = AuthorizationCopyRights(ref, rights, environment, flags, nullptr);
    if (s != 0) {
      AuthorizationFree(ref, 0);
      *authorization = nullptr;
      return s;
    }
  }
  *authorization = ref;
  return 0;
}

OSStatus FakeAuthorization::AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                                    const AuthorizationEnvironment* environment,
                                                    AuthorizationFlags flags, AuthorizationRights** authorizedRights) {
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  if (rights == nullptr) return errAuthorizationInvalidSet;
  if (authorizedRights != nullptr) return errAuthorizationInvalidPointer;
  std::lock_guard<std::mutex> lock(mu_);
  CopyRightsCall call{authorization->subject, {}, flags, environment != nullptr};
  OSStatus result = 0;
  for (uint32_t i = 0; i < rights->count; ++i) {
    std::string name = rights->items[i].name != nullptr ? rights->items[i].name : "";
    call.rights.push_back(name);
    auto it = rights_.find(name);
    OSStatus s = it == rights_.end() ? errAuthorizationDenied : it->second;
    if (result == 0) result = s;
  }
  calls_.push_back(std::move(call));
  return result;
}

OSStatus FakeAuthorization::AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                                          AuthorizationExternalForm* extForm) {
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  if (extForm == nullptr) return errAuthorizationInvalidPointer;
  *extForm = EncodeExternalForm(authorization->subject);
  return 0;
}

OSStatus FakeAuthorization::AuthorizationCreateFromExternalForm(const AuthorizationExternalForm* extForm,
                                                                int peerSocket, AuthorizationRef* authorization) {
  if (authorization == nullptr || extForm == nullptr) return errAuthorizationInvalidPointer;
  *authorization = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  sockets_.push_back(peerSocket);
  if (create_from_external_status_ != 0) return create_from_external_status_;
  AuthorizationSubject subject;
  if (!DecodeExternalForm(*extForm, &subject)) return errAuthorizationInvalidRef;
  auto* ref = new AuthorizationOpaqueRef;
  ref->subject = subject;
  ref->from_external_form = true;
  ++live_;
  *authorization = ref;
  return 0;
}

OSStatus FakeAuthorization::AuthorizationRightGet(const char* rightName,
                                                  AuthorizationRightDefinition* rightDefinition) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = defined_.find(rightName != nullptr ? rightName : "");
  if (it == defined_.end()) return errAuthorizationDenied;
  if (rightDefinition != nullptr) *rightDefinition = it->second;
  return 0;
}

OSStatus FakeAuthorization::AuthorizationRightSet(AuthorizationRef authorization, const char* rightName,
                                                  const AuthorizationRightDefinition& rightDefinition,
                                                  const char*, const char*, const char*) {
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  if (rightName == nullptr) return errAuthorizationInvalidPointer;
  std::lock_guard<std::mutex> lock(mu_);
  defined_[rightName] = rightDefinition;
  return 0;
}

OSStatus FakeAuthorization::AuthorizationExecuteWithPrivileges(AuthorizationRef authorization,
                                                               const char* pathToTool, AuthorizationFlags,
                                                               char* const* arguments, FILE** communicationsPipe) {
  if (communicationsPipe != nullptr) *communicationsPipe = nullptr;
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  ExecuteCall call{pathToTool != nullptr ? pathToTool : "", {}};
  for (char* const* a = arguments; a != nullptr && *a != nullptr; ++a) call.arguments.push_back(*a);
  ExecuteHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    execute_calls_.push_back(call);
    handler = execute_handler_;
  }
  // The handler runs unlocked: it may start a process and wait.
  if (!handler) return errAuthorizationToolExecuteFailure;
  return handler(call.tool, call.arguments, communicationsPipe);
}

void FakeAuthorization::set_execute_handler(ExecuteHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  execute_handler_ = std::move(handler);
}

std::vector<FakeAuthorization::ExecuteCall> FakeAuthorization::execute_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return execute_calls_;
}

OSStatus FakeAuthorization::AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  delete authorization;
  std::lock_guard<std::mutex> lock(mu_);
  --live_;
  return 0;
}

void FakeAuthorization::SetRightStatus(const std::string& right, OSStatus status) {
  std::lock_guard<std::mutex> lock(mu_);
  rights_[right] = status;
}

void FakeAuthorization::set_create_from_external_form_status(OSStatus status) {
  std::lock_guard<std::mutex> lock(mu_);
  create_from_external_status_ = status;
}

std::vector<FakeAuthorization::CopyRightsCall> FakeAuthorization::copy_rights_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

int FakeAuthorization::live_refs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

std::vector<int> FakeAuthorization::external_form_sockets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sockets_;
}

}  // namespace kestrune
