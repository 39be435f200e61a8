/*
 * Answers authorization calls from tables that a test fills in, and records the calls so that the
 * test can inspect them afterwards. A right with no status set is refused, so a test must grant
 * what it needs before the code under test asks. Creating a reference, directly or from an
 * external form, raises a live count that freeing lowers, which shows up leaks. One mutex guards
 * the tables, records and count, while a reference's own fields belong to whoever holds it.
 */
#include "platform/auth/authorization_fake.h"

#include <stdio.h>
#include <unistd.h>

namespace kestrune {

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
    // Held only for the count: AuthorizationCopyRights and AuthorizationFree below lock mu_
    // themselves, and a std::mutex locked twice by one thread is undefined behavior, typically a
    // deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    ++live_;
  }
  if (rights != nullptr && rights->count > 0) {
    // Goes through the ordinary check, so rights asked for at creation also appear in
    // copy_rights_calls().
    OSStatus s = AuthorizationCopyRights(ref, rights, environment, flags, nullptr);
    if (s != 0) {
      // Frees the reference and takes back the count added above, so a failed create leaves
      // live_refs() unchanged.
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
  // Of the environment, only whether one was passed is recorded, not its items. Calls turned away
  // by the argument checks above leave no record.
  CopyRightsCall call{authorization->subject, {}, flags, environment != nullptr};
  OSStatus result = 0;
  // Drops the reason of an earlier refusal, so that a later success or cancellation does not still
  // report it.
  authorization->refusal_reason.clear();
  for (uint32_t i = 0; i < rights->count; ++i) {
    std::string name = rights->items[i].name != nullptr ? rights->items[i].name : "";
    call.rights.push_back(name);
    auto it = rights_.find(name);
    // The first failure decides the result, but the loop runs on so that the record names every
    // right asked for. With A set to 0, B to -60006 and C unset, the result is -60006.
    OSStatus s = it == rights_.end() ? errAuthorizationDenied : it->second;
    // Tested before result is updated, so a reason is kept only when this denial is the first
    // failure. In the example above C is denied too, but its reason is not stored.
    if (result == 0 && s == errAuthorizationDenied) {
      auto why = reasons_.find(name);
      if (why != reasons_.end()) authorization->refusal_reason = why->second;
    }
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
  // Recorded ahead of the status and decoding checks, so refused attempts show up in
  // external_form_sockets() as well.
  sockets_.push_back(peerSocket);
  if (create_from_external_status_ != 0) return create_from_external_status_;
  AuthorizationSubject subject;
  if (!DecodeExternalForm(*extForm, &subject)) return errAuthorizationInvalidRef;
  auto* ref = new AuthorizationOpaqueRef;
  // The subject is what the form's bytes say; peerSocket is recorded but not queried, so a test
  // can pass any number for it.
  ref->subject = subject;
  ref->from_external_form = true;
  ++live_;
  *authorization = ref;
  return 0;
}

OSStatus FakeAuthorization::AuthorizationRightGet(const char* rightName,
                                                  AuthorizationRightDefinition* rightDefinition) {
  std::lock_guard<std::mutex> lock(mu_);
  // A null name is looked up as the empty string, since a std::string cannot be built from a null
  // pointer.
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
  // Setting a right again replaces its earlier definition.
  defined_[rightName] = rightDefinition;
  return 0;
}

OSStatus FakeAuthorization::AuthorizationExecuteWithPrivileges(AuthorizationRef authorization,
                                                               const char* pathToTool, AuthorizationFlags,
                                                               char* const* arguments, FILE** communicationsPipe) {
  // Cleared first, so the caller finds a null pipe on the early returns below and whenever the
  // handler leaves it alone.
  if (communicationsPipe != nullptr) *communicationsPipe = nullptr;
  if (authorization == nullptr) return errAuthorizationInvalidRef;
  ExecuteCall call{pathToTool != nullptr ? pathToTool : "", {}};
  for (char* const* a = arguments; a != nullptr && *a != nullptr; ++a) call.arguments.push_back(*a);
  ExecuteHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored as a copy because the handler still needs call below. The attempt is recorded even
    // when no handler is set.
    execute_calls_.push_back(call);
    // Copied under the lock, so set_execute_handler may replace the stored one while this copy is
    // running.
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

void FakeAuthorization::SetRefusalReason(const std::string& right, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  // A reason does not refuse anything by itself; it is used when the right's status is
  // errAuthorizationDenied or was never set.
  reasons_[right] = reason;
}

void FakeAuthorization::SetRightStatus(const std::string& right, OSStatus status) {
  std::lock_guard<std::mutex> lock(mu_);
  // Status 0 grants the right; any other value is what AuthorizationCopyRights returns if this
  // right is the first to fail.
  rights_[right] = status;
}

void FakeAuthorization::set_create_from_external_form_status(OSStatus status) {
  std::lock_guard<std::mutex> lock(mu_);
  // A nonzero status is returned before the form is decoded; 0 brings back normal decoding.
  create_from_external_status_ = status;
}

std::vector<FakeAuthorization::CopyRightsCall> FakeAuthorization::copy_rights_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy taken under the lock, so the caller can walk it while other threads add calls.
  return calls_;
}

int FakeAuthorization::live_refs() const {
  std::lock_guard<std::mutex> lock(mu_);
  // References created minus references freed; 0 at the end of a test means that none leaked.
  return live_;
}

std::vector<int> FakeAuthorization::external_form_sockets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sockets_;
}

}  // namespace kestrune
