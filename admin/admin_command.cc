#include "admin/admin_command.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/conf_reader.h"
#include "config/kestrune_conf.h"
#include "helper_channel/ph_transport.h"
#include "helper_tool/ks_commands.h"
#include "kext_client/filter_options.h"
#include "kext_client/kestrune_client.h"
#include "kext_client/rule_hits.h"
#include "kext_client/utf8.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"

namespace kestrune {

namespace {

// The switches as `set` takes them and `status` shows them, in the order of
// their option numbers.
std::span<const FilterOption* const> AdminSwitches() { return SwitchOptions(); }

bool IsOnOff(const FilterOption& sw) { return sw.values == SwitchValues::kOffOn; }

// A switch value as `set` takes it: on/off (and their usual spellings) for
// the boolean switches, a decimal number from 0 for the log level.
std::optional<KextWord> ParseSwitchValue(const FilterOption& sw, std::string_view text) {
  if (IsOnOff(sw)) {
    for (const char* on : {"on", "1", "yes", "true"}) {
      if (text == on) return 1;
    }
    for (const char* off : {"off", "0", "no", "false"}) {
      if (text == off) return 0;
    }
    return std::nullopt;
  }
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return std::nullopt;
  return static_cast<KextWord>(v);
}

std::vector<std::string> RuleLines(const std::string& listing) {
  std::vector<std::string> rules;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    if (end > start) rules.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  return rules;
}

// What `delete` was given: a line number of `kestrune rules` (digits
// only), an application's name (no "/"), or a rule text.
struct DeleteTarget {
  enum Kind { kNumber, kName, kRule } kind = kRule;
  size_t number = 0;
};

DeleteTarget ParseDeleteTarget(const std::string& arg) {
  DeleteTarget t;
  if (!arg.empty() && arg.size() <= 9 && arg.find_first_not_of("0123456789") == std::string::npos) {
    t.kind = DeleteTarget::kNumber;
    t.number = static_cast<size_t>(std::stoul(arg));
  } else if (arg.find('/') == std::string::npos) {
    t.kind = DeleteTarget::kName;
  }
  return t;
}

std::vector<std::string> RulesOfName(const std::vector<std::string>& rules, const std::string& name) {
  std::vector<std::string> found;
  for (const std::string& r : rules) {
    if (r.compare(0, r.find('/'), name) == 0) found.push_back(r);
  }
  return found;
}

// While a command runs, the log's lines (the client's, the editor's and
// its repair's) go to the system log alone: the person at the terminal is
// told the outcome in the command's own words. The last line is kept to
// name the reason of a failure.
class CommandLogSink : public LogSink {
 public:
  CommandLogSink() : previous_(SetLogSink(this)) {}
  ~CommandLogSink() override { SetLogSink(previous_); }
  CommandLogSink(const CommandLogSink&) = delete;
  CommandLogSink& operator=(const CommandLogSink&) = delete;

  void Write(std::string_view message) override {
    SystemLogSink()->Write(message);
    std::lock_guard<std::mutex> lock(mu_);
    last_.assign(message);
    while (!last_.empty() && last_.back() == '\n') last_.pop_back();
  }
  // The last line logged since the previous call, or "".
  std::string TakeLast() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(last_, std::string());
  }

 private:
  LogSink* previous_;
  std::mutex mu_;
  std::string last_;
};

class AdminCommand {
 public:
  AdminCommand(const AdminServices& services, FILE* out, FILE* err)
      : services_(services),
        control_(services.control != nullptr ? services.control : DefaultKernelControl()),
        authorization_(services.authorization != nullptr ? services.authorization
                                                         : DefaultAuthorization()),
        client_(control_),
        out_(out),
        err_(err) {}

  ~AdminCommand() {
    if (auth_ref_ != nullptr) authorization_->AuthorizationFree(auth_ref_, kAuthorizationFlagDefaults);
  }

