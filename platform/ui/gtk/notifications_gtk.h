// The user-notification center of the desktop back-end: freedesktop desktop
// notifications (libnotify), paced by the notifier's BannerQueue (grouped, at
// most three at once, summed up past twenty waiting, none over an open
// dialog or focused window of ours) and kept in its NotificationHistory,
// which the Recent Connections window shows. A click on a banner (its
// "default" action) or the activation of a history row reaches the
// delegate with the notification's user info, through the host's main-thread
// queue.
//
// Threading: deliverNotification from any thread (it queues, and never waits
// for the main thread; blocked connections' notifications reach the banner
// queue first, and the history in their order; past 20,000 waiting, the
// oldest are dropped from the history's line and counted in the log); everything else on the main thread.
#ifndef KESTRUNE_PLATFORM_UI_GTK_NOTIFICATIONS_GTK_H_
#define KESTRUNE_PLATFORM_UI_GTK_NOTIFICATIONS_GTK_H_

#include <libnotify/notify.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "notification_center/banner_queue.h"
#include "notification_center/notification_history.h"
#include "platform/ui/gtk/gtk_support.h"
#include "platform/ui/gtk/history_window_gtk.h"
#include "platform/ui/ui.h"

namespace kestrune {
namespace gtk_ui {

class GtkNotificationCenter : public UserNotificationCenter {
 public:
  // `host` is borrowed and must outlive the center. After notify_init.
  explicit GtkNotificationCenter(Host* host);
  ~GtkNotificationCenter() override;

  // UserNotificationCenter.
  void setDelegate(UserNotificationCenterDelegate* delegate) override {
    delegate_.store(delegate);
  }
  void deliverNotification(const UserNotification& n) override;
  void showDeliveredNotifications() override;

  // A modal dialog or a focused window of ours is in front (true) or none
  // is: banners wait meanwhile.
  void SetCovered(bool covered);
  // Whether the Recent Connections window has the focus.
  bool HistoryWindowActive() const;

  // The history's entries, and the notifications it has taken since made.
  long history_size() const { return static_cast<long>(history_.size()); }
  long history_taken() const { return static_cast<long>(history_.generation()); }

 private:
  static gboolean DrainNotifications(gpointer data);
  bool ServerHasMarkup();
  void AddToHistory(const UserNotification& n);
  void ShowBannerOf(const UserNotification& n);
  void Execute(const std::vector<BannerQueue::Show>& shows);
  const IconLookup& IconFor(const std::string& image_name);
  void SetHints(NotifyNotification* nn, const BannerQueue::Show& s);
  void ShowBanner(const BannerQueue::Show& s);
  void BannerClosed(NotifyNotification* nn);
  void StartTicking();
  static gboolean OnTick(gpointer data);
  static void OnNotificationAction(NotifyNotification* nn, char* action, gpointer data);
  static void OnNotificationClosed(NotifyNotification* nn, gpointer data);
  // The delegate hears of a click outside any signal handler, and after a
  // dialog that is open (it may open one itself).
  void Activate(const UserNotification& n);

  Host* host_;
  std::atomic<UserNotificationCenterDelegate*> delegate_{nullptr};
  std::mutex notes_mu_;
  // A delivered notification waiting for the main loop; `bannered` once a
  // blocked one's banner went ahead of its turn in the history.
  struct Pending {
    UserNotification n;
    bool bannered = false;
  };
  std::deque<std::shared_ptr<Pending>> pending_notes_;    // all, in their order
  std::deque<std::shared_ptr<Pending>> pending_blocked_;  // blocked ones again, taken first
  bool notes_scheduled_ = false;
  long dropped_notes_ = 0;
  // Main thread only: the history, the banners' pacing, the banners on
  // the server by the queue's id and back, and the icons found.
  NotificationHistory history_;
  BannerQueue banners_;
  std::map<uint64_t, NotifyNotification*> banner_notes_;
  std::map<NotifyNotification*, uint64_t> banner_of_;
  guint tick_source_ = 0;
  std::unique_ptr<GtkHistoryWindow> history_window_;
  bool caps_known_ = false;
  bool markup_ = false;
  bool show_ok_ = true;
  std::map<std::string, IconLookup> icons_;
};

}  // namespace gtk_ui
}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UI_GTK_NOTIFICATIONS_GTK_H_
