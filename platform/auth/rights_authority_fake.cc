/*
 * Holds each unanswered question in a map keyed by ticket. Answering or cancelling takes the entry
 * out under the mutex and then runs its callback unlocked, so competing calls cannot both answer
 * one ticket. A callback may therefore call back into the fake without deadlock.
 */
#include "platform/auth/rights_authority_fake.h"

namespace kestrune {

RightsAuthority::Ticket FakeRightsAuthority::AuthorizationCopyRightsAsync(
    const AuthorizationSubject& subject, const std::string& right, AuthorizationFlags flags,
    Callback callback) {
  std::optional<OSStatus> now;
  Ticket ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ticket = next_++;
    Question q{ticket, subject, right, flags};
    asked_.push_back(q);
    auto it = at_once_.find(subject.uid);
    if (it != at_once_.end()) {
      now = it->second;
    } else {
      // Only this branch moves the callback away; with a rule it stays intact for the call below.
      waiting_[ticket] = Waiting{q, std::move(callback)};
    }
  }
  // Runs before the caller has received its ticket.
  if (now.has_value()) callback(*now);
  return ticket;
}

void FakeRightsAuthority::CancelAsync(Ticket ticket) {
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = waiting_.find(ticket);
    if (it == waiting_.end()) return;
    // Unknown or answered tickets have already returned, so they are not recorded; while
    // cancellation is ignored, cancelling twice records the ticket twice.
    cancelled_.push_back(ticket);
    if (ignore_cancel_) return;
    callback = std::move(it->second.callback);
    waiting_.erase(it);
  }
  callback(errAuthorizationCanceled);
}

void FakeRightsAuthority::set_ignore_cancel(bool ignore) {
  std::lock_guard<std::mutex> lock(mu_);
  ignore_cancel_ = ignore;
}

void FakeRightsAuthority::AnswerAtOnce(uid_t uid, OSStatus status) {
  std::lock_guard<std::mutex> lock(mu_);
  at_once_[uid] = status;
}

bool FakeRightsAuthority::Answer(Ticket ticket, OSStatus status) {
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = waiting_.find(ticket);
    if (it == waiting_.end()) return false;
    callback = std::move(it->second.callback);
    waiting_.erase(it);
  }
  callback(status);
  return true;
}

size_t FakeRightsAuthority::AnswerAll(OSStatus status) {
  std::map<Ticket, Waiting> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Questions asked by the callbacks below land in the emptied map and are not counted.
    all.swap(waiting_);
  }
  for (auto& [ticket, w] : all) w.callback(status);
  return all.size();
}

std::vector<FakeRightsAuthority::Question> FakeRightsAuthority::questions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return asked_;
}

std::vector<FakeRightsAuthority::Question> FakeRightsAuthority::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Question> out;
  // Tickets count upwards, so the map's key order is the order of asking.
  for (const auto& [ticket, w] : waiting_) out.push_back(w.question);
  return out;
}

std::vector<RightsAuthority::Ticket> FakeRightsAuthority::cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

}  // namespace kestrune