  int Status(bool json) {
    bool reachable = client_.isKextReachable();
    // The whole record in one read: whether it could be read is then known
    // apart from the values in it, among which -1 is a value like any other
    // (a switch set to -1 is on, as the filter enforces it). The one-switch
    // readers give -1 for both.
    std::optional<kestrune_stats> stats;
    if (reachable) stats = client_.readKextStats();
    std::span<const FilterOption* const> switches = AdminSwitches();
    std::vector<std::optional<KextWord>> values(switches.size());
    for (size_t i = 0; i < switches.size(); ++i) {
      if (stats) values[i] = (*stats).*(switches[i]->field);
    }
    KextWord rules = stats ? stats->appsCount : -1;
    pid_t daemon = RunningDaemonPid();
    if (json) {
      fprintf(out_, "{\"reachable\": %s", reachable ? "true" : "false");
      for (size_t i = 0; i < switches.size(); ++i) {
        if (!values[i]) {
          fprintf(out_, ", \"%s\": null", switches[i]->short_name);
        } else {
          fprintf(out_, ", \"%s\": %" PRId64, switches[i]->short_name,
                  static_cast<int64_t>(*values[i]));
        }
      }
      if (rules < 0) {
        fputs(", \"rules\": null", out_);
      } else {
        fprintf(out_, ", \"rules\": %" PRId64, static_cast<int64_t>(rules));
      }
      fprintf(out_, ", \"daemon\": %s", daemon > 0 ? "true" : "false");
      if (daemon > 0) fprintf(out_, ", \"daemon_pid\": %ld", static_cast<long>(daemon));
      fputs("}\n", out_);
    } else {
      fprintf(out_, "filter: %s\n", reachable ? "reachable" : "not reachable");
      for (size_t i = 0; i < switches.size(); ++i) {
        const FilterOption& sw = *switches[i];
        if (!values[i]) {
          fprintf(out_, "%s: unknown\n", sw.short_name);
        } else if (IsOnOff(sw)) {
          // As the verdict reads a switch: on for anything but 0.
          fprintf(out_, "%s: %s\n", sw.short_name, *values[i] != 0 ? "on" : "off");
        } else {
          fprintf(out_, "%s: %" PRId64 "\n", sw.short_name, static_cast<int64_t>(*values[i]));
        }
      }
      if (rules < 0) {
        fputs("rules: unknown\n", out_);
      } else {
        fprintf(out_, "rules: %" PRId64 "\n", static_cast<int64_t>(rules));
      }
      if (daemon > 0) {
        fprintf(out_, "daemon: running (pid %ld)\n", static_cast<long>(daemon));
      } else {
        fputs("daemon: not running\n", out_);
      }
    }
    if (!reachable) {
      fputs("kestrune: the kestrune filter cannot be reached\n", err_);
      return kAdminFailed;
    }
    return kAdminDone;
  }

  int Rules(bool json) {
    std::optional<std::string> listing = client_.readApps();
    if (!listing) {
      fputs("kestrune: the filter's rules cannot be read\n", err_);
      return kAdminFailed;
    }
    std::vector<std::string> rules = RuleLines(*listing);
    // How often each decided, by rule text (the list may change between
    // the two reads); a filter without the option gives none.
    std::map<std::string, RuleHitCount> hits;
    if (std::optional<std::string> h = client_.readRuleHits()) hits = ParseRuleHits(*h);
    if (json) {
      fputs("[", out_);
      for (size_t i = 0; i < rules.size(); ++i) {
        auto it = hits.find(rules[i]);
        fprintf(out_, "%s{\"rule\": %s", i == 0 ? "" : ", ", JsonString(rules[i]).c_str());
        if (it == hits.end()) {
          fputs(", \"hits\": null, \"last\": null}", out_);
        } else {
          const RuleHitCount& c = it->second;
          fprintf(out_, ", \"hits\": %" PRIu64 ", \"last\": %s}", c.count,
                  c.last_ms == 0 ? "null" : JsonString(HitTimeText(c.last_ms, true)).c_str());
        }
      }
      fputs("]\n", out_);
    } else if (isatty(fileno(out_))) {
      // For a person, each line with the number `delete N` takes and how
      // often the rule decided; piped, the rule texts alone, as scripts
      // read them.
      for (size_t i = 0; i < rules.size(); ++i) {
        auto it = hits.find(rules[i]);
        if (it == hits.end()) {
          fprintf(out_, "%3zu  %s\n", i + 1, rules[i].c_str());
        } else {
          fprintf(out_, "%3zu  %s\t%" PRIu64 " hits\tlast %s\n", i + 1, rules[i].c_str(),
                  it->second.count, HitTimeText(it->second.last_ms, false).c_str());
        }
      }
    } else {
      for (const std::string& r : rules) fprintf(out_, "%s\n", r.c_str());
    }
    return kAdminDone;
  }

