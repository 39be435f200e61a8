#include "kext_standin/set_authorizer.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "kext_client/filter_options.h"
#include "platform/base/log.h"

namespace kestrune {

SetAuthorizer::Decision SetAuthorizer::Classify(const AuthorizationSubject& peer,
                                                uint32_t option) {
  if (peer.uid == 0) return {Access::kAllowed, nullptr};
  // The codec answers sets of options without a row before they get here.
  const FilterOption* row = FindFilterOption(option);
  if (row == nullptr || row->access == SetAccess::kNotSettable) {
    return {Access::kRefused, "not an option that can be set"};
  }
  if (row->access == SetAccess::kRootOnly) return {Access::kRefused, "the process list is uid 0's"};
  // Without a start time the process cannot be named to the authority
  // without the risk of naming another one.
  if (peer.pid <= 0 || peer.start_time == 0) return {Access::kRefused, "not authorized"};
  return {Access::kAsk, nullptr};
}

SetAuthorizer::Decision SetAuthorizer::ClassifyAnswer(const AuthorizationSubject& peer,
                                                      int64_t process_uid,
                                                      AnswerDuration duration) {
  if (peer.uid == 0) return {Access::kAllowed, nullptr};
  const bool short_lived =
      duration == AnswerDuration::kOnce || duration == AnswerDuration::kUntilQuit;
  if (short_lived && process_uid >= 0 && static_cast<int64_t>(peer.uid) == process_uid) {
    return {Access::kAllowed, nullptr};
  }
  if (peer.pid <= 0 || peer.start_time == 0) return {Access::kRefused, "not authorized"};
  return {Access::kAsk, nullptr};
}

SetAuthorizer::Inbox::~Inbox() {
  if (fd >= 0) close(fd);
}

SetAuthorizer::SetAuthorizer(EventLoop* loop, Options options)
    : loop_(loop), options_(std::move(options)) {
  authority_ = options_.authority != nullptr ? options_.authority : DefaultRightsAuthority();
  clock_ = options_.clock != nullptr ? options_.clock : SystemClock();
  if (!options_.check_subject) options_.check_subject = CheckSubject;
}

SetAuthorizer::~SetAuthorizer() {
  for (auto& [id, wait] : waits_) authority_->CancelAsync(wait.ticket);
  waits_.clear();
  deadlines_.clear();
  if (inbox_ != nullptr) {
    loop_->Unwatch(inbox_->fd);
    // Answers still on their way find the inbox closed; its eventfd goes
    // with the last of them.
    std::lock_guard<std::mutex> lock(inbox_->mu);
    inbox_->open = false;
  }
}

SysResult SetAuthorizer::Start() {
  auto inbox = std::make_shared<Inbox>();
  inbox->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  SysResult r = inbox->fd >= 0 ? SysResult::Ok() : SysResult::Fail(errno);
  if (r.ok()) r = loop_->Watch(inbox->fd, EPOLLIN, [this](uint32_t) { OnInbox(); });
  if (r.ok()) {
    r = loop_->NewTimer([this] { OnDeadlineTimer(); }, &deadline_timer_);
    if (!r.ok()) loop_->Unwatch(inbox->fd);
  }
  if (!r.ok()) {
    return SysResult::FromErrno(r.error, "cannot set up the authority's answers");
  }
  inbox_ = std::move(inbox);
  return SysResult::Ok();
}

uint64_t SetAuthorizer::Ask(const AuthorizationSubject& peer, Answer answer) {
  uint64_t id = next_id_++;
  Clock::time_point deadline = clock_->Now() + std::chrono::milliseconds(options_.timeout_ms);
  Wait& wait = waits_[id];
  wait.peer = peer;
  wait.answer = std::move(answer);
  wait.deadline = deadline;
  bool soonest = deadlines_.empty() || deadline < deadlines_.begin()->first;
  deadlines_.emplace(deadline, id);
  if (soonest) ArmDeadlineTimer();
  std::weak_ptr<Inbox> weak = inbox_;
  // Asked with interaction allowed, as a system service asks for its
  // callers: within polkit's kept grant nobody is asked again.
  wait.ticket = authority_->AuthorizationCopyRightsAsync(
      peer, kKestruneRight, kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights,
      [weak, id](OSStatus status) {
        std::shared_ptr<Inbox> inbox = weak.lock();
        if (inbox == nullptr) return;
        std::lock_guard<std::mutex> lock(inbox->mu);
        if (!inbox->open) return;
        inbox->answers.emplace_back(id, status);
        uint64_t one = 1;
        ssize_t r = write(inbox->fd, &one, sizeof(one));
        (void)r;
      });
  return id;
}

void SetAuthorizer::Cancel(uint64_t id) {
  Wait wait;
  if (TakeWait(id, &wait)) authority_->CancelAsync(wait.ticket);
}

bool SetAuthorizer::TakeWait(uint64_t id, Wait* wait) {
  auto it = waits_.find(id);
  if (it == waits_.end()) return false;
  *wait = std::move(it->second);
  deadlines_.erase({wait->deadline, id});
  waits_.erase(it);
  return true;
}

void SetAuthorizer::OnInbox() {
  uint64_t v;
  while (read(inbox_->fd, &v, sizeof(v)) > 0) {
  }
  std::vector<std::pair<uint64_t, OSStatus>> answers;
  {
    std::lock_guard<std::mutex> lock(inbox_->mu);
    answers.swap(inbox_->answers);
  }
  for (const auto& [id, status] : answers) {
    Wait wait;
    if (!TakeWait(id, &wait)) continue;  // its channel closed, or its time ran out
    int error = 0;
    const char* why = nullptr;
    if (status != errAuthorizationSuccess) {
      error = EPERM;
      why = "not authorized";
    } else {
      // The grant is for the process that asked. If it has gone since (and
      // its pid perhaps went to another), the grant goes with it; and one
      // that connected as one user and took back another effective uid
      // before the answer gets nothing for the first.
      switch (options_.check_subject(wait.peer)) {
        case SubjectCheck::kSame:
          break;
        case SubjectCheck::kGone:
          error = EPERM;
          why = "the process that asked has gone";
          break;
        case SubjectCheck::kOtherUser:
          error = EPERM;
          why = "the process that asked no longer runs as its user";
          break;
      }
    }
    wait.answer(error, why);
  }
}

void SetAuthorizer::ArmDeadlineTimer() {
  // With nothing waiting the timer stays as it is: it fires once, finds
  // nothing due, and is not armed again.
  if (deadlines_.empty()) return;
  deadline_timer_->Arm(
      std::chrono::milliseconds(MillisecondsUntil(clock_->Now(), deadlines_.begin()->first)));
}

void SetAuthorizer::OnDeadlineTimer() {
  Clock::time_point now = clock_->Now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Wait wait;
    if (!TakeWait(deadlines_.begin()->second, &wait)) {
      deadlines_.erase(deadlines_.begin());  // never left behind, but never spun on either
      continue;
    }
    authority_->CancelAsync(wait.ticket);
    wait.answer(EPERM, "no answer from the authority in time");
  }
  ArmDeadlineTimer();
}

// At most one line a second per peer process, so that a refused client in a
// loop cannot fill the log.
void SetAuthorizer::LogRefusal(const AuthorizationSubject& peer, uint32_t option,
                               const char* why) {
  constexpr auto kLogPace = std::chrono::seconds(1);
  Clock::time_point now = clock_->Now();
  if (refusal_logged_at_.size() > 4096) {
    for (auto it = refusal_logged_at_.begin(); it != refusal_logged_at_.end();) {
      it = now - it->second >= kLogPace ? refusal_logged_at_.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = refusal_logged_at_.try_emplace(peer.pid, now);
  if (!fresh) {
    if (now - it->second < kLogPace) return;
    it->second = now;
  }
  NSLog("kestrunenke: refused set option %u from uid %u pid %d: %s", option,
        static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid), why);
}

}  // namespace kestrune
