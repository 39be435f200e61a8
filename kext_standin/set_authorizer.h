// Who may set what on the filter's control, and the waits for the
// authority's answer. Decided from the channel's kernel-verified peer only
// (platform/auth/peer_identity.h):
//
//   uid 0                    every set goes ahead, nothing is asked
//   the process list's sets  (17, 18, 19) refused to everyone else
//   a peer without a start   refused: its process cannot be named to the
//   time                     authority without the risk of naming another
//   an answer to a question  the process's own user may answer for one
//                            connection or until the application quits;
//                            any other answer is as the next row
//   any other peer           the authority is asked whether it holds
//                            "system.preferences.security", with user
//                            interaction allowed
//
// A question waits at most `timeout_ms`; then it is withdrawn and the set
// refused. A grant is a grant only for the process that asked: when the
// answer comes, the peer's process is checked again (CheckSubject), and one
// that has gone (its pid perhaps reused) or taken another effective uid is
// refused. Refusals are logged at most once a second per peer process.
//
// Threading: the loop thread, except that the authority answers on its own
// thread; its answers reach the loop through an eventfd, so any number of
// questions may wait at once.
#ifndef KESTRUNE_KEXT_STANDIN_SET_AUTHORIZER_H_
#define KESTRUNE_KEXT_STANDIN_SET_AUTHORIZER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kext_client/records.h"
#include "kext_standin/event_loop.h"
#include "platform/auth/peer_identity.h"
#include "platform/auth/rights_authority.h"
#include "platform/base/clock.h"
#include "platform/base/sys_result.h"

namespace kestrune {

class SetAuthorizer {
 public:
  struct Options {
    // The authority that decides sets from peers other than uid 0
    // (borrowed; null: DefaultRightsAuthority()). It must outlive this.
    RightsAuthority* authority = nullptr;
    // A question not answered within this time is a refusal.
    int timeout_ms = 120 * 1000;
    // Checks the peer's process again when a grant comes in. Default:
    // CheckSubject. Tests replace it.
    std::function<SubjectCheck(const AuthorizationSubject&)> check_subject;
    // The clock of the deadlines and the refusal log (borrowed; null:
    // SystemClock()). The deadline timer runs on the machine's monotonic
    // clock, so a replacement must keep its pace.
    Clock* clock = nullptr;
  };

  // What a set needs before it may go ahead.
  enum class Access { kAllowed, kRefused, kAsk };
  struct Decision {
    Access access;
    const char* why;  // the refusal's reason for the log, when kRefused
  };
  // The access class of a set of `option` from `peer`. Pure.
  static Decision Classify(const AuthorizationSubject& peer, uint32_t option);
  // The access class of an answer from `peer` lasting `duration` to a
  // question about a process of user `process_uid` (-1: not known): uid 0
  // may give any; the process's own user may answer for this connection or
  // until the application quits without the right; everything else (for
  // the filter's life, for good, another user's process) is a set that
  // needs the right, as Classify decides it. Pure.
  static Decision ClassifyAnswer(const AuthorizationSubject& peer, int64_t process_uid,
                                 AnswerDuration duration);

  // The end of a question: 0 (granted, and the peer's process is still the
  // one asked about) or EPERM with the reason for the log. Loop thread.
  using Answer = std::function<void(int error, const char* why)>;

  // `loop` is borrowed and must outlive this.
  SetAuthorizer(EventLoop* loop, Options options);
  // Withdraws every waiting question without calling its answer; answers
  // still on their way find nobody.
  ~SetAuthorizer();
  SetAuthorizer(const SetAuthorizer&) = delete;
  SetAuthorizer& operator=(const SetAuthorizer&) = delete;

  // Makes the eventfd of the answers and the timer of the deadlines and
  // watches them; fails with the reason.
  SysResult Start();

  // Asks the authority whether `peer` may set (kAsk). `answer` runs once,
  // later, on the loop thread, unless Cancel comes first. Returns the
  // question's id (never 0).
  uint64_t Ask(const AuthorizationSubject& peer, Answer answer);
  // The channel that asked has gone: the question is withdrawn and its
  // answer never runs. An unknown id is ignored.
  void Cancel(uint64_t id);

  // Logs "refused set option N from uid U pid P: why", at most once a
  // second for one peer process.
  void LogRefusal(const AuthorizationSubject& peer, uint32_t option, const char* why);

  // Questions waiting for their answer.
  size_t waiting_count() const { return waits_.size(); }

 private:
  // The authority's answers, from its thread to the loop's.
  struct Inbox {
    ~Inbox();
    std::mutex mu;
    std::vector<std::pair<uint64_t, OSStatus>> answers;
    bool open = true;
    int fd = -1;  // eventfd, closed with the last reference
  };
  struct Wait {
    AuthorizationSubject peer;
    Answer answer;
    Clock::time_point deadline;
    RightsAuthority::Ticket ticket = 0;
  };

  void OnInbox();
  void OnDeadlineTimer();
  void ArmDeadlineTimer();
  // Takes wait `id` out of the tables; false when it is not there.
  bool TakeWait(uint64_t id, Wait* wait);

  EventLoop* loop_;
  Options options_;
  RightsAuthority* authority_;
  Clock* clock_;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<EventLoop::Timer> deadline_timer_;  // armed for the soonest deadline
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, Wait> waits_;
  // (deadline, id) of every wait in waits_, soonest first.
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;
  std::unordered_map<pid_t, Clock::time_point> refusal_logged_at_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_SET_AUTHORIZER_H_