  // The filter's lines as it gives them (pid, command, path, digest, tab
  // between).
  int Processes() { return PrintListing(client_.readProcs(), "process list"); }

  // The questions waiting for an answer, the filter's lines as it gives
  // them (see QuestionBook::Listing).
  int Questions() { return PrintListing(client_.readQuestions(), "questions"); }

  // The answers kept by name: verdict, how long, name, tab between.
  int Answers() { return PrintListing(client_.readAnswers(), "answers"); }

  int ForgetAnswer(std::string_view name) {
    int err = client_.forgetAnswer(name);
    if (err == ENOENT) {
      fprintf(err_, "kestrune: answers delete: no answer is kept for %s\n",
              std::string(name).c_str());
      return kAdminFailed;
    }
    if (err == EPERM) {
      fputs("kestrune: answers delete: refused: it needs the administrator's right\n", err_);
      return kAdminFailed;
    }
    if (err != 0) {
      fprintf(err_, "kestrune: answers delete: %s\n", strerror(err));
      return kAdminFailed;
    }
    return kAdminDone;
  }

  // The filter decides whether this caller may give the answer (the
  // question's own user for once and until quit, else the right); an answer
  // for good in the list's direction becomes a rule in the filter, which
  // is then written to the file as an add would write it.
  int Answer(uint32_t question, AnswerVerdict verdict, AnswerDuration duration) {
    // For good may become a rule, which then goes into the file: the right
    // is asked for first, as for an add.
    const bool for_good = duration == AnswerDuration::kAlways;
    if (for_good) {
      if (int status = Prepare(); status != kAdminDone) return status;
    }
    int err = client_.answerQuestion(question, verdict, duration);
    if (err == ENOENT) {
      fprintf(err_, "kestrune: answer: no question %u is waiting\n", question);
      return kAdminFailed;
    }
    if (err == EPERM) {
      fputs("kestrune: answer: refused: that answer needs the administrator's right\n", err_);
      return kAdminFailed;
    }
    if (err != 0) {
      fprintf(err_, "kestrune: answer: %s\n", strerror(err));
      return kAdminFailed;
    }
    fprintf(out_, "answered %u: %s %s\n", question, AnswerVerdictWord(verdict),
            AnswerDurationWord(duration));
    // The answer is given either way; a file that cannot be written is said.
    return for_good ? Persist(nullptr) : kAdminDone;
  }

  // A listing's lines as the filter gives them; the reply ends in a NUL.
  int PrintListing(const std::optional<std::string>& listing, const char* what) {
    if (!listing) {
      fprintf(err_, "kestrune: the filter's %s cannot be read\n", what);
      return kAdminFailed;
    }
    std::string text = *listing;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (const std::string& line : RuleLines(text)) fprintf(out_, "%s\n", line.c_str());
    return kAdminDone;
  }

  int Add(std::string_view text) {
    std::string rule;
    SysResult checked = CheckAdminRule(text, &rule);
    if (checked.ok()) checked = CheckRuleShape(rule);
    if (!checked.ok()) {
      fprintf(err_, "kestrune: add: %s\n", checked.ToString().c_str());
      return kAdminUsage;
    }
    if (int status = Prepare(); status != kAdminDone) return status;
    KextWord count_before = client_.readAppsCount();
    if (!client_.addApp(rule)) {
      fprintf(err_, "kestrune: the filter refused to add the rule %s%s\n", rule.c_str(), Refusal().c_str());
      return kAdminFailed;
    }
    // How to take the change back if the file cannot be written: an
    // addition changed nothing when the filter held the rule already (its
    // count stayed).
    bool added = count_before < 0 || client_.readAppsCount() != count_before;
    std::function<bool()> undo;
    if (added) undo = [this, rule] { return client_.removeApp(rule); };
    int status = Persist(undo);
    if (status == kAdminDone) {
      fprintf(out_, added ? "added %s\n" : "the filter holds %s already: nothing changed\n", rule.c_str());
    }
    return status;
  }

