#include "prefs/pref_pane.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <span>

#include "helper_channel/ph_client.h"
#include "helper_channel/ph_transport.h"
#include "helper_tool/ks_commands.h"
#include "kext_client/filter_options.h"
#include "kext_client/kestrune_client.h"
#include "kext_client/rule_hits.h"
#include "kext_client/rule_text.h"
#include "platform/base/log.h"
#include "platform/base/root_prefix.h"
#include "platform/base/system_paths.h"

namespace kestrune {

namespace {

constexpr char kRuleTable[] = "rule";
constexpr char kSummaryColumn[] = "rule";
constexpr size_t kShortDigestLength = 12;

constexpr char kDaemonSwitchTitle[] = "Track processes for the digest check (kestruned)";
constexpr char kDaemonSwitchDescription[] =
    "Runs kestruned, which tells the filter the digest of every running program; without it a rule "
    "with a digest matches nothing while digests are checked.";
constexpr char kUnappliedTitle[] = "The rules have changes that are not applied.";
constexpr char kUnappliedText[] =
    "Apply puts them in effect and saves them; Discard gives them up, and the filter keeps the rules "
    "the file holds.";
constexpr char kQuestionTable[] = "question";
constexpr char kKeptTable[] = "kept";
constexpr char kSummaryText[] = "text";
constexpr char kDurationDescription[] =
    "How long Allow and Deny last: this connection or until the application quits (you may answer "
    "for your own applications), until the filter restarts or for good (unlock first).";
constexpr char kFilteringOffNote[] =
    "Filtering is off: the rules have no effect until \"Filtering on\" is switched on.";

// A switch's state as the pane shows it: the value's index, or -1 when the
// filter gave none that the switch knows.
int StateOf(const FilterOption& sw, int32_t value) {
  size_t count = SwitchValueCount(sw);
  if (value < 0 || static_cast<size_t>(value) >= count) {
    // A flag the filter holds as any non-zero value is on.
    return count == 2 && value > 0 ? 1 : -1;
  }
  return value;
}

std::vector<std::string> ValueTexts(const FilterOption& sw) {
  std::vector<std::string> values;
  for (size_t i = 0; i < SwitchValueCount(sw); ++i) values.push_back(SwitchValueText(sw, i));
  return values;
}

std::string Plural(long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

struct KestrunePrefPane::SwitchRow {
  const FilterOption* info;
  PaneSwitch* control;
};

RuleColumns SplitRule(const std::string& rule) {
  // The one reading of a rule text is the filter record's: fill one and
  // take its text fields.
  kestrune_app app{};
  FillAppRecord(rule, false, &app);
  // The record keeps the path without the "/" that separates it from the
  // digest; the table shows it as the absolute path it is.
  std::string path = app.path;
  if (!path.empty()) path.insert(0, "/");
  return RuleColumns{app.name, app.addr, app.port, app.hash, path};
}

std::string JoinRule(const RuleColumns& c) {
  std::string path = c.path;
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return c.name + "/" + c.address + "/" + c.port + "/" + c.digest + path;
}

std::string DescribeRule(const std::string& rule) {
  RuleColumns c = SplitRule(rule);
  bool any_addr = c.address == "*";
  bool any_port = c.port == "*";
  std::string text;
  if (any_addr && any_port) {
    text = "Name only";
  } else if (any_addr) {
    text = "Name and port";
  } else if (any_port) {
    text = "Name and address";
  } else {
    text = "Name, address and port";
  }
  if (!c.digest.empty()) text += ", same executable";
  return text;
}

std::string ShortDigest(const std::string& digest) {
  if (digest.size() <= kShortDigestLength) return digest;
  return digest.substr(0, kShortDigestLength) + "\u2026";
}

KestrunePrefPane::KestrunePrefPane(UserInterface* ui, const PrefPaneServices& services)
    : ui_(ui), services_(services), ui_alerts_(ui), self_(std::make_shared<KestrunePrefPane*>(this)) {
  if (services_.control == nullptr) services_.control = DefaultKernelControl();
  if (services_.authorization == nullptr) services_.authorization = DefaultAuthorization();
  if (services_.fs == nullptr) services_.fs = DefaultFileSystem();
  if (services_.pid_files == nullptr) services_.pid_files = DefaultPidFiles();
  if (services_.bundles == nullptr) services_.bundles = DefaultBundleService();
  if (services_.alerts == nullptr) services_.alerts = &ui_alerts_;
  if (services_.helper == nullptr) {
    PHClientServices ph;
    ph.authorization = services_.authorization;
    ph.bundles = services_.bundles;
    own_helper_ = std::make_unique<PHConfGuiHelperChannel>(ph);
    services_.helper = own_helper_.get();
  }
  Build();
  ShowLocked();
}

KestrunePrefPane::~KestrunePrefPane() {
  ticker_.reset();
  if (auth_ref_ != nullptr) services_.authorization->AuthorizationFree(auth_ref_, kAuthorizationFlagDefaults);
}

ConfGuiServices KestrunePrefPane::EditorServices() {
  ConfGuiServices s;
  s.control = services_.control;
  s.fs = services_.fs;
  s.alerts = services_.alerts;
  s.helper = services_.helper;
  s.bundles = services_.bundles;
  return s;
}

void KestrunePrefPane::Build() {
  window_ = ui_->newPaneWindow("prefs", kPrefPaneTitle);
  lock_ = window_->addLock([this](bool want_unlock) {
    if (want_unlock) {
      unlock();
    } else {
      lock();
    }
  });
  status_ = window_->addLabel("status");
  // What the last action did, near the top where it is seen.
  message_ = window_->addLabel("message");
  std::span<const FilterOption* const> rows = SwitchesInPaneOrder();
  for (size_t i = 0; i < rows.size(); ++i) {
    const FilterOption& sw = *rows[i];
    PaneSwitch* control =
        window_->addSwitch({sw.short_name, sw.title, sw.description, ValueTexts(sw)},
                           [this, i](int state) { ChangeSwitch(i, state); });
    switches_.push_back(SwitchRow{&sw, control});
  }
  daemon_switch_ = window_->addSwitch({"daemon", kDaemonSwitchTitle, kDaemonSwitchDescription, {"off", "on"}},
                                      [this](int state) { ChangeDaemon(state); });
  note_ = window_->addLabel("note");
  // Ask, among the settings: the questions waiting, with the answer's duration and Allow and
  // Deny beside them, then the answers the filter keeps.
  PaneTableSpec questions;
  questions.identifier = kQuestionTable;
  questions.list_command = "questions";
  questions.summary_column = kSummaryText;
  questions.columns = {{"app", "Application", false, true},
                       {"pid", "Pid"},
                       {"user", "User"},
                       {"destination", "Destination", false, true},
                       {"left", "Seconds left"}};
  questions.title = "Questions";
  questions.among_settings = true;
  question_table_ = window_->addTable(questions, nullptr, nullptr).table;
  question_table_->setDataSource(this);
  question_table_->setDelegate(this);
  std::vector<std::string> durations;
  for (const AnswerDurationChoice& c : kAnswerDurationChoices) durations.push_back(c.title);
  duration_ = window_->addSwitch({"duration", "Answer for", kDurationDescription, durations}, nullptr);
  duration_->setState(0);
  allow_button_ = window_->addButton("allow", "Allow", [this] { AnswerSelected(AnswerVerdict::kAllow); });
  deny_button_ = window_->addButton("deny", "Deny", [this] { AnswerSelected(AnswerVerdict::kDeny); });
  PaneTableSpec kept;
  kept.identifier = kKeptTable;
  kept.list_command = "answers";
  kept.summary_column = kSummaryText;
  kept.columns = {{"name", "Application", false, true}, {"verdict", "Answer"}, {"duration", "For"}};
  kept.delete_title = "Remove";
  kept.title = "Kept answers";
  kept.among_settings = true;
  PaneTableParts kept_parts = window_->addTable(kept, nullptr, [this] { ForgetSelected(); });
  kept_table_ = kept_parts.table;
  remove_button_ = kept_parts.delete_button;
  kept_table_->setDataSource(this);
  kept_table_->setDelegate(this);

  PaneTableSpec shape;
  shape.identifier = kRuleTable;
  shape.list_command = "rules";
  shape.summary_column = kSummaryColumn;
  shape.columns = {{"name", "Application", true},
                  {"address", "Address", true},
                  {"port", "Port", true},
                  {"digest", "Digest", false},
                  {"path", "Path", true, true},
                  {"kind", "Matches", false},
                  {"hits", "Hits", false, false, true},
                  {"last", "Last", false, false, true}};
  shape.add_title = "Add";
  shape.delete_title = "Delete";
  shape.title = "Rules";
  PaneTableParts parts = window_->addTable(shape, [this] { AddRule(); }, [this] { DeleteRules(); });
  table_ = parts.table;
  add_button_ = parts.add_button;
  delete_button_ = parts.delete_button;
  table_->setDataSource(this);
  table_->setDelegate(this);
  apply_button_ = window_->addButton("apply", "Apply", [this] { Apply(); });
  // Closing the window locks the pane again and ends the program; edits
  // that were never applied leave the filter as the file has it.
  // Changes not applied yet: the user says whether they go into effect,
  // are dropped, or the window stays open.
  window_->setWindowShouldClose([this] { return ShouldClose(); });
  window_->setWindowWillClose([this] {
    if (dirty_ && reachable_ && editor_ != nullptr) RestoreRules(clean_rules_);
    dirty_ = false;
    lock();
    ui_->application()->terminate();
  });
}

bool KestrunePrefPane::ShouldClose() {
  if (!dirty_ || !reachable_ || editor_ == nullptr) return true;
  std::unique_ptr<Alert> alert = ui_->newAlert();
  alert->setMessageText(kUnappliedTitle);
  alert->setInformativeText(kUnappliedText);
  alert->addButtonWithTitle("Apply");
  alert->addButtonWithTitle("Discard");
  alert->addButtonWithTitle("Cancel");
  alert->setAlertStyle(NSWarningAlertStyle);
  long answer = alert->runModal();
  if (answer == NSAlertFirstButtonReturn) {
    Apply();
    return true;
  }
  // Discard: the closing puts the filter's rules back as the file has them.
  return answer == NSAlertFirstButtonReturn + 1;
}

void KestrunePrefPane::show() {
  refresh();
  window_->makeKeyAndOrderFront();
}

void KestrunePrefPane::startRefreshing(int interval_ms) {
  if (ticker_ != nullptr) return;
  std::weak_ptr<KestrunePrefPane*> weak = self_;
  Application* app = ui_->application();
  ticker_ =
      std::make_unique<RepeatingTimer>(std::chrono::milliseconds(interval_ms), [this, weak, app] {
        // One refresh waits at a time, so a stalled main thread does not make
        // the queue grow.
        if (refresh_queued_.exchange(true)) return;
        app->performOnMainThread([weak] {
          std::shared_ptr<KestrunePrefPane*> alive = weak.lock();
          if (!alive) return;
          (*alive)->refresh_queued_ = false;
          (*alive)->refresh();
        });
      });
}

void KestrunePrefPane::refresh() {
  if (busy_) return;
  // A quiet look first: while the filter is away the reads below would log
  // their failures at every refresh.
  std::optional<kestrune_stats> stats;
  KextWord probe = KestruneClient::openMonitoringChannel(services_.control);
  if (probe >= 0) {
    services_.control->close(static_cast<int>(probe)).IgnoreError();
    KestruneClient client(services_.control);
    stats = client.readKextStats();
    // How often each rule decided; none from a filter that does not count.
    std::optional<std::string> hits = stats ? client.readRuleHits() : std::nullopt;
    hits_ = hits ? ParseRuleHits(*hits) : std::map<std::string, RuleHitCount>{};
  }
  bool was_reachable = reachable_;
  reachable_ = stats.has_value();
  if (reachable_ != was_reachable || !refreshed_) {
    if (!reachable_) NSLog("KestrunePrefs: the filter is not running; reading it again once it is back");
    if (reachable_ && refreshed_) NSLog("KestrunePrefs: the filter is back");
  }
  refreshed_ = true;
  if (stats) {
    for (SwitchRow& row : switches_) row.control->setState(StateOf(*row.info, (*stats).*(row.info->field)));
  }
  // The list is read again unless it holds the user's unapplied edits.
  if (!dirty_ && !reachable_) {
    editor_.reset();
    SortRows();
    table_->reloadData();
  } else if (!dirty_ || editor_ == nullptr) {
    editor_ = std::make_unique<KestruneConfGui>(EditorServices());
    clean_rules_.clear();
    for (const AppEntry& e : editor_->appList().value_or(std::vector<AppEntry>{})) {
      clean_rules_.push_back(e.name);
    }
    SortRows();
    table_->reloadData();
  }
  RefreshAsk(reachable_);
  pid_t pid = -1;
  bool running = DaemonRunning(&pid);
  daemon_switch_->setState(running || DaemonRequested() ? 1 : 0);

  std::string status = reachable_ ? "filter reachable" : "filter not reachable";
  if (stats) status += ", " + Plural(stats->appsCount, "rule", "rules");
  status += running ? ", kestruned running (pid " + std::to_string(pid) + ")" : ", kestruned not running";
  status += ", " + HelperState();
  status_->setStringValue(status);
  note_->setStringValue(stats && stats->kextEnabled == 0 ? kFilteringOffNote : "");
  ShowLocked();
}

void KestrunePrefPane::ShowLocked() {
  bool on = unlocked();
  lock_->setLocked(!on);
  for (SwitchRow& row : switches_) row.control->setEnabled(on && reachable_);
  daemon_switch_->setEnabled(on);
  table_->setEnabled(on);
  add_button_->setEnabled(on);
  delete_button_->setEnabled(on && table_->numberOfSelectedRows() > 0);
  apply_button_->setEnabled(on && reachable_);
  // The filter decides who may answer what: the buttons only need a
  // question chosen, and the choice of duration a filter that answers.
  bool chosen = reachable_ && question_table_->numberOfSelectedRows() > 0;
  duration_->setEnabled(reachable_);
  allow_button_->setEnabled(chosen);
  deny_button_->setEnabled(chosen);
  kept_table_->setEnabled(on);
  remove_button_->setEnabled(on && reachable_ && kept_table_->numberOfSelectedRows() > 0);
}

void KestrunePrefPane::unlock() {
  if (unlocked()) return;
  AuthorizationRef ref = nullptr;
  Authorization* auth = services_.authorization;
  if (auth->AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref) != errAuthorizationSuccess ||
      ref == nullptr) {
    message_->setStringValue("Could not unlock: no authorization could be made.");
    return;
  }
  AuthorizationItem item{kKestruneRight, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  OSStatus status = auth->AuthorizationCopyRights(ref, &rights, nullptr, kPrefPaneAuthFlags, nullptr);
  if (status != errAuthorizationSuccess) {
    auth->AuthorizationFree(ref, kAuthorizationFlagDefaults);
    message_->setStringValue(status == errAuthorizationCanceled
                                 ? "Unlocking was cancelled."
                                 : "Could not unlock: you are not allowed to change the firewall's settings.");
    return;
  }
  auth_ref_ = ref;
  message_->setStringValue("");
  ShowLocked();
}

void KestrunePrefPane::lock() {
  if (!unlocked()) return;
  // Default flags: shared credentials are kept, as the notifier gives its
  // authorization up.
  services_.authorization->AuthorizationFree(auth_ref_, kAuthorizationFlagDefaults);
  auth_ref_ = nullptr;
  ShowLocked();
}

void KestrunePrefPane::ChangeSwitch(size_t index, int state) {
  const FilterOption& info = *switches_[index].info;
  if (!unlocked()) {
    refresh();
    return;
  }
  busy_ = true;
  bool set;
  std::optional<kestrune_stats> before;
  {
    KestruneClient client(services_.control);
    before = client.readKextStats();
    set = client.SetSwitch(info, state);
  }
  if (!set) {
    message_->setStringValue(std::string("The filter did not take \"") + info.title + "\".");
  } else {
    int32_t status = Persist();
    // Not saved: the switch goes back, so that the filter and the file
    // agree (a value it held already is no change).
    bool taken_back = false;
    if (status != 0 && before) {
      int32_t old = (*before).*(info.field);
      KestruneClient client(services_.control);
      taken_back = old == state || client.SetSwitch(info, old);
    }
    ShowSaveStatus(std::string("\"") + info.title + "\"", status, taken_back);
  }
  busy_ = false;
  refresh();
}

int32_t KestrunePrefPane::Persist() {
  // A fresh editor: it loads what the filter holds now and has the helper
  // tool write the file. What it loaded is what the filter holds, so it is
  // not pushed back (each set would ask the authority again, for nothing).
  KestruneConfGui conf(EditorServices());
  conf.setPrefPaneBundleId(kPrefPaneBundleIdentifier);
  conf.setPrefPaneAuthRef(auth_ref_);
  return conf.writeConfigurationToFile();
}

bool KestrunePrefPane::RestoreRules(const std::vector<std::string>& rules) {
  KestruneClient client(services_.control);
  std::optional<std::string> listing = client.readApps();
  if (!listing) return false;
  std::vector<std::string> now;
  for (size_t start = 0; start < listing->size();) {
    size_t end = listing->find('\n', start);
    if (end == std::string::npos) end = listing->size();
    if (end > start) now.push_back(listing->substr(start, end - start));
    start = end + 1;
  }
  bool ok = true;
  for (const std::string& r : now) {
    if (std::find(rules.begin(), rules.end(), r) == rules.end()) ok = client.removeApp(r) && ok;
  }
  for (const std::string& r : rules) {
    if (std::find(now.begin(), now.end(), r) == now.end()) ok = client.addApp(r) && ok;
  }
  return ok;
}

void KestrunePrefPane::RemoveReplacedRules() {
  KestruneClient client(services_.control);
  std::optional<std::string> listing = client.readApps();
  if (!listing || !editor_->appList()) return;
  std::vector<std::string> listed;
  for (const AppEntry& e : *editor_->appList()) listed.push_back(e.name);
  for (const std::string& r : clean_rules_) {
    // Only rules the pane loaded and the list no longer holds; a rule added
    // elsewhere meanwhile is not the pane's to remove.
    bool held = ("\n" + *listing + "\n").find("\n" + r + "\n") != std::string::npos;
    if (held && std::find(listed.begin(), listed.end(), r) == listed.end()) client.removeApp(r);
  }
}

void KestrunePrefPane::ShowSaveStatus(const std::string& what, int32_t status, bool taken_back) {
  std::string file = kConfigFilePath;
  if (status == 0) {
    message_->setStringValue(what + ": in effect and saved.");
  } else if (taken_back) {
    message_->setStringValue(
        what + ": not changed, since it could not be saved to " + file +
        (status == userCanceledErr ? " (the authorization was cancelled)."
                                   : " (status " + std::to_string(status) + ")."));
  } else {
    message_->setStringValue(what + ": in effect, but not saved to " + file + " (status " +
                             std::to_string(status) + "), and the filter could not be set back.");
  }
}

void KestrunePrefPane::ChangeDaemon(int state) {
  if (!unlocked()) {
    refresh();
    return;
  }
  busy_ = true;
  const char* command = state != 0 ? kKSStartKestrunedCommand : kKSStopKestrunedCommand;
  int32_t status = SendHelperCommand(command);
  if (status == 0) {
    message_->setStringValue(state != 0 ? "kestruned is being started." : "kestruned is being stopped.");
  } else if (status != userCanceledErr) {
    message_->setStringValue(std::string("The helper tool could not ") + (state != 0 ? "start" : "stop") +
                             " kestruned (status " + std::to_string(status) + ").");
  }
  busy_ = false;
  refresh();
}

int32_t KestrunePrefPane::SendHelperCommand(const std::string& command) {
  PlistRef request = Plist::NewDictionary();
  request->Set(kPHCommandKey, Plist::NewString(command));
  // As the editor's file write: any failure but a cancelled authorization
  // means the helper tool may need its installation repaired, once.
  return SendHelperRequestWithRepair(services_.helper, services_.bundles, auth_ref_,
                                     kPrefPaneBundleIdentifier, request);
}

bool KestrunePrefPane::DaemonRunning(pid_t* pid) {
  PidFiles* files = services_.pid_files;
  SysResult fd = files->open(RootPath(kDaemonPidFilePath), O_RDONLY | O_CLOEXEC, 0);
  if (!fd.ok()) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  SysResult r = files->GetLock(static_cast<int>(fd.value), &probe);
  files->close(static_cast<int>(fd.value)).IgnoreError();
  if (!r.ok() || probe.l_type == F_UNLCK) return false;
  *pid = probe.l_pid;
  return true;
}

bool KestrunePrefPane::DaemonRequested() {
  struct stat st;
  return services_.fs->stat(RootPath(kDaemonRunFilePath), &st).ok();
}

std::string KestrunePrefPane::HelperState() {
  const std::string id = kPrefPaneBundleIdentifier;
  struct stat st;
  bool tool = services_.fs->stat(RootPath(PHToolPathForLabel(id)), &st).ok();
  bool job = services_.fs->stat(RootPath(PHJobPathForLabel(id)), &st).ok();
  if (tool && job) return "helper tool installed";
  if (tool || job) return "helper tool partly installed";
  // A socket without the files: a helper tool that something else serves
  // (a development set-up); it answers all the same.
  if (services_.fs->stat(RootPath(PHSocketPathForLabel(id)), &st).ok() && S_ISSOCK(st.st_mode)) {
    return "helper tool listening";
  }
  return "helper tool not installed (installed on first use)";
}

// --- the rules table ------------------------------------------------------------

long KestrunePrefPane::numberOfRowsInTableView(TableView* table) {
  if (table == question_table_) return static_cast<long>(questions_.size());
  if (table == kept_table_) return static_cast<long>(kept_.size());
  if (editor_ == nullptr || !editor_->appList()) return 0;
  return static_cast<long>(editor_->appList()->size());
}

void KestrunePrefPane::tableViewSortDescriptorsDidChange(TableView* table, const std::vector<SortDescriptor>&) {
  if (table != table_) return;
  reloadData();
}

void KestrunePrefPane::SortRows() {
  view_.clear();
  if (table_ == nullptr) return;
  std::vector<SortDescriptor> sort = table_->sortDescriptors();
  long n = numberOfRowsInTableView(table_);
  if (sort.empty() || (sort[0].key != "hits" && sort[0].key != "last") || n == 0) return;
  bool by_hits = sort[0].key == "hits";
  auto key = [&](long i) -> int64_t {
    auto it = hits_.find((*editor_->appList())[static_cast<size_t>(i)].name);
    if (it == hits_.end()) return -1;  // not counted: before every count
    return by_hits ? static_cast<int64_t>(it->second.count) : it->second.last_ms;
  };
  for (long i = 0; i < n; ++i) view_.push_back(i);
  // Stable: equal counts keep the list's order.
  std::stable_sort(view_.begin(), view_.end(), [&](long a, long b) {
    return sort[0].ascending ? key(a) < key(b) : key(a) > key(b);
  });
}

long KestrunePrefPane::ListRow(long view_row) const {
  if (view_.empty() || view_row < 0 || view_row >= static_cast<long>(view_.size())) return view_row;
  return view_[static_cast<size_t>(view_row)];
}

long KestrunePrefPane::ViewRow(long list_row) const {
  for (size_t i = 0; i < view_.size(); ++i) {
    if (view_[i] == list_row) return static_cast<long>(i);
  }
  return list_row;
}

std::string KestrunePrefPane::objectValueForTableColumn(TableView* table, const std::string& column, long row) {
  if (row < 0 || row >= numberOfRowsInTableView(table)) return "";
  if (table == question_table_) return QuestionValue(questions_[static_cast<size_t>(row)], column);
  if (table == kept_table_) {
    const KeptAnswer& a = kept_[static_cast<size_t>(row)];
    std::string verdict = a.allow ? "Allow" : "Deny";
    std::string duration = a.for_good ? "for good" : "until the filter restarts";
    if (column == "name") return a.name;
    if (column == "verdict") return verdict;
    if (column == "duration") return duration;
    if (column == kSummaryText) return a.name + ": " + (a.allow ? "allow " : "deny ") + duration;
    return "";
  }
  row = ListRow(row);
  const std::string& rule = (*editor_->appList())[row].name;
  if (column == kSummaryColumn) return rule;
  if (column == "kind") return DescribeRule(rule);
  if (column == "hits" || column == "last") {
    auto it = hits_.find(rule);
    if (it == hits_.end()) return "";
    return column == "hits" ? std::to_string(it->second.count)
                            : HitTimeText(it->second.last_ms, false);
  }
  RuleColumns c = SplitRule(rule);
  if (column == "name") return c.name;
  if (column == "address") return c.address;
  if (column == "port") return c.port;
  if (column == "digest") return ShortDigest(c.digest);
  if (column == "path") return c.path;
  return "";
}

std::string KestrunePrefPane::toolTipForTableColumn(TableView* table, const std::string& column, long row) {
  if (row < 0 || row >= numberOfRowsInTableView(table)) return "";
  if (table == question_table_) return QuestionValue(questions_[static_cast<size_t>(row)], kSummaryText);
  if (table == kept_table_) return "";
  row = ListRow(row);
  const std::string& rule = (*editor_->appList())[row].name;
  if (column == "digest") return SplitRule(rule).digest;
  if (column == "path") return SplitRule(rule).path;
  return rule;
}

void KestrunePrefPane::tableViewSelectionDidChange(TableView*) { ShowLocked(); }

void KestrunePrefPane::controlTextDidEndEditing(TableView* table) {
  long row = table->editedRow();
  if (table != table_) return;  // the other lists are not edited
  if (!unlocked() || editor_ == nullptr || row < 0 || row >= numberOfRowsInTableView(table)) return;
  row = ListRow(row);
  std::string text = table->stringValue();
  std::string column = table_->editedColumn();
  if (column != kSummaryColumn) {
    // One cell of the row: the new rule is the old one with that part
    // replaced, given whole.
    RuleColumns c = SplitRule((*editor_->appList())[row].name);
    if (column == "name") c.name = text;
    if (column == "address") c.address = text;
    if (column == "port") c.port = text;
    if (column == "digest") c.digest = text;
    if (column == "path") c.path = text;
    if (column == "kind" || column == "hits" || column == "last") return;
    text = JoinRule(c);
  }
  // The filter keeps the old rule until Apply has put the new one in:
  // the application is never without its rule in between.
  editor_->replaceAppInList(text, row);
  dirty_ = true;
  reloadData();
  message_->setStringValue("The rules have changed: Apply puts them in effect and saves them.");
}

void KestrunePrefPane::reloadData() {
  SortRows();
  table_->reloadData();
  ShowLocked();
}

long KestrunePrefPane::columnWithIdentifier(const std::string& identifier) const {
  return table_->columnWithIdentifier(identifier);
}

void KestrunePrefPane::editColumn(long column, long row, bool select) {
  table_->editColumn(column, ViewRow(row), select);  // the editor names the list's row
}

void KestrunePrefPane::AddRule() {
  if (!unlocked() || editor_ == nullptr) return;
  dirty_ = true;
  editor_->addAppToConf(this);
}

void KestrunePrefPane::DeleteRules() {
  if (!unlocked() || editor_ == nullptr || !editor_->appList()) return;
  // The selected rows' rules, taken before any is removed, since the rows
  // move up as rows above them go.
  std::vector<std::string> rules;
  for (long row : table_->selectedRowIndexes()) {
    if (row >= 0 && row < numberOfRowsInTableView(table_)) rules.push_back((*editor_->appList())[ListRow(row)].name);
  }
  if (rules.empty()) return;
  busy_ = true;
  for (const std::string& rule : rules) editor_->delAppFromKext(rule);
  busy_ = false;
  dirty_ = true;
  table_->deselectAll();
  reloadData();
  message_->setStringValue("Deleted " + Plural(static_cast<long>(rules.size()), "rule", "rules") +
                           " from the filter: Apply saves the list.");
}

void KestrunePrefPane::Apply() {
  if (!unlocked() || editor_ == nullptr) return;
  busy_ = true;
  // The switches may have changed since the editor was loaded (here or
  // elsewhere): push what the filter holds now, not the editor's old values.
  {
    KestruneClient client(services_.control);
    if (std::optional<kestrune_stats> stats = client.readKextStats()) {
      for (const FilterOption* sw : SwitchOptions()) {
        editor_->setSwitchValue(*sw, (*stats).*(sw->field));
      }
    }
  }
  editor_->setPrefPaneBundleId(kPrefPaneBundleIdentifier);
  editor_->setPrefPaneAuthRef(auth_ref_);
  // The list's rules go in first, then the rules the edits replaced leave:
  // each edited rule is replaced in one step, never missing in between.
  editor_->writeConfigurationToKext();
  RemoveReplacedRules();
  int32_t status = editor_->writeConfigurationToFile();
  // Not saved: the filter's rules go back to what they were when the
  // editing began (the file's), deletions and edits included.
  bool taken_back = status != 0 && RestoreRules(clean_rules_);
  ShowSaveStatus("Rules", status, taken_back);
  busy_ = false;
  // The table shows the filter's list again, whatever the outcome.
  dirty_ = false;
  refresh();
}

// --- Ask: the questions waiting and the answers kept ---------------------------

std::string KestrunePrefPane::QuestionValue(const QuestionLine& q, const std::string& column) const {
  std::string proto = q.protocol == "udp" ? "UDP" : "TCP";
  std::string destination = q.address + " port " + std::to_string(q.port) + ", " + proto;
  if (!q.outgoing) destination = "from " + destination;
  if (column == "app") return q.command;
  if (column == "pid") return std::to_string(q.pid);
  if (column == "user") return UserNameOfUid(q.uid);
  if (column == "destination") return destination;
  if (column == "left") return std::to_string(q.seconds);
  if (column != kSummaryText) return "";
  std::string user = UserNameOfUid(q.uid);
  return q.command + " (pid " + std::to_string(q.pid) + (user.empty() ? "" : ", user " + user) + ")" +
         (q.path.empty() ? "" : " " + q.path) + (q.outgoing ? " to " : " ") + destination + ", " +
         std::to_string(q.seconds) + " s left, then " + (q.default_blocked ? "denied" : "allowed");
}

void KestrunePrefPane::RefreshAsk(bool reachable) {
  std::vector<QuestionLine> questions;
  std::vector<KeptAnswer> kept;
  if (reachable) {
    KestruneClient client(services_.control);
    questions = ParseQuestionListing(client.readQuestions().value_or(""));
    kept = ParseKeptAnswers(client.readAnswers().value_or(""));
  }
  bool same_questions = questions.size() == questions_.size();
  for (size_t i = 0; same_questions && i < questions.size(); ++i) {
    same_questions = questions[i].id == questions_[i].id;
  }
  bool same_kept = kept.size() == kept_.size();
  for (size_t i = 0; same_kept && i < kept.size(); ++i) {
    same_kept = kept[i].name == kept_[i].name && kept[i].allow == kept_[i].allow &&
                kept[i].for_good == kept_[i].for_good;
  }
  questions_ = std::move(questions);
  kept_ = std::move(kept);
  // A selection names rows; when the rows are other questions now, the
  // selection would name them too: it goes.
  if (!same_questions) question_table_->deselectAll();
  if (!same_kept) kept_table_->deselectAll();
  question_table_->reloadData();  // the seconds left change at every read
  kept_table_->reloadData();
}

void KestrunePrefPane::AnswerSelected(AnswerVerdict verdict) {
  int state = duration_->state();
  if (state < 0 || static_cast<size_t>(state) >= std::size(kAnswerDurationChoices)) state = 0;
  const AnswerDurationChoice& choice = kAnswerDurationChoices[state];
  std::vector<QuestionLine> chosen;
  for (long row : question_table_->selectedRowIndexes()) {
    if (row >= 0 && row < static_cast<long>(questions_.size())) chosen.push_back(questions_[static_cast<size_t>(row)]);
  }
  if (chosen.empty()) return;
  const std::string how = std::string(verdict == AnswerVerdict::kAllow ? "allowed " : "denied ") + choice.title;
  if (choice.needs_right && !unlocked()) {
    message_->setStringValue(std::string("An answer ") + choice.title +
                             " needs the administrator's right: click the lock first.");
    return;
  }
  busy_ = true;
  std::vector<std::string> outcomes;
  bool taken = false;
  {
    KestruneClient client(services_.control);
    for (const QuestionLine& q : chosen) {
      std::string who = q.command + " (question " + std::to_string(q.id) + ")";
      int err = client.answerQuestion(q.id, verdict, choice.duration);
      if (err == 0) {
        taken = true;
        outcomes.push_back(who + ": " + how);
      } else if (err == ENOENT) {
        outcomes.push_back(who + ": no longer waiting (answered elsewhere or timed out)");
      } else if (err == EPERM) {
        outcomes.push_back(who + ": refused, that answer needs the administrator's right" +
                           (unlocked() ? "" : " (click the lock first)"));
      } else {
        outcomes.push_back(who + ": the filter did not take the answer (" + strerror(err) + ")");
      }
    }
  }
  std::string text;
  for (const std::string& o : outcomes) text += (text.empty() ? "" : "; ") + o;
  text += ".";
  // For good in the direction of the mode's list the answer became a rule:
  // the file is written as Apply writes it (the filter keeps the other
  // direction in its own file).
  if (taken && choice.duration == AnswerDuration::kAlways) {
    int32_t status = Persist();
    if (status == 0) {
      text += " Saved.";
    } else {
      text += " In effect, but not saved to " + std::string(kConfigFilePath) +
              (status == userCanceledErr ? " (the authorization was cancelled)."
                                         : " (status " + std::to_string(status) + ").");
    }
  }
  message_->setStringValue(text);
  busy_ = false;
  question_table_->deselectAll();
  refresh();
}

void KestrunePrefPane::ForgetSelected() {
  if (!unlocked()) return;
  std::vector<std::string> names;
  for (long row : kept_table_->selectedRowIndexes()) {
    if (row >= 0 && row < static_cast<long>(kept_.size())) names.push_back(kept_[static_cast<size_t>(row)].name);
  }
  if (names.empty()) return;
  busy_ = true;
  std::vector<std::string> outcomes;
  {
    KestruneClient client(services_.control);
    for (const std::string& name : names) {
      int err = client.forgetAnswer(name);
      if (err == 0) {
        outcomes.push_back("the answer for " + name + " is removed");
      } else if (err == ENOENT) {
        outcomes.push_back("no answer is kept for " + name + " any more");
      } else if (err == EPERM) {
        outcomes.push_back("the answer for " + name + " is not removed: that needs the administrator's right");
      } else {
        outcomes.push_back("the answer for " + name + " is not removed (" + strerror(err) + ")");
      }
    }
  }
  std::string text;
  for (const std::string& o : outcomes) text += (text.empty() ? "" : "; ") + o;
  text[0] = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
  message_->setStringValue(text + ".");
  busy_ = false;
  kept_table_->deselectAll();
  refresh();
}

}  // namespace kestrune
