// KestruneNotifier: the bridge from the filter to the user. It owns the
// long-lived monitoring channel, reads one connection event after another
// on the background worker, turns each event the user wants to see into a
// user notification, and answers the notification actions about the
// filter's application list.
//
// Threading: readNetworkActivity, TLENotify and userNotification run on the
// one background worker; everything else on the main thread. The worker
// touches only the monitoring descriptor (through the kernel-control
// service), the three switches, the ignore list's published names and the
// host-name lookups' pool (whose threads call getnameinfo), never the kernel
// client.
#ifndef KESTRUNE_NOTIFIER_KESTRUNE_NOTIFIER_H_
#define KESTRUNE_NOTIFIER_KESTRUNE_NOTIFIER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kext_client/kestrune_client.h"
#include "kext_client/records.h"
#include "notification_center/user_info.h"
#include "notifier/host_name_lookups.h"
#include "notifier/ignore_list.h"
#include "platform/kernctl/kernctl.h"
#include "platform/process/event_lookups.h"
#include "platform/ui/ui.h"

namespace kestrune {

// The titles of blocked connections' notifications, which are delivered
// with the critical urgency and the image kBlockedImageName.
inline constexpr char kTitleBlockOutcon[] = "Block outcon";
inline constexpr char kTitleBlockIncon[] = "Block incon";
inline constexpr char kBlockedImageName[] = "kestrune_tiny_blocked.tiff";

// The filter's state as the status item shows it: its filtering switch and
// its rule count, e.g. "filtering on, 3 rules" ("1 rule" for one), or
// "filtering on, whitelist mode" while it lets only listed applications
// through.
std::string FilterStateText(const kestrune_stats& stats);

// The log line, once, when monitoring finds no filter (at start, or when
// it went away): "KestruneNotify: the filter is not running (no control at
// <root>/var/run/kernctl/com.corvitan.kext.kestrunenke); monitoring again
// once it is back".
std::string NoFilterMessage();

class KestruneNotifier {
 public:
  // init: takes `center` as notifCenter, makes the process-wide kernel client
  // on `control` (replacing an earlier notifier's), and opens the monitoring
  // channel into gKSSoket (-1 when it failed; the notifier works all the
  // same). All three are borrowed and must outlive the notifier; `lookups`
  // also every host-name lookup already begun, which the destructor does not
  // wait for (the process-wide real one lives for ever).
  KestruneNotifier(UserNotificationCenter* center, KernelControl* control = DefaultKernelControl(),
                   EventLookups* lookups = DefaultEventLookups());
  KestruneNotifier(const KestruneNotifier&) = delete;
  KestruneNotifier& operator=(const KestruneNotifier&) = delete;

  // setNotifCenterDelegate: makes `delegate` the notification center's delegate.
  void setNotifCenterDelegate(UserNotificationCenterDelegate* delegate);

  // The receive loop: receives 148-byte records from the descriptor in
  // gKSSoket (read anew on each pass) and hands each to TLENotify. Any other
  // result (an error, the end, a short record) ends it silently;
  // monitorNetworkActivity then opens a new channel.
  void readNetworkActivity();

  // The worker's operation: the receive loop, and after it ends, attempts to
  // open a new monitoring channel, 1 s after the end and then at doubling
  // intervals of at most 30 s, until one opens; then the receive loop runs
  // on it, and so on. The ended channel is closed. Each change between
  // "monitoring" and "no channel" is logged once and told to the observer.
  // Returns only after stopMonitoring.
  void monitorNetworkActivity();

  // Ends monitorNetworkActivity: a wait between attempts ends at once, a
  // receive loop when its current receive returns. Any thread.
  void stopMonitoring();

  // Called on the worker with false when monitoring ends and with true when
  // it resumes (never twice with the same value in a row); set before the
  // worker starts.
  // Called on the monitoring thread with every question and question-end
  // record (Ask), instead of a notification. Set before monitoring starts.
  void setQuestionObserver(std::function<void(const kestrune_info& record)> observer) {
    question_observer_ = std::move(observer);
  }
  // The answers to questions, on the main thread (see QuestionAsker).
  KestruneClient* client();
  void setMonitoringObserver(std::function<void(bool monitoring)> observer) {
    observer_ = std::move(observer);
  }
  // Called on the worker after a blocked connection's notification was
  // delivered; set before the worker starts.
  void setBlockedObserver(std::function<void()> observer) { blocked_observer_ = std::move(observer); }
  // The first wait and the longest one between attempts (1 s and 30 s).
  void setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    first_retry_ = first;
    longest_retry_ = longest;
  }