  // delete N | NAME | RULE: the rule on line N of `kestrune rules`, every
  // rule of the application NAME (a word without "/"), or the rule text.
  // The rules of a name are listed first and, on a terminal, the user is
  // asked; elsewhere `yes` must say so.
  int Delete(std::string_view text, bool yes) {
    std::string arg;
    if (SysResult checked = CheckAdminRule(text, &arg); !checked.ok()) {
      fprintf(err_, "kestrune: delete: %s\n", checked.ToString().c_str());
      return kAdminUsage;
    }
    if (int status = Prepare(); status != kAdminDone) return status;
    std::vector<std::string> rules;
    DeleteTarget target = ParseDeleteTarget(arg);
    if (target.kind == DeleteTarget::kRule) {
      rules.push_back(arg);
    } else {
      std::optional<std::string> listing = client_.readApps();
      if (!listing) {
        fputs("kestrune: the filter's rules cannot be read; nothing changed\n", err_);
        return kAdminFailed;
      }
      std::vector<std::string> held = RuleLines(*listing);
      if (target.kind == DeleteTarget::kNumber) {
        if (target.number < 1 || target.number > held.size()) {
          fprintf(err_, "kestrune: there is no rule %s: the filter holds %zu rule%s (kestrune rules lists them); "
                  "nothing changed\n", arg.c_str(), held.size(), held.size() == 1 ? "" : "s");
          return kAdminFailed;
        }
        rules.push_back(held[target.number - 1]);
      } else {
        rules = RulesOfName(held, arg);
        if (rules.empty()) {
          fprintf(err_, "kestrune: the filter holds no rule of %s; nothing changed\n", arg.c_str());
          return kAdminFailed;
        }
        fprintf(err_, "kestrune: %zu rule%s of %s:\n", rules.size(), rules.size() == 1 ? "" : "s", arg.c_str());
        for (const std::string& r : rules) fprintf(err_, "  %s\n", r.c_str());
        if (!yes) {
          if (services_.answers == nullptr) {
            fputs("kestrune: not deleted: give --yes to delete them without a question\n", err_);
            return kAdminUsage;
          }
          fprintf(err_, "Delete %s? [y/N] ", rules.size() == 1 ? "it" : "them");
          fflush(err_);
          char answer[16] = {};
          if (fgets(answer, sizeof(answer), services_.answers) == nullptr ||
              (answer[0] != 'y' && answer[0] != 'Y')) {
            fputs("kestrune: nothing changed\n", err_);
            return kAdminFailed;
          }
        }
      }
    }
    std::vector<std::string> removed;
    for (const std::string& rule : rules) {
      if (!client_.removeApp(rule)) {
        fprintf(err_, "kestrune: the filter refused to remove the rule %s%s\n", rule.c_str(), Refusal().c_str());
        if (removed.empty()) return kAdminFailed;
        // The ones removed before stay removed and are saved: the file
        // follows what the filter holds.
        break;
      }
      removed.push_back(rule);
    }
    // A removal succeeds only for a rule the filter held: each goes back
    // when the file cannot be written.
    int status = Persist([this, removed] {
      bool ok = true;
      for (const std::string& r : removed) ok = client_.addApp(r) && ok;
      return ok;
    });
    if (status == kAdminDone) {
      for (const std::string& r : removed) fprintf(out_, "deleted %s\n", r.c_str());
    }
    return status == kAdminDone && removed.size() == rules.size() ? kAdminDone : kAdminFailed;
  }

  int Set(const FilterOption& sw, KextWord value) {
    if (int status = Prepare(); status != kAdminDone) return status;
    // The value as stored, whatever it is (-1 included): what an undo puts
    // back. Nothing when the record cannot be read.
    std::optional<kestrune_stats> stats = client_.readKextStats();
    std::optional<KextWord> before;
    if (stats) before = (*stats).*(sw.field);
    if (!client_.SetSwitch(sw, value)) {
      fprintf(err_, "kestrune: the filter refused to set %s%s\n", sw.short_name, Refusal().c_str());
      return kAdminFailed;
    }
    std::function<bool()> undo;
    if (before != value) {
      undo = [this, &sw, before] { return before.has_value() && client_.SetSwitch(sw, *before); };
    }
    int status = Persist(undo);
    if (status == kAdminDone) {
      std::string shown = IsOnOff(sw) ? (value != 0 ? "on" : "off") : std::to_string(value);
      const char* what = sw.number == KESTRUNER_ENABLED ? "filtering" : sw.short_name;
      if (before == value) {
        fprintf(out_, "%s was %s already: nothing changed\n", what, shown.c_str());
      } else {
        fprintf(out_, "%s %s\n", what, shown.c_str());
      }
    }
    return status;
  }

