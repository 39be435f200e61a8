/*
 * Answers the set and get calls of a fake kernel control from state held in memory. Sets are
 * checked against the option table and then change that state; gets build their reply from it on
 * each call, so a test sees the effect of a set at once. The public setters and getters work on
 * the same members, all under one mutex. That mutex is not recursive, so code that holds it must
 * not call the public accessors.
 */
#include "kext_client/fake_kext.h"

#include <algorithm>
#include <cstring>

#include "kext_client/filter_options.h"
#include "kext_client/rule_text.h"
#include "kext_client/utf8.h"

namespace kestrune {

// The handlers capture this, so the object must stay where it was built; its mutex member already
// rules out copying and moving.
FakeKext::FakeKext() {
  control_.set_set_handler([this](int option, const std::string& p) { return OnSet(option, p); });
  control_.set_get_handler([this](int option, int* err) { return OnGet(option, err); });
}

// Returns 0 or an errno value. The payload is raw bytes, so its length is checked before any
// record is copied out of it.
int FakeKext::OnSet(int option, const std::string& payload) {
  std::lock_guard<std::mutex> lock(mu_);
  const FilterOption* o = FindFilterOption(static_cast<uint32_t>(option));
  // The fake is a filter without the batched add, as an older one: its
  // callers' fallback to one rule a set is what the tests see.
  if (o == nullptr || o->set_length < 0 || o->kind == OptionKind::kAddApps) return ENOPROTOOPT;
  // The exact match is what lets each memcpy below read a full record without running past the
  // payload.
  if (payload.size() != static_cast<size_t>(o->set_length)) return EINVAL;
  // Stays 0 when the payload is not one word long, as for the clearing of the process list, whose
  // payload is empty.
  KextWord word = 0;
  if (payload.size() == sizeof(word)) memcpy(&word, payload.data(), sizeof(word));
  switch (o->kind) {
    case OptionKind::kSwitch:
      // The table row holds a pointer to the status field, so one case serves all switches. The
      // value is stored as sent, with no range check.
      stats_.*(o->field) = static_cast<int32_t>(word);
      return 0;
    case OptionKind::kAddApp:
    case OptionKind::kDelApp: {
      kestrune_app app;
      // Copied rather than cast, since the bytes of a string need not be aligned for the record.
      memcpy(&app, payload.data(), sizeof(app));
      // Rules are compared by their text, so two records that render to the same text count as one
      // rule.
      std::string text = AppRecordToRuleText(app);
      auto it = std::find(apps_.begin(), apps_.end(), text);
      if (o->kind == OptionKind::kAddApp) {
        // Recorded before the duplicate check: adding one rule twice leaves two entries here and
        // one in apps_, and both sets succeed.
        added_.push_back(app);
        if (it == apps_.end()) apps_.push_back(text);
        return 0;
      }
      if (it == apps_.end()) return ENOENT;
      apps_.erase(it);
      return 0;
    }
    case OptionKind::kDelAllProc:
      procs_.clear();
      return 0;
    case OptionKind::kDelProc:
      // Removing a pid that is not listed still succeeds, unlike removing an unlisted rule, which
      // gives ENOENT.
      procs_.erase(static_cast<int32_t>(word));
      return 0;
    case OptionKind::kAddProc: {
      kestrune_proc proc;
      memcpy(&proc, payload.data(), sizeof(proc));
      procs_[proc.pid] = proc;
      return 0;
    }
    case OptionKind::kAnswer: {
      // Tested before anything is stored, so a refused answer leaves both the answers and the
      // questions untouched.
      if (answer_error_ != 0) return answer_error_;
      kestrune_answer a;
      memcpy(&a, payload.data(), sizeof(a));
      answers_.push_back(a);
      // The question's line leaves the listing.
      const std::string head = std::to_string(a.question) + "\t";
      std::string kept;
      // Goes line by line and keeps the lines that do not start with the head. A last line without
      // a newline runs to the end of the text.
      for (size_t at = 0; at < questions_.size();) {
        size_t nl = questions_.find('\n', at);
        size_t end = nl == std::string::npos ? questions_.size() : nl + 1;
        if (questions_.compare(at, head.size(), head) != 0) kept += questions_.substr(at, end - at);
        at = end;
      }
      questions_ = kept;
      return 0;
    }
    case OptionKind::kDelAnswer: {
      if (answer_error_ != 0) return answer_error_;
      kestrune_answer_name rec;
      memcpy(&rec, payload.data(), sizeof(rec));
      // The tab and newline tie the match to the whole last field: removing "b" leaves a line
      // whose last field is "ab". A final line without a newline cannot match.
      const std::string tail = "\t" + std::string(FieldText(rec.name, sizeof(rec.name))) + "\n";
      std::string kept;
      bool found = false;
      for (size_t at = 0; at < kept_.size();) {
        size_t nl = kept_.find('\n', at);
        size_t end = nl == std::string::npos ? kept_.size() : nl + 1;
        std::string line = kept_.substr(at, end - at);
        bool match = line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        if (match) {
          found = true;
        } else {
          kept += line;
        }
        at = end;
      }
      kept_ = kept;
      // Every line with this name has been dropped by now, not just the first.
      return found ? 0 : ENOENT;
    }
    // These kinds do not get past the checks at the top; they are listed so that the switch names
    // every kind.
    case OptionKind::kAddApps:  // refused above
    case OptionKind::kStats:
    case OptionKind::kListing:
    case OptionKind::kQuestions:
    case OptionKind::kAnswers:
      break;
  }
  return ENOPROTOOPT;
}

// Sets err only when the option is not answered, so an empty reply with err untouched is an empty
// listing, not a failure.
std::string FakeKext::OnGet(int option, int* err) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (option) {
    case KESTRUNER_STATS: {
      kestrune_stats s = stats_;
      // The count comes from the rule list, so whatever set_stats() gave for it is overridden.
      s.appsCount = static_cast<int32_t>(apps_.size());
      return std::string(reinterpret_cast<const char*>(&s), sizeof(s));
    }
    case KESTRUNER_GETAPP:
    // Both options return the complete list, one rule a line.
    case KESTRUNER_GETAPP_RANGE: {
      std::string text;
      for (const auto& a : apps_) text += a + "\n";
      return text;
    }
    case KESTRUNER_GETQUESTIONS:
      return questions_;
    case KESTRUNER_GETANSWERS:
      return kept_;
    case KESTRUNER_GETPROCLIST: {
      std::string text;
      // The map is ordered by pid, so the lines come in ascending pid order whatever order they
      // were added in.
      for (const auto& [pid, p] : procs_) {
        text += std::to_string(pid) + " " + std::string(FieldText(p.command, sizeof(p.command))) +
                " " + std::string(FieldText(p.path, sizeof(p.path))) + " " +
                std::string(FieldText(p.hash, sizeof(p.hash))) + "\n";
      }
      return text;
    }
    case KESTRUNER_GETRULEHITS: {
      // Only an unset value makes the option unknown; an empty map is a set value and lists each
      // rule with zero counts.
      if (!hits_) break;
      std::string text;
      for (const auto& a : apps_) {
        auto it = hits_->find(a);
        std::pair<uint64_t, int64_t> h = it != hits_->end() ? it->second : std::pair<uint64_t, int64_t>{};
        text += a + "\t" + std::to_string(h.first) + "\t" + std::to_string(h.second) + "\n";
      }
      return text;
    }
    default:
      break;
  }
  *err = ENOPROTOOPT;
  return "";
}

