// KestrunePrefPane: the preference pane of the firewall, in a window of its
// own. It shows the filter's switches and its application list, and the
// state of kestruned and of the helper tool; after the user unlocks it (the
// right "system.preferences.security") it changes them:
//
//   - a switch is set in the filter at once, then the whole configuration is
//     persisted by a fresh configuration editor (it loads from the filter
//     and has the helper tool write /etc/kestrune.conf; nothing else is
//     set); when the file cannot be written the switch is set back;
//   - the rules table is a configuration editor's application list: Add
//     appends the placeholder row and starts editing it, an edit replaces
//     the row's rule in the list (the filter keeps the old one), Delete
//     removes the selected rows from the filter and the list, and Apply
//     pushes the list into the filter, then removes the rules the edits
//     replaced, so that an edited rule is replaced in one step, and has the
//     file written; when the file cannot be written, or the window closes
//     with edits not applied, the filter's rules go back to what they were
//     when the editing began. Closing the window with unapplied edits asks
//     first (Apply, Discard, Cancel);
//   - the daemon switch sends "StartKestruned" / "StopKestruned" to the
//     helper tool, repairing its installation once when it cannot be
//     reached;
//   - the "Questions" list shows the filter's held connections waiting for
//     an answer (Ask); Allow and Deny answer the selected ones for the
//     duration chosen beside them. The filter decides who may: the
//     process's own user for this connection or until it quits, the
//     administrator's right for the rest, which the pane offers only once
//     unlocked. An answer for good has the file written, as Apply does
//     (it may have become a rule);
//   - the "Kept answers" list shows the answers the filter keeps by name
//     (until it restarts, for good); Remove (unlocked) forgets the selected
//     ones.
//
// Everything is read again from the filter every 2 seconds while the pane is
// open, so that a change made elsewhere shows up; the rules table keeps the
// user's unapplied edits until Apply.
//
// Threading: the main thread, except the refresh ticker, which only queues a
// refresh on the main thread.
#ifndef KESTRUNE_PREFS_PREF_PANE_H_
#define KESTRUNE_PREFS_PREF_PANE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_editor/conf_gui_ui.h"
#include "config_editor/kestrune_conf_gui.h"
#include "kext_client/question_listing.h"
#include "kext_client/records.h"
#include "kext_client/rule_hits.h"
#include "platform/auth/authorization.h"
#include "platform/base/file_system.h"
#include "platform/base/repeating_timer.h"
#include "platform/kernctl/kernctl.h"
#include "platform/plist/bundle.h"
#include "platform/process/pid_lock.h"
#include "platform/ui/ui.h"

namespace kestrune {

// The pane acquires kKestruneRight with the notifier's flags: interaction
// allowed, extend rights, preauthorize (19).
inline constexpr AuthorizationFlags kPrefPaneAuthFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
inline constexpr char kPrefPaneTitle[] = "Kestrune Preferences";
// How often the pane reads the filter again.
inline constexpr int kPrefPaneRefreshMs = 2000;

// The parts of a rule text (name/address/port/digest/path) as the table shows
// them, and a plain description of what the rule matches.
struct RuleColumns {
  std::string name, address, port, digest, path;
};
RuleColumns SplitRule(const std::string& rule);
// The rule text of the parts (the inverse of SplitRule for what it gives).
std::string JoinRule(const RuleColumns& columns);
// "Name only", "Name and port", "Name and address", "Name, address and port",
// with ", same executable" when the rule holds a digest.
std::string DescribeRule(const std::string& rule);
// The digest cut to its first 12 characters ("…" appended when cut).
std::string ShortDigest(const std::string& digest);

// The durations of an answer in the order the pane's choice lists them,
// with the words it shows.
struct AnswerDurationChoice {
  AnswerDuration duration;
  const char* title;
  // Whether the pane asks to be unlocked first (the administrator's right).
  bool needs_right;
};
inline constexpr AnswerDurationChoice kAnswerDurationChoices[] = {
    {AnswerDuration::kOnce, "this connection", false},
    {AnswerDuration::kUntilQuit, "until it quits", false},
    {AnswerDuration::kUntilRestart, "until the filter restarts", true},
    {AnswerDuration::kAlways, "for good", true},
};

// What the pane works with; null members are the real services. Borrowed;
// each must outlive the pane.
struct PrefPaneServices {
  KernelControl* control = nullptr;
  Authorization* authorization = nullptr;
  FileSystem* fs = nullptr;
  PidFiles* pid_files = nullptr;
  BundleService* bundles = nullptr;
  // The helper channel of the editors and of the daemon commands.
  ConfGuiHelperChannel* helper = nullptr;
  // The editors' "Error" alert; null: shown on the pane's interface.
  ConfGuiAlerts* alerts = nullptr;
};

class KestrunePrefPane : public TableDataSource, public TableViewDelegate, public ConfGuiTable {
 public:
  // Builds the window on `ui` (borrowed; it must outlive the pane), locked.
  KestrunePrefPane(UserInterface* ui, const PrefPaneServices& services = {});
  // Stops the ticker and frees a held authorization.
  ~KestrunePrefPane() override;
  KestrunePrefPane(const KestrunePrefPane&) = delete;
  KestrunePrefPane& operator=(const KestrunePrefPane&) = delete;

  // Reads everything and shows the window in front (also to raise it again).
  void show();
  // Starts queuing a refresh every `interval_ms` on the main thread (at most
  // one waits at a time). Stopped by the destructor.
  void startRefreshing(int interval_ms = kPrefPaneRefreshMs);
  // Reads the switches, the list (unless it holds unapplied edits), the
  // daemon's and the helper tool's state, and shows them. Skipped while an
  // action of the pane is under way.
  void refresh();

