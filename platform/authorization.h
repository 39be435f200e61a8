// Authorization Services under their macOS names: rights named by strings,
// checked for a subject (a process), carried between processes as a 32-byte
// external form. On Linux a right is a polkit action of the same name; the
// subject is a unix process given by pid, start time and uid; when polkit does
// not answer on the system bus, a local authority grants rights to uid 0 only.
// FakeAuthorization records calls and answers as a test tells it.
#ifndef KESTRUNE_PLATFORM_AUTHORIZATION_H_
#define KESTRUNE_PLATFORM_AUTHORIZATION_H_

#include <stdio.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
// unimpErr: the operation exists in the interface but not in this service.
inline constexpr OSStatus errAuthorizationUnimplemented = -4;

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

// The process an authorization speaks for.
struct AuthorizationSubject {
  pid_t pid = 0;
  uint64_t start_time = 0;  // field 22 of /proc/<pid>/stat, clock ticks since boot
  uid_t uid = 0;
};

// An authorization: whom it speaks for and how it was made. Opaque to
// callers: they hold it as an AuthorizationRef and hand it back.
struct AuthorizationOpaqueRef {
  AuthorizationSubject subject;
  bool from_external_form = false;
};
using AuthorizationRef = AuthorizationOpaqueRef*;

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
  // errAuthorizationDenied (-60005).
  virtual OSStatus AuthorizationRightGet(const char* rightName, AuthorizationRightDefinition* rightDefinition) = 0;

  // AuthorizationRightSet(authorization, rightName, definition, description,
  // bundle path, table name): defines the right in the rights database.
  virtual OSStatus AuthorizationRightSet(AuthorizationRef authorization, const char* rightName,
                                         const AuthorizationRightDefinition& rightDefinition,
                                         const char* descriptionKey, const char* bundlePath,
                                         const char* localeTableName) = 0;

  // AuthorizationExecuteWithPrivileges(authorization, tool, options,
  // arguments (null-terminated), &pipe): runs the tool as root with its
  // standard output readable through *communicationsPipe (owned by the
  // caller; close with fclose).
  virtual OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                                      AuthorizationFlags options, char* const* arguments,
                                                      FILE** communicationsPipe) = 0;

  // AuthorizationFree(authorization, flags): releases it. Null: errAuthorizationInvalidRef.
  virtual OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) = 0;
};

// The Linux service: polkit when it answers on the system bus, else the local
// authority (uid 0 only). The client-side operations (AuthorizationCreate,
// AuthorizationMakeExternalForm, AuthorizationRightGet, AuthorizationRightSet,
// AuthorizationExecuteWithPrivileges) are not implemented yet and return
// errAuthorizationUnimplemented (-4). Lives for the life of the process.
Authorization* DefaultAuthorization();

// Reads the start time (field 22 of /proc/<pid>/stat) of process `pid`.
// Returns false when the process does not exist or the field cannot be read.
bool ReadProcessStartTime(pid_t pid, uint64_t* start_time);

// The subject of the peer of UNIX socket `fd`: pid and uid from SO_PEERCRED,
// the start time from /proc. Returns 0 or the host errno.
int PeerSubject(int fd, AuthorizationSubject* subject);

// The external form's layout, for the service's own two ends (the client side
// that makes it and the server side that checks it) and for tests; callers of
// Authorization treat the 32 bytes as opaque. Bytes 0-3 "KSA1", 4-7 pid,
// 8-15 start time, 16-19 uid (little-endian), 20-31 zero.
AuthorizationExternalForm EncodeExternalForm(const AuthorizationSubject& subject);
// False when `form` is not one (wrong magic or non-zero reserved bytes).
bool DecodeExternalForm(const AuthorizationExternalForm& form, AuthorizationSubject* subject);

// Records every call; grants or refuses rights by a table a test fills.
// CreateFromExternalForm believes the form (a fake has no peer to check) unless
// told to fail. Thread-safe.
class FakeAuthorization : public Authorization {
 public:
  struct CopyRightsCall {
    AuthorizationSubject subject;
    std::vector<std::string> rights;
    AuthorizationFlags flags;
    bool had_environment;
  };

  OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                               AuthorizationFlags flags, AuthorizationRef* authorization) override;
  OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                   const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                                   AuthorizationRights** authorizedRights) override;
  OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization, AuthorizationExternalForm* extForm) override;
  OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm* extForm, int peerSocket,
                                               AuthorizationRef* authorization) override;
  OSStatus AuthorizationRightGet(const char* rightName, AuthorizationRightDefinition* rightDefinition) override;
  OSStatus AuthorizationRightSet(AuthorizationRef authorization, const char* rightName,
                                 const AuthorizationRightDefinition& rightDefinition, const char* descriptionKey,
                                 const char* bundlePath, const char* localeTableName) override;
  OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                              AuthorizationFlags options, char* const* arguments,
                                              FILE** communicationsPipe) override;
  OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) override;

  // The status CopyRights gives for `right` (default: errAuthorizationDenied).
  void SetRightStatus(const std::string& right, OSStatus status);
  // CreateFromExternalForm fails with `status` (0: succeeds).
  void set_create_from_external_form_status(OSStatus status);
  std::vector<CopyRightsCall> copy_rights_calls() const;
  // Authorizations made and not freed yet.
  int live_refs() const;
  std::vector<int> external_form_sockets() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, OSStatus> rights_;
  std::map<std::string, AuthorizationRightDefinition> defined_;
  OSStatus create_from_external_status_ = 0;
  std::vector<CopyRightsCall> calls_;
  std::vector<int> sockets_;
  int live_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_AUTHORIZATION_H_
