// The notifier's side of Ask: the filter's questions about held connections
// shown in the question window one at a time, oldest first, with the number
// of others waiting, and the user's answer sent back to the filter. A
// question answered elsewhere (the pane, `kestrune answer`) or timed out
// leaves the queue, and the window when it shows it.
//
// The destination's host name never holds a question up: a name the
// host-name cache keeps is in the question at once; otherwise the question is
// shown with its address, a lookup runs on the host-name pool, and its answer
// comes back through the main loop to the question, and to the window while
// it shows it. No lookup is made for an address without a name
// (IsAddressWithoutName), nor for a question about the notifier itself: its
// own lookups are DNS queries that Ask may hold, and each would ask for
// another lookup. With the "resolve host names" preference off, none at all.
//
// Threading: main thread only (the monitoring thread hands records over
// through performOnMainThread, the lookups' answers come the same way).
#ifndef KESTRUNE_NOTIFIER_QUESTION_ASKER_H_
#define KESTRUNE_NOTIFIER_QUESTION_ASKER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kext_client/kestrune_client.h"
#include "kext_client/question_listing.h"
#include "kext_client/records.h"
#include "notifier/host_name_lookups.h"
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
  // Runs a function on the main thread later (Application::performOnMainThread).
  using Post = std::function<void(std::function<void()>)>;

  // `window` (null: questions are not shown) and `client` are borrowed.
  // `host_names` (null: addresses only) is shared; its answers reach this
  // object through `post`, and none after it is gone.
  QuestionAsker(QuestionWindow* window, KestruneClient* client,
                std::shared_ptr<HostNameLookups> host_names = nullptr, Post post = {});
  ~QuestionAsker();
  QuestionAsker(const QuestionAsker&) = delete;
  QuestionAsker& operator=(const QuestionAsker&) = delete;

  // Runs after an answer for good was taken, to write the file.
  void set_persist_for_good(std::function<void()> fn) { persist_for_good_ = std::move(fn); }

  // A question or question-end record from the filter.
  void OnRecord(const kestrune_info& record);
  // The monitoring channel (re)opened: questions asked while it was closed
  // are read from the filter's listing and queued.
  void Refresh();

  size_t waiting() const { return queue_.size(); }

 private:
  struct Entry {
    ConnectionQuestion q;
    QuestionLine line;
    std::string user;
    std::string awaiting;  // the host-name key whose answer it waits for, or ""
  };
  // Shared with the lookups' answers on their way; reset when this goes.
  struct Link {
    QuestionAsker* asker;
    Post post;
  };

  void Enqueue(const QuestionLine& line);
  // The name to show for `line`'s destination now ("" none); sets `*awaiting`
  // when a lookup's answer may bring one later.
  std::string HostNameOf(const QuestionLine& line, std::string* awaiting);
  void HostNameArrived(const std::string& key, const std::optional<std::string>& name);
  void ShowFirst();
  void Answered(uint32_t id, const std::string& verdict, const std::string& duration);

  QuestionWindow* window_;
  KestruneClient* client_;
  std::shared_ptr<HostNameLookups> host_names_;
  std::shared_ptr<Link> link_;
  std::function<void()> persist_for_good_;
  std::deque<Entry> queue_;  // the first is shown
  uint32_t shown_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_QUESTION_ASKER_H_
