// Authorization Services under their macOS names: rights named by strings,
// checked for a subject (a process), carried between processes as a 32-byte
// external form. On Linux a right is a polkit action of the same name; the
// subject is a unix process given by pid, start time and uid; when polkit does
// not answer on the system bus, a local authority grants rights to uid 0 only.
// FakeAuthorization records calls and answers as a test tells it.
// The fake is in authorization_fake.h (library platform_auth_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_AUTH_AUTHORIZATION_H_
#define KESTRUNE_PLATFORM_AUTH_AUTHORIZATION_H_

#include <stdio.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/auth/peer_identity.h"

namespace kestrune {

using OSStatus = int32_t;
using AuthorizationFlags = uint32_t;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationInvalidTag = -60003;
inline constexpr OSStatus errAuthorizationInvalidPointer = -60004;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
inline constexpr OSStatus errAuthorizationInternal = -60008;
inline constexpr OSStatus errAuthorizationExternalizeNotAllowed = -60009;
inline constexpr OSStatus errAuthorizationInternalizeNotAllowed = -60010;
inline constexpr OSStatus errAuthorizationInvalidFlags = -60011;
inline constexpr OSStatus errAuthorizationToolExecuteFailure = -60031;
inline constexpr OSStatus errAuthorizationToolEnvironmentError = -60032;

inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1 << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1 << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1 << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1 << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1 << 4;

inline constexpr size_t kAuthorizationExternalFormLength = 32;

// The opaque 32 bytes that carry an authorization to another process.
struct AuthorizationExternalForm {
  char bytes[kAuthorizationExternalFormLength];
};
static_assert(sizeof(AuthorizationExternalForm) == 32);

struct AuthorizationItem {
  const char* name;
  size_t valueLength;
  void* value;
  uint32_t flags;
};

struct AuthorizationItemSet {
  uint32_t count;
  AuthorizationItem* items;
};
using AuthorizationRights = AuthorizationItemSet;
using AuthorizationEnvironment = AuthorizationItemSet;

// An authorization: whom it speaks for and how it was made. Opaque to
// callers: they hold it as an AuthorizationRef and hand it back.
struct AuthorizationOpaqueRef {
  AuthorizationSubject subject;
  bool from_external_form = false;
  // Why the last CopyRights on it was refused, when the authority said.
  std::string refusal_reason;
};
using AuthorizationRef = AuthorizationOpaqueRef*;

// Why the last AuthorizationCopyRights on `authorization` refused a right,
// in words for the user ("no authentication agent is running"), or empty
// when it was not refused or the authority gave no reason. Null: empty.
inline std::string AuthorizationRefusalReason(AuthorizationRef authorization) {
  return authorization != nullptr ? authorization->refusal_reason : std::string();
}

// The process `authorization` speaks for (for an authorization made from an
// external form: the connection's kernel-verified peer), as a service that
// asks the authority about it needs it; an empty subject for null.
inline AuthorizationSubject AuthorizationSubjectOf(AuthorizationRef authorization) {
  return authorization != nullptr ? authorization->subject : AuthorizationSubject();
}

// A right definition as AuthorizationRightSet takes it: a rule name
// ("default", "allow", "authenticate-admin", ...).
struct AuthorizationRightDefinition {
  std::string rule;
};

class Authorization {
 public:
  virtual ~Authorization() = default;

  // AuthorizationCreate(rights, environment, flags, &authorization): a new
  // authorization for the calling process, owned by the caller (free it with
  // AuthorizationFree); with `rights` it also obtains them as CopyRights does.
  // 0, or a status with *authorization null.
  virtual OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                                       const AuthorizationEnvironment* environment,
                                       AuthorizationFlags flags, AuthorizationRef* authorization) = 0;