kestrune_stats FakeKext::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  kestrune_stats s = stats_;
  s.appsCount = static_cast<int32_t>(apps_.size());
  return s;
}

std::vector<std::string> FakeKext::apps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return apps_;
}

std::map<int32_t, kestrune_proc> FakeKext::procs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return procs_;
}

std::vector<kestrune_app> FakeKext::added_records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return added_;
}

void FakeKext::set_rule_hits(std::map<std::string, std::pair<uint64_t, int64_t>> hits) {
  std::lock_guard<std::mutex> lock(mu_);
  hits_ = std::move(hits);
}

// Texts are stored as given, without removing duplicates. A later removal finds a rule only if its
// text equals what AppRecordToRuleText() makes of the record.
void FakeKext::set_apps(std::vector<std::string> rules) {
  std::lock_guard<std::mutex> lock(mu_);
  apps_ = std::move(rules);
}

void FakeKext::set_stats(const kestrune_stats& stats) {
  std::lock_guard<std::mutex> lock(mu_);
  stats_ = stats;
}

void FakeKext::set_questions(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  questions_ = std::move(text);
}

std::vector<kestrune_answer> FakeKext::answers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answers_;
}

// Each line needs its newline and the name as last field after a tab, or a removal will not find
// it.
void FakeKext::set_kept_answers(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  kept_ = std::move(text);
}

std::string FakeKext::kept_answers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_;
}

void FakeKext::set_answer_error(int err) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_error_ = err;
}

}  // namespace kestrune
