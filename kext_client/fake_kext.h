// A small in-memory model of the kernel filter on top of FakeKernelControl,
// for unit tests of the components that talk to it: switches reflected in the
// status record, an application list that option 10 lists as rule texts, and
// a process list. Tests may still inject failures and override replies
// through control().
#ifndef KESTRUNE_KEXT_CLIENT_FAKE_KEXT_H_
#define KESTRUNE_KEXT_CLIENT_FAKE_KEXT_H_

#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "kext_client/records.h"
#include "platform/kernctl/kernctl_fake.h"

namespace kestrune {

class FakeKext {
 public:
  FakeKext();
  FakeKernelControl* control() { return &control_; }

  // Copies of the model's state; thread-safe.
  kestrune_stats stats() const;
  std::vector<std::string> apps() const;
  std::map<int32_t, kestrune_proc> procs() const;
  // Raw records received by option 13, in order.
  std::vector<kestrune_app> added_records() const;

  void set_apps(std::vector<std::string> rules);
  // Makes option 30 answer with these counts (connections, last Unix ms)
  // by rule text (0 and 0 for a listed rule not given); unset, the option
  // is unknown, as to an older filter.
  void set_rule_hits(std::map<std::string, std::pair<uint64_t, int64_t>> hits);
  void set_stats(const kestrune_stats& stats);
  // Ask: the text of the questions listing, and the answers given (an
  // answer taken removes its question's line from the listing, as the
  // filter does).
  void set_questions(std::string text);
  std::vector<kestrune_answer> answers() const;
  // The text of the kept-answers listing; a removal (option 35) takes out
  // the line of its name, or fails with ENOENT.
  void set_kept_answers(std::string text);
  std::string kept_answers() const;
  // Makes every answer and removal fail with `err` (0: taken again), as the
  // filter refuses a caller without the right (EPERM).
  void set_answer_error(int err);

 private:
  int OnSet(int option, const std::string& payload);
  std::string OnGet(int option, int* err);

  FakeKernelControl control_;
  mutable std::mutex mu_;
  kestrune_stats stats_{};
  std::vector<std::string> apps_;
  std::vector<kestrune_app> added_;
  std::string questions_;
  std::vector<kestrune_answer> answers_;
  std::string kept_;
  int answer_error_ = 0;
  std::map<int32_t, kestrune_proc> procs_;
  std::optional<std::map<std::string, std::pair<uint64_t, int64_t>>> hits_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_CLIENT_FAKE_KEXT_H_
