// The fake of authorization.h for tests; linked only by tests and benchmarks.
#ifndef KESTRUNE_PLATFORM_AUTH_AUTHORIZATION_FAKE_H_
#define KESTRUNE_PLATFORM_AUTH_AUTHORIZATION_FAKE_H_

#include <stdio.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/auth/authorization.h"

namespace kestrune {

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

  // How ExecuteWithPrivileges runs a tool: the handler gets the tool's path
  // and its arguments and returns the status and the stream. Without one it
  // gives errAuthorizationToolExecuteFailure.
  using ExecuteHandler =
      std::function<OSStatus(const std::string& tool, const std::vector<std::string>& arguments, FILE** pipe)>;
  void set_execute_handler(ExecuteHandler handler);
  struct ExecuteCall {
    std::string tool;
    std::vector<std::string> arguments;
  };
  std::vector<ExecuteCall> execute_calls() const;

  // The status CopyRights gives for `right` (default: errAuthorizationDenied).
  void SetRightStatus(const std::string& right, OSStatus status);
  // The reason a refusal of `right` gives (AuthorizationRefusalReason).
  void SetRefusalReason(const std::string& right, const std::string& reason);
  // CreateFromExternalForm fails with `status` (0: succeeds).
  void set_create_from_external_form_status(OSStatus status);
  std::vector<CopyRightsCall> copy_rights_calls() const;
  // Authorizations made and not freed yet.
  int live_refs() const;
  std::vector<int> external_form_sockets() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, OSStatus> rights_;
  std::map<std::string, std::string> reasons_;
  std::map<std::string, AuthorizationRightDefinition> defined_;
  OSStatus create_from_external_status_ = 0;
  std::vector<CopyRightsCall> calls_;
  std::vector<int> sockets_;
  ExecuteHandler execute_handler_;
  std::vector<ExecuteCall> execute_calls_;
  int live_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_AUTH_AUTHORIZATION_FAKE_H_
