// The notifier's side of Ask: the filter's questions about held connections
// shown in the question window one at a time, oldest first, with the number
// of others waiting, and the user's answer sent back to the filter. A
// question answered elsewhere (the pane, `kestrune answer`) or timed out
// leaves the queue, and the window when it shows it.
//
// Threading: main thread only (the monitoring thread hands records over
// through performOnMainThread).
#ifndef KESTRUNE_NOTIFIER_QUESTION_ASKER_H_
#define KESTRUNE_NOTIFIER_QUESTION_ASKER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "kext_client/kestrune_client.h"
#include "kext_client/question_listing.h"
#include "kext_client/records.h"
#include "platform/ui/ui.h"

namespace kestrune {

// The question in plain words: "curl (pid 4242, user alice, parent 4200)
// /usr/bin/curl wants to connect to example.org (93.184.216.34) port 443,
// TCP. Unanswered in 30 s it is denied." `user` and `host` may be empty
// (unknown). Pure.
ConnectionQuestion QuestionText(const QuestionLine& q, const std::string& user,
                                const std::string& host);

class QuestionAsker {
 public:
  // The host name of an address when one is known already ("" otherwise);
  // never waits.
  using HostName = std::function<std::string(const std::string& address)>;

  // `window` (null: questions are not shown) and `client` are borrowed.
  QuestionAsker(QuestionWindow* window, KestruneClient* client, HostName host_name = {});

  // Runs after an answer for good was taken, to write the file.
  void set_persist_for_good(std::function<void()> fn) { persist_for_good_ = std::move(fn); }

  // A question or question-end record from the filter.
  void OnRecord(const kestrune_info& record);
  // The monitoring channel (re)opened: questions asked while it was closed
  // are read from the filter's listing and queued.
  void Refresh();

  size_t waiting() const { return queue_.size(); }

 private:
  void ShowFirst();
  void Answered(uint32_t id, const std::string& verdict, const std::string& duration);

  QuestionWindow* window_;
  KestruneClient* client_;
  HostName host_name_;
  std::function<void()> persist_for_good_;
  std::deque<ConnectionQuestion> queue_;  // the first is shown
  uint32_t shown_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_QUESTION_ASKER_H_