  // Turns one event into a notification, or into nothing: an unknown kind or
  // a switched-off verdict ends it before any look-up. Null is ignored. With
  // host names on, it waits at most 250 ms for a name it has not kept, and
  // not at all while every lookup thread is busy; then the message shows the
  // address.
  void TLENotify(const kestrune_info* info);

  // What a connection's notification carries beyond the Part's four keys.
  struct ConnectionFacts {
    bool blocked = false;
    std::string_view hostName;  // the name the message shows, or empty
    int32_t pid = 0;            // 0: not named
    uint16_t localPort = 0;     // 0: no local endpoint
    std::string_view protocol;  // "TCP", "UDP", or empty
    bool incoming = false;
    int32_t rule = -1;  // the filter's matched entry (records.h), -1 none
  };

  // Applies the ignore list to the (trimmed) app name and delivers the
  // notification with the title, message, default sound and the user info
  // "app", "remoteAddr", "remotePort", "appPath", and from `facts`
  // "blocked" ("1" or "0"), "hostName" (the name the message shows in place
  // of the address, or empty), "direction" ("in" or "out") and "rule" (the
  // place as text, or empty); with a pid > 0 also "pid", with a local port
  // > 0 also "localPort", with a protocol also "protocol". A blocked
  // connection's notification is of critical urgency with the image
  // kBlockedImageName.
  void userNotification(std::string_view title, std::string_view message, std::string_view app,
                        std::string_view remoteAddr, std::string_view remotePort,
                        std::string_view path, const ConnectionFacts& facts);
  void userNotification(std::string_view title, std::string_view message, std::string_view app,
                        std::string_view remoteAddr, std::string_view remotePort,
                        std::string_view path) {
    userNotification(title, message, app, remoteAddr, remotePort, path, ConnectionFacts());
  }

  // isAppInList: whether the filter's application list holds `rule` as a
  // plain substring; false when the list cannot be read. Main thread.
  bool isAppInList(std::string_view rule);
  // The filter's application list, one rule text per entry in its order;
  // nothing when it cannot be read. Main thread.
  std::optional<std::vector<std::string>> appList();
  // The filter's status record; nothing when it cannot be read (then
  // `no_filter`, when given, tells whether no filter was there at all).
  // Main thread.
  std::optional<kestrune_stats> readStats(bool* no_filter = nullptr);
  // Turns filtering on or off (the filter asks the authority about this
  // process); whether the filter took it. Main thread.
  bool setFilteringOn(bool on);
  // addApp / removeApp: the kernel client's result. Main thread.
  bool addApp(std::string_view rule);
  bool removeApp(std::string_view rule);
  // isCheckHash: whether the filter's digest check is on (read value > 0).
  bool isCheckHash();

  // The process-wide switches (all on at start); any thread.
  static void notifyAllowedConns(bool on);
  static void notifyBlockedConns(bool on);
  static void resolveHostname(bool on);
  static bool notifyingAllowedConns();
  static bool notifyingBlockedConns();
  static bool resolvingHostnames();

  // gKSSoket: the monitoring descriptor or -1. Atomic, so the signal handler
  // may read it.
  int64_t gKSSoket() const { return ks_socket_.load(); }
  void setGKSSoket(int64_t fd) { ks_socket_.store(fd); }

  // ksNotifyIgnoreList: the list to consult (borrowed); null ignores nothing.
  KestruneNotifyIgnoreList* ksNotifyIgnoreList() const { return ignore_list_.load(); }
  void setKsNotifyIgnoreList(KestruneNotifyIgnoreList* list) { ignore_list_.store(list); }

  UserNotificationCenter* notifCenter() const { return center_; }

  // The host-name lookups and their cache, which the question window shares
  // (any thread; the pool lives as long as its last holder).
  std::shared_ptr<HostNameLookups> hostNameLookups() const { return host_names_; }

 private:
  UserNotificationCenter* center_;
  KernelControl* control_;
  EventLookups* lookups_;
  // Host names: the lookups run on a pool of their own, and the worker waits
  // for them a short while at most.
  std::shared_ptr<HostNameLookups> host_names_;
  std::atomic<int64_t> ks_socket_{-1};
  std::atomic<KestruneNotifyIgnoreList*> ignore_list_{nullptr};
  // Reopening the monitoring channel (worker).
  std::function<void(bool)> observer_;
  std::function<void()> blocked_observer_;
  std::function<void(const kestrune_info&)> question_observer_;
  std::chrono::milliseconds first_retry_{1000};
  std::chrono::milliseconds longest_retry_{30000};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

static_assert(std::atomic<int64_t>::is_always_lock_free);

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFIER_KESTRUNE_NOTIFIER_H_