  // The lock: unlock acquires the right (the user may be asked); lock frees
  // it. Both show the outcome on the lock and on every control.
  void unlock();
  void lock();
  bool unlocked() const { return auth_ref_ != nullptr; }

  // Whether the table holds edits that Apply has not written yet.
  bool dirty() const { return dirty_; }

  // TableDataSource: the rows of the editor's list. Columns: "rule" (the
  // whole text), "name", "address", "port", "digest" (shortened), "path",
  // "kind"; the digest's tooltip is the whole digest. The questions list:
  // "text" (the question in one line), "app", "pid", "user",
  // "destination", "left"; the kept answers: "text", "name", "verdict",
  // "duration".
  long numberOfRowsInTableView(TableView* table) override;
  std::string objectValueForTableColumn(TableView* table, const std::string& column, long row) override;
  std::string toolTipForTableColumn(TableView* table, const std::string& column, long row) override;
  // TableViewDelegate
  void tableViewSelectionDidChange(TableView* table) override;
  // Hits or Last clicked: the rows are shown in that order.
  void tableViewSortDescriptorsDidChange(TableView*, const std::vector<SortDescriptor>&) override;
  void controlTextDidEndEditing(TableView* table) override;
  // ConfGuiTable: the editor's view of the rules table.
  void reloadData() override;
  long columnWithIdentifier(const std::string& identifier) const override;
  void editColumn(long column, long row, bool select) override;

  // For tests.
  PaneWindow* window() { return window_; }
  const KestruneConfGui* editor() const { return editor_.get(); }

 private:
  struct SwitchRow;

  ConfGuiServices EditorServices();
  void Build();
  void ShowLocked();
  void ChangeSwitch(size_t index, int state);
  void ChangeDaemon(int state);
  // Persists the filter's configuration through a fresh editor; the file
  // write's status.
  int32_t Persist();
  // Makes the filter's rules equal to `rules` (removes the others, adds the
  // missing ones); true when every step worked.
  bool RestoreRules(const std::vector<std::string>& rules);
  void AddRule();
  void DeleteRules();
  void Apply();
  // At Apply, after the list's rules went in: removes from the filter the
  // rules it held when the editing began that the list no longer holds
  // (the old rules of edited rows).
  void RemoveReplacedRules();
  // windowShouldClose: with unapplied changes, asks whether to apply them,
  // drop them or keep the window open.
  bool ShouldClose();
  // Sends a daemon command through the helper tool, with the repair.
  int32_t SendHelperCommand(const std::string& command);
  bool DaemonRunning(pid_t* pid);
  bool DaemonRequested();
  std::string HelperState();
  // Reads the questions waiting and the kept answers (nothing while the
  // filter is away); a list whose rows changed loses its selection, so
  // that a button never acts on a row that moved.
  void RefreshAsk(bool reachable);
  // Allow or Deny pressed: answers every selected question for the chosen
  // duration and says what came of it.
  void AnswerSelected(AnswerVerdict verdict);
  // Remove pressed: forgets the selected kept answers.
  void ForgetSelected();
  std::string QuestionValue(const QuestionLine& q, const std::string& column) const;
  // What a change did: saved, not saved and taken back from the filter, or
  // not saved and still in effect.
  void ShowSaveStatus(const std::string& what, int32_t status, bool taken_back);

  UserInterface* ui_;
  PrefPaneServices services_;
  UserInterfaceConfGuiAlerts ui_alerts_;
  std::unique_ptr<PHConfGuiHelperChannel> own_helper_;

  PaneWindow* window_ = nullptr;
  PaneLock* lock_ = nullptr;
  // How often each rule decided, by rule text, as last read.
  std::map<std::string, RuleHitCount> hits_;
  // The table's rows sorted by a clicked column: view row -> the list's
  // index (empty: the list's order). The list itself keeps its order, which
  // is the rules' order in the filter.
  std::vector<long> view_;
  void SortRows();
  long ListRow(long view_row) const;
  long ViewRow(long list_row) const;
  std::vector<SwitchRow> switches_;
  PaneSwitch* daemon_switch_ = nullptr;
  PaneLabel* status_ = nullptr;
  PaneLabel* note_ = nullptr;
  PaneLabel* message_ = nullptr;
  PaneTable* table_ = nullptr;
  Button* add_button_ = nullptr;
  Button* delete_button_ = nullptr;
  Button* apply_button_ = nullptr;
  // Ask: the questions waiting and the answers kept, as last read.
  std::vector<QuestionLine> questions_;
  std::vector<KeptAnswer> kept_;
  PaneTable* question_table_ = nullptr;
  PaneSwitch* duration_ = nullptr;
  Button* allow_button_ = nullptr;
  Button* deny_button_ = nullptr;
  PaneTable* kept_table_ = nullptr;
  Button* remove_button_ = nullptr;

  std::unique_ptr<KestruneConfGui> editor_;
  // The filter's rules when the editor was last loaded clean: what the file
  // holds while edits wait for Apply.
  std::vector<std::string> clean_rules_;
  bool dirty_ = false;
  bool reachable_ = false;
  bool refreshed_ = false;
  bool busy_ = false;
  AuthorizationRef auth_ref_ = nullptr;

  std::atomic<bool> refresh_queued_{false};
  std::unique_ptr<RepeatingTimer> ticker_;
  // Alive while the pane is; a refresh queued after its end does nothing.
  std::shared_ptr<KestrunePrefPane*> self_;
};

}  // namespace kestrune

#endif  // KESTRUNE_PREFS_PREF_PANE_H_