 private:
  // Before a change: the filter must answer, and a caller other than root
  // must hold the right (asked now, so that polkit's agent asks once and
  // the filter's and the helper tool's checks fall within the kept grant).
  int Prepare() {
    if (!client_.isKextReachable()) {
      fputs("kestrune: the kestrune filter cannot be reached; nothing changed\n", err_);
      return kAdminFailed;
    }
    if (services_.euid == 0) return kAdminDone;
    AuthorizationRef ref = nullptr;
    OSStatus status = authorization_->AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref);
    if (status == errAuthorizationSuccess && ref != nullptr) {
      AuthorizationItem item{kKestruneRight, 0, nullptr, 0};
      AuthorizationRights rights{1, &item};
      status = authorization_->AuthorizationCopyRights(
          ref, &rights, nullptr,
          kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
              kAuthorizationFlagPreAuthorize,
          nullptr);
    }
    if (status != errAuthorizationSuccess) {
      if (ref != nullptr) authorization_->AuthorizationFree(ref, kAuthorizationFlagDefaults);
      fprintf(err_, "kestrune: not authorized for %s (%s); nothing changed\n", kKestruneRight,
              status == errAuthorizationCanceled ? "cancelled" : "refused");
      return kAdminFailed;
    }
    auth_ref_ = ref;
    return kAdminDone;
  }

  // Writes /etc/kestrune.conf from what the filter now holds. When that
  // fails the change is taken back with `undo` (none: the filter did not
  // change), so that the filter and the file do not disagree, and the
  // message says what was and was not done.
  int Persist(const std::function<bool()>& undo) {
    log_.TakeLast();
    int32_t status;
    if (services_.euid == 0) {
      KestruneConf conf(control_, services_.editor.fs != nullptr ? services_.editor.fs
                                                                 : DefaultFileSystem());
      status = conf.writeConfigurationToFile();
    } else {
      ConfGuiServices editor = services_.editor;
      editor.control = control_;
      KestruneConfGui conf(editor);
      conf.setPrefPaneBundleId(kPrefPaneBundleIdentifier);
      conf.setPrefPaneAuthRef(auth_ref_);
      status = conf.writeConfigurationToFile();
    }
    if (status == 0) return kAdminDone;
    std::string path = RootPath(kConfigFilePath);
    std::string why = FileWriteFailure(status);
    // The model that writes the file itself logs why it could not; the
    // helper tool's reasons are in its own log.
    if (std::string line = log_.TakeLast(); !line.empty() && services_.euid == 0) {
      why += "; " + line;
    }
    if (!undo) {
      fprintf(err_, "kestrune: %s was not written (%s); the filter held that already: nothing changed\n",
              path.c_str(), why.c_str());
    } else if (undo()) {
      fprintf(err_, "kestrune: %s was not written (%s); the change was taken back from the filter: "
              "nothing changed\n", path.c_str(), why.c_str());
    } else {
      fprintf(err_, "kestrune: %s was not written (%s), and the filter could not be changed back: "
              "the filter holds the change and the file does not, until the filter's next start\n",
              path.c_str(), why.c_str());
    }
    return kAdminFailed;
  }

  // Why the filter refused the last set, in words: the client's log line
  // names the option and the call, which are the program's business, not
  // the reader's.
  std::string Refusal() {
    log_.TakeLast();
    int error = client_.lastSetError();
    switch (error) {
      case 0:
        return "";
      case ENOENT:
        return ": it holds no such rule";
      case EPERM:
      case EACCES:
        return ": you are not allowed to change the filter";
      case ENOSPC:
        return ": its rule list is full";
      case EINVAL:
        return ": it found the request malformed";
      default:
        return std::string(": ") + strerror(error);
    }
  }

