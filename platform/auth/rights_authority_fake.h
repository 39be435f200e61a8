// A RightsAuthority for tests: records every question and answers when the
// test says so: at once by a rule of the test's (per uid), later through
// Answer, or never. Thread-safe; callbacks run on the thread that answers,
// outside the fake's lock.
#ifndef KESTRUNE_PLATFORM_AUTH_RIGHTS_AUTHORITY_FAKE_H_
#define KESTRUNE_PLATFORM_AUTH_RIGHTS_AUTHORITY_FAKE_H_

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/auth/rights_authority.h"

namespace kestrune {

class FakeRightsAuthority : public RightsAuthority {
 public:
  struct Question {
    Ticket ticket = 0;
    AuthorizationSubject subject;
    std::string right;
    AuthorizationFlags flags = 0;
  };

  Ticket AuthorizationCopyRightsAsync(const AuthorizationSubject& subject, const std::string& right,
                                      AuthorizationFlags flags, Callback callback) override;
  void CancelAsync(Ticket ticket) override;

  // Questions about a subject of `uid` are answered inside the call with
  // `status`; without a rule for its uid a question waits.
  void AnswerAtOnce(uid_t uid, OSStatus status);

  // Cancellation is recorded but the question keeps waiting, as when an
  // answer is already on its way: a test can then answer it late.
  void set_ignore_cancel(bool ignore);

  // Answers the waiting question `ticket`; false when none waits under it.
  bool Answer(Ticket ticket, OSStatus status);
  // Answers every waiting question; returns how many there were.
  size_t AnswerAll(OSStatus status);

  // Every question asked so far, in order.
  std::vector<Question> questions() const;
  // The questions still waiting, oldest first.
  std::vector<Question> waiting() const;
  std::vector<Ticket> cancelled() const;

 private:
  struct Waiting {
    Question question;
    Callback callback;
  };

  mutable std::mutex mu_;
  Ticket next_ = 1;
  bool ignore_cancel_ = false;
  std::map<uid_t, OSStatus> at_once_;
  std::map<Ticket, Waiting> waiting_;
  std::vector<Question> asked_;
  std::vector<Ticket> cancelled_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_AUTH_RIGHTS_AUTHORITY_FAKE_H_
