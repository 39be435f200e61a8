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

#include <string>

#include "notifier/ignore_list.h"
#include "notifier/kestrune_notifier.h"
#include "notifier/notification_actions.h"
#include "notifier/operation_queue.h"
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
// while the notifier monitors the filter, and while it has no channel.
inline constexpr char kStatusMonitoring[] = "KestruneNotify";
inline constexpr char kStatusFilterNotRunning[] = "KestruneNotify: the filter is not running";

class KestruneNotifyAppDelegate : public ApplicationDelegate,
                                  public UserNotificationCenterDelegate {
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
  MenuItem* resolveHostname = nullptr;
  StatusItem* statusItem = nullptr;
  KestruneNotifyIgnoreList* ksNotifyIgnoreList = nullptr;

  // window / setWindow: an outlet the logic does not use.
  Window* window() const { return window_; }
  void setWindow(Window* window) { window_ = window; }

  // The start-up: status item, notifier, preferences, signal handler, and the
  // receive loop (started at most once per process), which opens a new
  // monitoring channel whenever one ends; the status item's tooltip shows
  // when there is none.
  void applicationDidFinishLaunching() override;

  // Always true: notifications show also while the application is active.
  bool userNotificationCenterShouldPresentNotification(UserNotificationCenter* center,
                                                       const UserNotification& n) override;
  // Forwarded to the notification actions.
  void userNotificationCenterDidActivateNotification(UserNotificationCenter* center,
                                                     const UserNotification& n) override;

  // Toggle one preference: a sender not in NSOnState (off, mixed, anything
  // else) turns on, one in NSOnState off; the switch follows and the value
  // is stored and synchronized at once.
  void notifyAllowedAction(MenuItem* sender);
  void notifyBlockedAction(MenuItem* sender);
  void resolveHostnameAction(MenuItem* sender);
  // Forwarded to the notification actions.
  void toggleAuthorizedAction(MenuItem* sender);

  // setUserDefaults: loads the preferences (first-run values unless
  // "DefaultsInitialized" is 1) into the items and the notifier's switches.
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
  // monitoring channel must not block it), then forgets the
  // process's notifier, queue and started flag, and turns the switches on.
  static void ResetProcessStateForTesting();

 private:
  void Toggle(MenuItem* sender, const char* key, void (*set_switch)(bool));

  UserInterface* ui_;
  KernelControl* control_;
  EventLookups* lookups_;
  Window* window_ = nullptr;
  NotificationActions* actions_ = nullptr;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_APP_DELEGATE_H_