  // Why the file write of `status` failed, in words with the status.
  std::string FileWriteFailure(int32_t status) const {
    std::string words;
    if (services_.euid == 0) {
      // The configuration model wrote it itself.
      switch (status) {
        case readErr:
          return "the filter's switches could not be read, status " + std::to_string(status);
        case writErr:
          return "it could not be written, status " + std::to_string(status);
        case -1:
          return "the filter's rules could not be read back, status -1";
        default:
          return "status " + std::to_string(status);
      }
    }
    switch (status) {
      case errAuthorizationDenied:
        words = "not authorized";
        if (std::string reason = AuthorizationRefusalReason(auth_ref_); !reason.empty()) {
          words += ": " + reason;
        }
        break;
      case errAuthorizationCanceled:
      case userCanceledErr:
        words = "the authorization was cancelled";
        break;
      case writErr:
        words = "the helper tool could not write it";
        break;
      case readErr:
        words = "the helper tool could not read the request";
        break;
      case -1:
        words = "the filter's rules could not be read back";
        break;
      default:
        words = "the helper tool could not be reached or installed";
        break;
    }
    return words + ", status " + std::to_string(status);
  }

  CommandLogSink log_;
  AdminServices services_;
  KernelControl* control_;
  Authorization* authorization_;
  KestruneClient client_;
  FILE* out_;
  FILE* err_;
  AuthorizationRef auth_ref_ = nullptr;
};

constexpr const char* kCommands[] = {"status",  "rules", "processes", "add",      "delete",
                                     "enable",  "disable", "set",     "questions", "answer",
                                     "answers"};

}  // namespace

SysResult CheckAdminRule(std::string_view rule, std::string* normalized) {
  if (!IsValidUtf8(rule)) return SysResult::Fail(EINVAL, "not UTF-8 text");
  std::string value = KestruneConf::normalizeString(rule);
  if (value.find('\n') != std::string::npos || value.find('\r') != std::string::npos) {
    return SysResult::Fail(EINVAL, "a rule is one line");
  }
  if (std::optional<std::string> why = RefusedRuleValue(value)) {
    return SysResult::Fail(EINVAL, std::move(*why));
  }
  *normalized = std::move(value);
  return SysResult::Ok();
}

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A port or a port range "low-high", each 0..65535.
bool IsPortText(std::string_view text) {
  size_t dash = text.find('-');
  auto number = [](std::string_view n) {
    if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return std::stoul(std::string(n)) <= 65535;
  };
  if (dash == std::string_view::npos) return number(text);
  return number(text.substr(0, dash)) && number(text.substr(dash + 1));
}

}  // namespace

SysResult CheckRuleShape(std::string_view rule) {
  std::string_view parts[4];
  size_t count = 0;
  size_t start = 0;
  while (count < 4 && start != std::string_view::npos) {
    size_t end = rule.find('/', start);
    parts[count++] = rule.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? end : end + 1;
  }
  if (parts[0].empty()) return SysResult::Fail(EINVAL, "the rule has no application name");
  // An address as the filter compares it: "*", an IPv4 or IPv6 address, an
  // octet pattern or a range; the characters of those and nothing else.
  std::string_view addr = parts[1];
  if (count >= 2 && !addr.empty() && addr != "*" &&
      addr.find_first_not_of("0123456789abcdefABCDEF.:*-") != std::string_view::npos) {
    return SysResult::Fail(EINVAL, "\"" + std::string(addr) + "\" is not an address, a range or *");
  }
  std::string_view port = parts[2];
  if (count >= 3 && !port.empty() && port != "*" && !IsPortText(port)) {
    return SysResult::Fail(EINVAL, "\"" + std::string(port) + "\" is not a port (0-65535), a range or *");
  }
  std::string_view digest = parts[3];
  if (count >= 4 && !digest.empty() &&
      (digest.size() != 40 || !std::all_of(digest.begin(), digest.end(), IsHex))) {
    return SysResult::Fail(EINVAL, "\"" + std::string(digest) + "\" is not a SHA-1 digest (40 hexadecimal digits)");
  }
  return SysResult::Ok();
}

pid_t RunningDaemonPid() {
  std::string path = RootPath(kDaemonPidFilePath);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The daemon holds a write lock on the whole file while it runs; asking
  // for the same lock names its holder. A stale file names nobody.
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  pid_t pid = 0;
  if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) pid = fl.l_pid > 0 ? fl.l_pid : 0;
  close(fd);
  return pid;
}

