// Authorization on Linux. Rights are polkit actions; the subject is a unix
// process by pid, start time and uid, so that a process which exits and whose
// pid is reused cannot inherit its rights. polkit decides when it answers on
// the system bus; when there is no bus, no polkitd, or polkit fails on the
// question itself (an action that is not installed), the local authority
// decides, which grants a right to uid 0 only: never more than polkit's own
// rule for root would.

#include <polkit/polkit.h>
#include <unistd.h>

#include <atomic>

#include "platform/authorization.h"

namespace kestrune {
namespace {

enum class Answer { kGranted, kDenied, kCanceled, kNoAnswer };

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

// Asks polkit about one right; kNoAnswer when it does not answer.
Answer AskPolkit(const AuthorizationSubject& subject, const char* right, bool interaction) {
  if (PolkitRecentlyAbsent()) return Answer::kNoAnswer;
  GError* error = nullptr;
  // polkit keeps one authority per process and hands out references to it.
  PolkitAuthority* authority = polkit_authority_get_sync(nullptr, &error);
  if (authority == nullptr) {
    g_clear_error(&error);
    g_polkit_absent_since_ms.store(NowMs());
    return Answer::kNoAnswer;
  }
  gchar* owner = polkit_authority_get_owner(authority);
  if (owner == nullptr) {
    g_object_unref(authority);
    g_polkit_absent_since_ms.store(NowMs());
    return Answer::kNoAnswer;
  }
  g_polkit_absent_since_ms.store(-1);
  g_free(owner);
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
  } else {
    answer = Answer::kDenied;
  }
  if (result != nullptr) g_object_unref(result);
  g_object_unref(process);
  g_object_unref(authority);
  return answer;
}

OSStatus CheckRight(const AuthorizationSubject& subject, const char* right, bool interaction) {
  switch (AskPolkit(subject, right, interaction)) {
    case Answer::kGranted:
      return errAuthorizationSuccess;
    case Answer::kDenied:
      return errAuthorizationDenied;
    case Answer::kCanceled:
      return errAuthorizationCanceled;
    case Answer::kNoAnswer:
      break;
  }
  return subject.uid == 0 ? errAuthorizationSuccess : errAuthorizationDenied;
}

class LinuxAuthorization : public Authorization {
 public:
  OSStatus AuthorizationCreate(const AuthorizationRights*, const AuthorizationEnvironment*, AuthorizationFlags,
                               AuthorizationRef* authorization) override {
    if (authorization != nullptr) *authorization = nullptr;
    return errAuthorizationUnimplemented;
  }

  OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                   const AuthorizationEnvironment* /*environment*/, AuthorizationFlags flags,
                                   AuthorizationRights** authorizedRights) override {
    if (authorization == nullptr) return errAuthorizationInvalidRef;
    if (rights == nullptr || (rights->count > 0 && rights->items == nullptr)) return errAuthorizationInvalidSet;
    if (authorizedRights != nullptr) return errAuthorizationInvalidPointer;
    bool interaction = (flags & kAuthorizationFlagInteractionAllowed) != 0;
    for (uint32_t i = 0; i < rights->count; ++i) {
      if (rights->items[i].name == nullptr) return errAuthorizationInvalidSet;
      OSStatus s = CheckRight(authorization->subject, rights->items[i].name, interaction);
      if (s != 0) return s;
    }
    return errAuthorizationSuccess;
  }

  OSStatus AuthorizationMakeExternalForm(AuthorizationRef, AuthorizationExternalForm*) override {
    return errAuthorizationUnimplemented;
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

  OSStatus AuthorizationRightGet(const char*, AuthorizationRightDefinition*) override {
    return errAuthorizationUnimplemented;
  }

  OSStatus AuthorizationRightSet(AuthorizationRef, const char*, const AuthorizationRightDefinition&, const char*,
                                 const char*, const char*) override {
    return errAuthorizationUnimplemented;
  }

  OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef, const char*, AuthorizationFlags, char* const*,
                                              FILE** communicationsPipe) override {
    if (communicationsPipe != nullptr) *communicationsPipe = nullptr;
    return errAuthorizationUnimplemented;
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
