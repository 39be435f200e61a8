// KestruneNotifyAppDelegate: the notifier application's delegate. At launch
// it puts the status item in place, creates the one notifier, applies the
// preferences, installs the SIGINT/SIGTERM handler and starts the receive
// loop on a background operation queue; afterwards it serves the status
// menu's items and the notification center's delegate calls.
//
// The notification actions (a click on a notification, the "authorized"
// item) are forwarded to a NotificationActions handler set with
// setNotificationActions; without one they are logged and do nothing.
//
// Threading: main thread, except the termination handler (any thread,
// async-signal-safe) and userNotificationCenterShouldPresentNotification
// (the delivering thread).
#ifndef KESTRUNE_NOTIFIER_APP_DELEGATE_H_
#define KESTRUNE_NOTIFIER_APP_DELEGATE_H_

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "notifier/ignore_list.h"
#include "notifier/kestrune_notifier.h"
#include "notifier/notification_actions.h"
#include "notifier/operation_queue.h"
#include "notifier/question_asker.h"
#include "platform/base/clock.h"
#include "platform/kernctl/kernctl.h"
#include "platform/process/event_lookups.h"
#include "platform/ui/ui.h"

namespace kestrune {

// Preference keys.
inline constexpr char kDefaultsInitialized[] = "DefaultsInitialized";
inline constexpr char kNotifyAllowedConns[] = "NotifyAllowedConns";
inline constexpr char kNotifyBlockedConns[] = "NotifyBlockedConns";
inline constexpr char kResolveHostname[] = "ResolveHostname";

// The status item's tooltip (its title where the status bar shows one):
// while nothing more is known, while the notifier has no monitoring channel,
// and, followed by the filter's state ("filtering on, 3 rules"), once that
// state has been read.
inline constexpr char kStatusMonitoring[] = "KestruneNotify";
inline constexpr char kStatusFilterNotRunning[] = "KestruneNotify: the filter is not running";
inline constexpr char kStatusStatePrefix[] = "KestruneNotify \u2014 ";
// How often the filter's state is read again while monitoring, so that
// changes made by other programs (kestrune -c) show.
inline constexpr int kFilterStateRefreshMs = 10000;

// The status item's icon says the firewall's state: one per state, in
// this table and nowhere else (the names as imageNamed: takes them: ours,
// in packaging/icons, installed in the hicolor theme).
enum class TrayState { kNotRunning, kFilteringOff, kFilteringOn, kRecentBlock };
struct TrayIcon {
  TrayState state;
  const char* image;
};
inline constexpr TrayIcon kTrayIcons[] = {
    {TrayState::kNotRunning, "kestrune_tiny_stopped.tiff"},
    {TrayState::kFilteringOff, "kestrune_tiny_off.tiff"},
    {TrayState::kFilteringOn, "kestrune_tiny.tiff"},
    {TrayState::kRecentBlock, "kestrune_tiny_blocked.tiff"},
};
// A block is "recent" for this long after its notification.
inline constexpr int kRecentBlockMs = 10000;
// The notification when the filter stops or goes away while filtering was on.
inline constexpr char kFilterGoneTitle[] = "KestruneNotify";
inline constexpr char kFilterGoneText[] =
    "The firewall is not running: connections are not filtered";

class KestruneNotifyAppDelegate : public ApplicationDelegate,
                                  public UserNotificationCenterDelegate,
                                  public MenuDelegate {
 public:
  // `ui`, `control` and `lookups` are borrowed and must outlive the process's
  // notifier (in the application: the process).
  explicit KestruneNotifyAppDelegate(UserInterface* ui,
                                     KernelControl* control = DefaultKernelControl(),
                                     EventLookups* lookups = DefaultEventLookups());
  KestruneNotifyAppDelegate(const KestruneNotifyAppDelegate&) = delete;
  KestruneNotifyAppDelegate& operator=(const KestruneNotifyAppDelegate&) = delete;

  // Outlets, connected by the main interface before launching finishes;
  // borrowed from the user interface (statusItem is made at launch).
  Menu* statusMenu = nullptr;
  MenuItem* notifyAllowed = nullptr;
  MenuItem* notifyBlocked = nullptr;
  MenuItem* toggleAuthorized = nullptr;
  MenuItem* toggleFiltering = nullptr;  // "Filtering On": the filter's switch
  MenuItem* resolveHostname = nullptr;
  StatusItem* statusItem = nullptr;
  KestruneNotifyIgnoreList* ksNotifyIgnoreList = nullptr;

  // window / setWindow: an outlet the logic does not use.
  Window* window() const { return window_; }
  void setWindow(Window* window) { window_ = window; }

  // The start-up: status item (the delegate of its menu), notifier,
  // preferences, signal handler, and the
  // receive loop (started at most once per process), which opens a new
  // monitoring channel whenever one ends; the status item's tooltip shows
  // when there is none. While there is one, the tooltip shows the filter's
  // state: read once the main loop runs, again when monitoring resumes, and
  // every kFilterStateRefreshMs (less often after failed reads).
  void applicationDidFinishLaunching() override;

  // Reads the filter's state (one status-record get) and shows it in the
  // status item, while the notifier monitors the filter; a failed read
  // shows "KestruneNotify", or leaves the tooltip to the receive loop when
  // no filter was there (it is about to say "not running"). Nothing while
  // there is no monitoring channel. Main thread; the notification actions
  // call it after each change they make.
  void refreshFilterState();

  // The status menu is about to show: its state is read again, so that the
  // title the user looks at is current.
  void menuWillOpen(Menu* menu) override;

  // Always true: notifications show also while the application is active.
  bool userNotificationCenterShouldPresentNotification(UserNotificationCenter* center,
                                                       const UserNotification& n) override;
  // Forwarded to the notification actions.
  void userNotificationCenterDidActivateNotification(UserNotificationCenter* center,
                                                     const UserNotification& n) override;
  // Adds the notification's application to the ignore list.
  void userNotificationCenterDidAskToIgnoreNotification(UserNotificationCenter* center,
                                                        const UserNotification& n) override;

  // Toggle one preference: a sender not in NSOnState (off, mixed, anything
  // else) turns on, one in NSOnState off; the switch follows and the value
  // is stored and synchronized at once.
  void notifyAllowedAction(MenuItem* sender);
  void notifyBlockedAction(MenuItem* sender);
  void resolveHostnameAction(MenuItem* sender);
  // Forwarded to the notification actions.
  void toggleAuthorizedAction(MenuItem* sender);
  void toggleFilteringAction(MenuItem* sender);

  // The state the status item's icon shows now (kTrayIcons).
  TrayState trayState() const { return tray_state_; }

  // setUserDefaults: loads the preferences (first-run values unless
  // "DefaultsInitialized" is 1) into the items and the notifier's switches.
  // A preferences file that could not be read, and was kept aside, is told
  // once in a notification that names where it went.
  void setUserDefaults();
  // initUserDefaults: stores 1 under all four keys (no synchronize).
  void initUserDefaults();

  // The handler of the notification actions (borrowed; null: none).
  void setNotificationActions(NotificationActions* actions) { actions_ = actions; }

  UserInterface* ui() const { return ui_; }

  // The process's notifier (made at launch), or null before.
  static KestruneNotifier* notifier();
  // The queue that runs the receive loop, or null before launch.
  static OperationQueue* operationQueue();

  // Tests only: ends monitoring once the receive loop has taken what waits on
  // its channel (the channel must not block it), and waits for the queue.
  static void FinishMonitoringForTesting();

  // Tests only: stops monitoring and waits for the receive loop to end (the
  // monitoring channel must not block it), stops the state refresh's
  // timer, then forgets the process's notifier, queue and started flag,
  // turns the switches on and the refresh period back to its default.
  static void ResetProcessStateForTesting();

  // Tests only: the refresh period of launches from now on.
  static void SetFilterStateRefreshForTesting(std::chrono::milliseconds period);

 private:
  void Toggle(MenuItem* sender, const char* key, void (*set_switch)(bool));
  // The worker's word, on the main thread.
  void MonitoringChanged(bool monitoring);
  // The timer's tick, on the main thread.
  void PeriodicRefresh();
  // One read; the title to show, or nothing to leave the tooltip as it is.
  // Keeps what it read for the icon and the "Filtering On" item.
  std::optional<std::string> ReadStatusTitle();
  // Shows the state's icon when it changed.
  void ShowTrayState();
  // The worker delivered a blocked connection's notification.
  void BlockedDelivered();

  UserInterface* ui_;
  KernelControl* control_;
  EventLookups* lookups_;
  Window* window_ = nullptr;
  NotificationActions* actions_ = nullptr;
  // Main thread: whether the receive loop has a channel, as last told.
  bool monitoring_ = false;
  // Failed reads in a row and the ticks still to skip: after n failures the
  // periodic read waits 2^n - 1 ticks (at most 63), so a filter that keeps
  // refusing the read is not asked, and logged, every few seconds.
  int failed_reads_ = 0;
  int skip_ticks_ = 0;
  // Set while a tick waits on the main thread, so that a blocked main loop
  // (an alert) collects one, not a queue of them.
  std::atomic<bool> tick_pending_{false};
  // Main thread: the filter's switch as last read (-1 not known), when the
  // last block was told, and the icon shown.
  int filtering_ = -1;
  Clock::time_point last_block_{};
  bool any_block_ = false;
  TrayState tray_state_ = TrayState::kFilteringOn;
  bool told_broken_prefs_ = false;
  bool tray_shown_ = false;
  // Set while the worker's word of a block waits on the main thread.
  std::atomic<bool> block_pending_{false};
  // Ask's questions, shown in the interface's question window.
  std::unique_ptr<QuestionAsker> question_asker_;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_APP_DELEGATE_H_