bool IsAdminCommand(std::string_view word) {
  for (const char* c : kCommands) {
    if (word == c) return true;
  }
  return false;
}

std::string JsonString(std::string_view text) {
  std::string valid = ReplaceInvalidUtf8(text);
  std::string out = "\"";
  for (unsigned char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

int RunAdminCommand(int argc, char** argv, const AdminServices& services, FILE* out, FILE* err) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto usage = [&](const std::string& why) {
    fprintf(err, "kestrune: %s (see kestrune --help)\n", why.c_str());
    return kAdminUsage;
  };
  if (args.empty()) return usage("no command");
  if (!IsAdminCommand(args[0])) return usage(UnknownCommandMessage(args[0]));
  std::string_view command = args[0];
  AdminCommand admin(services, out, err);
  if (command == "status" || command == "rules") {
    bool json = false;
    if (args.size() == 2 && args[1] == "--json") {
      json = true;
    } else if (args.size() != 1) {
      return usage(command == "status" ? "usage: kestrune status [--json]"
                                       : "usage: kestrune rules [--json]");
    }
    return command == "status" ? admin.Status(json) : admin.Rules(json);
  }
  if (command == "processes") {
    if (args.size() != 1) return usage("usage: kestrune processes");
    return admin.Processes();
  }
  if (command == "questions") {
    if (args.size() != 1) return usage("usage: kestrune questions");
    return admin.Questions();
  }
  if (command == "answers") {
    if (args.size() == 1) return admin.Answers();
    if (args.size() == 3 && args[1] == "delete") return admin.ForgetAnswer(args[2]);
    return usage("usage: kestrune answers [delete NAME]");
  }
  if (command == "answer") {
    AnswerVerdict verdict;
    AnswerDuration duration;
    char* end = nullptr;
    std::string number = args.size() == 4 ? std::string(args[1]) : std::string();
    unsigned long n = number.empty() ? 0 : strtoul(number.c_str(), &end, 10);
    if (args.size() != 4 || end == nullptr || *end != '\0' || n == 0 || n > UINT32_MAX ||
        !ParseAnswerVerdict(args[2], &verdict) || !ParseAnswerDuration(args[3], &duration)) {
      return usage("usage: kestrune answer N allow|deny once|quit|restart|always");
    }
    return admin.Answer(static_cast<uint32_t>(n), verdict, duration);
  }
  if (command == "add") {
    if (args.size() != 2) return usage("usage: kestrune add RULE");
    return admin.Add(args[1]);
  }
  if (command == "delete") {
    // --yes before or after the rule; a rule text never is "--yes".
    bool yes = false;
    std::vector<std::string_view> rest;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--yes" && !yes) {
        yes = true;
      } else {
        rest.push_back(args[i]);
      }
    }
    if (rest.size() != 1) return usage("usage: kestrune delete [--yes] N|NAME|RULE");
    return admin.Delete(rest[0], yes);
  }
  if (command == "enable" || command == "disable") {
    if (args.size() != 1) return usage("usage: kestrune enable | disable");
    return admin.Set(FilterOptionOf(KESTRUNER_ENABLED), command == "enable" ? 1 : 0);
  }
  // set NAME VALUE
  if (args.size() != 3) return usage("usage: kestrune set SWITCH VALUE");
  // "enabled" is set with enable and disable.
  if (const FilterOption* sw = FindSwitchByName(args[1]);
      sw != nullptr && sw->number != KESTRUNER_ENABLED) {
    std::optional<KextWord> value = ParseSwitchValue(*sw, args[2]);
    if (!value) {
      return usage(IsOnOff(*sw) ? "the value is on or off" : "the value is a number from 0");
    }
    return admin.Set(*sw, *value);
  }
  return usage("the switch is whitelist, blockallout, blockincon, checkhash, ask or loglevel");
}

std::string UnknownCommandMessage(std::string_view word) {
  std::string shown = ReplaceInvalidUtf8(word);
  if (!word.empty() && word[0] == '-') return "unknown option \"" + shown + "\"";
  return "unknown command \"" + shown + "\"";
}

}  // namespace kestrune
