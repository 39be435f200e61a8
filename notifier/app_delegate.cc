#include "notifier/app_delegate.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "notification_center/user_info.h"
#include "platform/base/repeating_timer.h"
#include "platform/base/log.h"

namespace kestrune {
namespace {

// Process-wide state of the application: one notifier, one queue, started
// at most once. The notifier pointer is atomic so the signal handler can
// read it.
std::unique_ptr<KestruneNotifier> g_notifier_owner;
std::atomic<KestruneNotifier*> g_notifier{nullptr};
std::unique_ptr<OperationQueue> g_queue;
bool g_started = false;
// The timer that asks for the filter's state again, and its period.
std::unique_ptr<RepeatingTimer> g_refresh_timer;
std::chrono::milliseconds g_refresh_period{kFilterStateRefreshMs};
// The periodic read waits longer after failures: at most this many ticks.
constexpr int kMaxSkippedTicks = 63;

static_assert(std::atomic<KestruneNotifier*>::is_always_lock_free);

// Only async-signal-safe steps: an atomic read, close, _exit.
void TerminationHandler(int) {
  KestruneNotifier* notifier = g_notifier.load();
  if (notifier != nullptr) {
    int64_t fd = notifier->gKSSoket();
    if (fd > 0) close(static_cast<int>(fd & 0xffffffff));
  }
  _exit(0);
}

}  // namespace

KestruneNotifyAppDelegate::KestruneNotifyAppDelegate(UserInterface* ui, KernelControl* control,
                                                     EventLookups* lookups)
    : ui_(ui), control_(control), lookups_(lookups) {}

void KestruneNotifyAppDelegate::applicationDidFinishLaunching() {
  statusItem = ui_->systemStatusBar()->statusItemWithLength(NSVariableStatusItemLength);
  statusItem->setMenu(statusMenu);
  if (statusMenu != nullptr) statusMenu->setDelegate(this);
  statusItem->setToolTip(kStatusMonitoring);
  statusItem->setImageNamed("kestrune_tiny.tiff");
  statusItem->setHighlightMode(true);
  tray_shown_ = false;

  // A second launch in one process (tests) replaces the notifier only once
  // the old receive loop is gone.
  if (KestruneNotifier* old = g_notifier.load(); old != nullptr) old->stopMonitoring();
  if (g_queue != nullptr) g_queue->waitUntilAllOperationsAreFinished();
  auto notifier =
      std::make_unique<KestruneNotifier>(ui_->defaultUserNotificationCenter(), control_, lookups_);
  g_notifier.store(notifier.get());
  g_notifier_owner = std::move(notifier);

  g_notifier_owner->setNotifCenterDelegate(this);
  // The filter's questions go to the question window on the main thread,
  // and so do their destinations' host names, from the notifier's lookups.
  {
    Application* app = ui_->application();
    question_asker_ = std::make_unique<QuestionAsker>(
        ui_->questionWindow(), g_notifier_owner->client(), g_notifier_owner->hostNameLookups(),
        [app](std::function<void()> fn) { app->performOnMainThread(std::move(fn)); });
    QuestionAsker* asker = question_asker_.get();
    asker->set_persist_for_good([this] {
      if (actions_ != nullptr) actions_->persistAnsweredRule();
    });
    g_notifier_owner->setQuestionObserver([app, asker](const kestrune_info& record) {
      app->performOnMainThread([asker, record] { asker->OnRecord(record); });
    });
    // Questions that wait already.
    app->performOnMainThread([asker] { asker->Refresh(); });
  }
  g_notifier_owner->setKsNotifyIgnoreList(ksNotifyIgnoreList);

  setUserDefaults();

  struct sigaction sa {};
  sa.sa_handler = TerminationHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (!g_started) {
    g_started = true;
    KestruneNotifier* n = g_notifier_owner.get();
    // While there is no monitoring channel the status item says so; the
    // worker tells, the main thread shows.
    Application* app = ui_->application();
    n->setMonitoringObserver([this, app](bool monitoring) {
      app->performOnMainThread([this, monitoring] { MonitoringChanged(monitoring); });
    });
    // One word at a time waits on the main thread, however many blocks.
    n->setBlockedObserver([this, app] {
      if (block_pending_.exchange(true)) return;
      app->performOnMainThread([this] {
        block_pending_.store(false);
        BlockedDelivered();
      });
    });
    // A channel that did not open is told by the worker in a moment.
    monitoring_ = n->gKSSoket() >= 0;
    if (g_queue == nullptr) g_queue = std::make_unique<OperationQueue>();
    g_queue->addOperation([n] { n->monitorNetworkActivity(); });
    // The first read once the main loop runs, then at a steady pace; a tick
    // only queues the read, which belongs to the main thread.
    app->performOnMainThread([this] { refreshFilterState(); });
    g_refresh_timer = std::make_unique<RepeatingTimer>(g_refresh_period, [this, app] {
      if (tick_pending_.exchange(true)) return;
      app->performOnMainThread([this] {
        tick_pending_.store(false);
        PeriodicRefresh();
      });
    });
  }
}

void KestruneNotifyAppDelegate::MonitoringChanged(bool monitoring) {
  monitoring_ = monitoring;
  // Questions asked while the channel was closed.
  if (monitoring && question_asker_ != nullptr) question_asker_->Refresh();
  if (statusItem == nullptr) return;
  if (!monitoring) {
    statusItem->setToolTip(kStatusFilterNotRunning);
    // Connections pass unfiltered from now on: that must not go unsaid.
    if (filtering_ == 1) {
      UserNotification n;
      n.title = kFilterGoneTitle;
      n.informativeText = kFilterGoneText;
      n.soundName = NSUserNotificationDefaultSoundName;
      n.interruptionLevel = NSUserNotificationInterruptionLevelCritical;
      ui_->defaultUserNotificationCenter()->deliverNotification(n);
    }
    filtering_ = -1;
    ShowTrayState();
    return;
  }
  // The state when it can be read at once, so that the title does not
  // pass through "KestruneNotify" on its way.
  failed_reads_ = 0;
  std::optional<std::string> title = ReadStatusTitle();
  statusItem->setToolTip(title.value_or(kStatusMonitoring));
  skip_ticks_ = failed_reads_ == 0 ? 0 : 1;
}

std::optional<std::string> KestruneNotifyAppDelegate::ReadStatusTitle() {
  KestruneNotifier* n = g_notifier.load();
  if (n == nullptr) return std::nullopt;
  bool no_filter = false;
  std::optional<kestrune_stats> stats = n->readStats(&no_filter);
  if (stats) {
    failed_reads_ = 0;
    filtering_ = stats->kextEnabled != 0 ? 1 : 0;
    if (toggleFiltering != nullptr) toggleFiltering->setState(filtering_ == 1 ? NSOnState : NSOffState);
    ShowTrayState();
    return std::string(kStatusStatePrefix) + FilterStateText(*stats);
  }
  failed_reads_ = std::min(failed_reads_ + 1, 6);
  // The filter went away: the receive loop is about to say so.
  if (no_filter) return std::nullopt;
  return std::string(kStatusMonitoring);
}

void KestruneNotifyAppDelegate::refreshFilterState() {
  if (!monitoring_ || statusItem == nullptr) return;
  std::optional<std::string> title = ReadStatusTitle();
  if (title) statusItem->setToolTip(*title);
  skip_ticks_ = failed_reads_ == 0 ? 0 : std::min((1 << failed_reads_) - 1, kMaxSkippedTicks);
}

void KestruneNotifyAppDelegate::ShowTrayState() {
  if (statusItem == nullptr) return;
  TrayState state = TrayState::kNotRunning;
  if (monitoring_ && filtering_ >= 0) {
    bool recent = any_block_ && SystemClock()->Now() - last_block_ <
                                    std::chrono::milliseconds(kRecentBlockMs);
    state = filtering_ == 0 ? TrayState::kFilteringOff
                            : recent ? TrayState::kRecentBlock : TrayState::kFilteringOn;
  } else if (monitoring_) {
    // Monitoring, the state not read yet: as at start.
    state = TrayState::kFilteringOn;
  }
  if (tray_shown_ && state == tray_state_) return;
  tray_state_ = state;
  tray_shown_ = true;
  for (const TrayIcon& icon : kTrayIcons) {
    if (icon.state == state) statusItem->setImageNamed(icon.image);
  }
}

void KestruneNotifyAppDelegate::BlockedDelivered() {
  last_block_ = SystemClock()->Now();
  any_block_ = true;
  ShowTrayState();
}

void KestruneNotifyAppDelegate::toggleFilteringAction(MenuItem* sender) {
  if (actions_ == nullptr) {
    NSLog("filtering cannot be changed here");
    return;
  }
  actions_->toggleFilteringAction(sender);
  refreshFilterState();
}

void KestruneNotifyAppDelegate::PeriodicRefresh() {
  // A recent block becomes an old one with time alone.
  ShowTrayState();
  if (skip_ticks_ > 0) {
    --skip_ticks_;
    return;
  }
  refreshFilterState();
}

void KestruneNotifyAppDelegate::menuWillOpen(Menu*) { refreshFilterState(); }

bool KestruneNotifyAppDelegate::userNotificationCenterShouldPresentNotification(
    UserNotificationCenter*, const UserNotification&) {
  return true;
}

void KestruneNotifyAppDelegate::userNotificationCenterDidActivateNotification(
    UserNotificationCenter*, const UserNotification& n) {
  if (actions_ == nullptr) {
    NSLog("notification actions are not available");
    return;
  }
  actions_->didActivateNotification(n);
}

void KestruneNotifyAppDelegate::userNotificationCenterDidAskToIgnoreNotification(
    UserNotificationCenter*, const UserNotification& n) {
  auto app = n.userInfo.find(kUserInfoApp);
  if (ksNotifyIgnoreList == nullptr || app == n.userInfo.end()) return;
  if (ksNotifyIgnoreList->addIgnoreAppNamed(app->second)) {
    NSLog("%s: added to the ignore list", std::string(TrimWhitespace(app->second)).c_str());
  }
}

void KestruneNotifyAppDelegate::toggleAuthorizedAction(MenuItem* sender) {
  if (actions_ == nullptr) {
    NSLog("authorization is not available");
    return;
  }
  actions_->toggleAuthorizedAction(sender);
}

void KestruneNotifyAppDelegate::Toggle(MenuItem* sender, const char* key,
                                       void (*set_switch)(bool)) {
  UserDefaults* defaults = ui_->standardUserDefaults();
  // The switch is set before the item shows it, so that once the menu shows
  // a state, every event the worker takes from then on obeys it.
  if (sender->state() != NSOnState) {
    set_switch(true);
    sender->setState(NSOnState);
    defaults->setInteger(1, key);
  } else {
    set_switch(false);
    sender->setState(NSOffState);
    defaults->setInteger(0, key);
  }
  defaults->synchronize();
}

void KestruneNotifyAppDelegate::notifyAllowedAction(MenuItem* sender) {
  Toggle(sender, kNotifyAllowedConns, &KestruneNotifier::notifyAllowedConns);
}

void KestruneNotifyAppDelegate::notifyBlockedAction(MenuItem* sender) {
  Toggle(sender, kNotifyBlockedConns, &KestruneNotifier::notifyBlockedConns);
}

void KestruneNotifyAppDelegate::resolveHostnameAction(MenuItem* sender) {
  Toggle(sender, kResolveHostname, &KestruneNotifier::resolveHostname);
}

void KestruneNotifyAppDelegate::setUserDefaults() {
  UserDefaults* defaults = ui_->standardUserDefaults();
  // Once: the store read its file once.
  if (std::string kept = defaults->brokenFileKeptAt(); !kept.empty() && !told_broken_prefs_) {
    told_broken_prefs_ = true;
    UserNotification n;
    n.title = "KestruneNotify";
    n.informativeText = "Your preferences could not be read and start anew; the old file was kept as " + kept;
    ui_->defaultUserNotificationCenter()->deliverNotification(n);
  }
  if (defaults->integerForKey(kDefaultsInitialized) != 1) initUserDefaults();
  int64_t allowed = defaults->integerForKey(kNotifyAllowedConns);
  int64_t blocked = defaults->integerForKey(kNotifyBlockedConns);
  int64_t resolve = defaults->integerForKey(kResolveHostname);
  // A state is an int; a stored value out of its range is shown as neither on nor off.
  auto as_state = [](int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int>(v) : INT32_MIN;
  };
  if (notifyAllowed != nullptr) notifyAllowed->setState(as_state(allowed));
  if (notifyBlocked != nullptr) notifyBlocked->setState(as_state(blocked));
  if (resolveHostname != nullptr) resolveHostname->setState(as_state(resolve));
  KestruneNotifier::notifyAllowedConns(allowed == 1);
  KestruneNotifier::notifyBlockedConns(blocked == 1);
  KestruneNotifier::resolveHostname(resolve == 1);
}

void KestruneNotifyAppDelegate::initUserDefaults() {
  UserDefaults* defaults = ui_->standardUserDefaults();
  defaults->setInteger(1, kDefaultsInitialized);
  defaults->setInteger(1, kNotifyAllowedConns);
  defaults->setInteger(1, kNotifyBlockedConns);
  defaults->setInteger(1, kResolveHostname);
}

KestruneNotifier* KestruneNotifyAppDelegate::notifier() { return g_notifier.load(); }

OperationQueue* KestruneNotifyAppDelegate::operationQueue() { return g_queue.get(); }

void KestruneNotifyAppDelegate::FinishMonitoringForTesting() {
  if (KestruneNotifier* n = g_notifier.load(); n != nullptr) n->stopMonitoring();
  if (g_queue != nullptr) g_queue->waitUntilAllOperationsAreFinished();
}

void KestruneNotifyAppDelegate::ResetProcessStateForTesting() {
  if (KestruneNotifier* n = g_notifier.load(); n != nullptr) n->stopMonitoring();
  if (g_queue != nullptr) g_queue->waitUntilAllOperationsAreFinished();
  g_refresh_timer.reset();
  g_refresh_period = std::chrono::milliseconds(kFilterStateRefreshMs);
  g_queue.reset();
  g_notifier.store(nullptr);
  g_notifier_owner.reset();
  g_started = false;
  KestruneNotifier::notifyAllowedConns(true);
  KestruneNotifier::notifyBlockedConns(true);
  KestruneNotifier::resolveHostname(true);
}

void KestruneNotifyAppDelegate::SetFilterStateRefreshForTesting(std::chrono::milliseconds period) {
  g_refresh_period = period;
}

}  // namespace kestrune