  // AuthorizationCopyRights(authorization, rights, environment, flags,
  // authorizedRights): asks the authority whether the authorization's subject
  // holds every right in `rights`. The user may be asked when flags allow
  // interaction. 0 when granted, errAuthorizationDenied (-60005) when refused,
  // errAuthorizationCanceled (-60006) when the user cancelled. Only a null
  // `authorizedRights` (no result set) is supported. Blocks while the
  // authority decides; safe from any one thread at a time.
  virtual OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                           const AuthorizationEnvironment* environment,
                                           AuthorizationFlags flags, AuthorizationRights** authorizedRights) = 0;

  // AuthorizationMakeExternalForm(authorization, &form): the 32 bytes from
  // which another process re-creates the authorization.
  virtual OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                                 AuthorizationExternalForm* extForm) = 0;

  // AuthorizationCreateFromExternalForm(form, &authorization), for the end of
  // a UNIX stream connection `peerSocket` on which the form arrived. The
  // authorization speaks for the connection's kernel-verified peer, never for
  // what the form claims; a form that names another process (pid, start time
  // or uid not the peer's) or that is no external form is refused with
  // errAuthorizationInvalidRef and *authorization null. On success the caller
  // owns *authorization. (On macOS the security server knows the sender; on
  // Linux the socket is how the service learns it.)
  virtual OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm* extForm, int peerSocket,
                                                       AuthorizationRef* authorization) = 0;

  // AuthorizationRightGet(rightName, &definition): 0 and the definition (when
  // wanted) if the rights database defines the right, else
  // errAuthorizationDenied (-60005). On Linux a right is defined when polkit
  // knows the action, or, when polkit does not answer, when the policy file
  // of AuthorizationRightSet is there (PolkitPolicyPath).
  virtual OSStatus AuthorizationRightGet(const char* rightName, AuthorizationRightDefinition* rightDefinition) = 0;

  // AuthorizationRightSet(authorization, rightName, definition, description,
  // bundle path, table name): defines the right in the rights database. On
  // Linux it installs the polkit policy file PolkitPolicyPath(rightName) with
  // PolkitPolicyText; root only (errAuthorizationDenied otherwise, nothing
  // written); errAuthorizationInvalidSet for a name that is no polkit action
  // id; errAuthorizationInternal when the file cannot be written.
  virtual OSStatus AuthorizationRightSet(AuthorizationRef authorization, const char* rightName,
                                         const AuthorizationRightDefinition& rightDefinition,
                                         const char* descriptionKey, const char* bundlePath,
                                         const char* localeTableName) = 0;

  // AuthorizationExecuteWithPrivileges(authorization, tool, options,
  // arguments (null-terminated), &pipe): runs the tool (an absolute path) as
  // root with its standard output readable through *communicationsPipe
  // (owned by the caller; close with fclose; null: the output is dropped).
  // The tool is a child of the caller, whose pid is the tool's own, so the
  // caller may wait for it. On Linux: run directly when the caller is root,
  // else through pkexec, which may ask the user (the root prefix is passed
  // on as KESTRUNE_ROOT through env(1)); returns once the tool runs, or with
  // errAuthorizationCanceled when the user dismissed the dialog,
  // errAuthorizationDenied when polkit refused, errAuthorizationToolExecuteFailure
  // when it cannot be started, errAuthorizationInvalidFlags for options other
  // than the defaults.
  virtual OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                                      AuthorizationFlags options, char* const* arguments,
                                                      FILE** communicationsPipe) = 0;

  // AuthorizationFree(authorization, flags): releases it. Null: errAuthorizationInvalidRef.
  virtual OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) = 0;
};

// The Linux service: polkit when it answers on the system bus (with user
// interaction when the flags allow it, so that an authentication agent may
// ask), else the local authority (uid 0 only). AuthorizationCreate speaks
// for the calling process (pid, start time, effective uid). Lives for the
// life of the process.
Authorization* DefaultAuthorization();

// The polkit policy file of `rightName`:
// RootPath("/usr/share/polkit-1/actions/<rightName>.policy").
std::string PolkitPolicyPath(const char* rightName);

// The policy that defines `rightName` as a polkit action: vendor "Kestrune",
// the description (`description`, or the project's text for a right it
// knows, else the right's name) and its message ("Authentication is
// required to " + the description, first letter lowered), and the same
// default for any, inactive and active sessions from `rule`: "allow" yes,
// "deny" and "is-root" no, "authenticate-session-owner" auth_self_keep,
// anything else ("default", "authenticate-admin", ...) auth_admin_keep. Pure.
std::string PolkitPolicyText(const char* rightName, const std::string& rule, const char* description);

// The external form's layout, for the service's own two ends (the client side
// that makes it and the server side that checks it) and for tests; callers of
// Authorization treat the 32 bytes as opaque. Bytes 0-3 "KSA1", 4-7 pid,
// 8-15 start time, 16-19 uid (little-endian), 20-31 zero.
AuthorizationExternalForm EncodeExternalForm(const AuthorizationSubject& subject);
// False when `form` is not one (wrong magic or non-zero reserved bytes).
bool DecodeExternalForm(const AuthorizationExternalForm& form, AuthorizationSubject* subject);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_AUTH_AUTHORIZATION_H_
