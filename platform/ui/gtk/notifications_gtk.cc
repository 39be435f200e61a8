#include "platform/ui/gtk/notifications_gtk.h"

#include "notification_center/user_info.h"
#include "platform/base/log.h"
#include "platform/ui/gtk/ui_gtk.h"

namespace kestrune {

std::string NotificationBodyText(const std::string& text, bool server_has_markup) {
  std::string valid = gtk_ui::ValidUtf8(text);
  if (!server_has_markup) return valid;
  gchar* escaped = g_markup_escape_text(valid.data(), static_cast<gssize>(valid.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

std::string NotificationSoundName(const std::string& sound_name) {
  if (sound_name == NSUserNotificationDefaultSoundName) return "message-new-instant";
  return sound_name;
}

namespace gtk_ui {
namespace {

// How often the banner queue's clock runs (counts that waited for their
// update, banners past their lifetime, the history window's refresh).
constexpr guint kTickMs = 250;
// How many notifications may wait for the main loop. Past that the oldest
// waiting ones are dropped, and the count is logged: a desktop shows a few
// a second at most, and the worker must never wait.
constexpr size_t kMaxPendingNotifications = 20000;

}  // namespace

GtkNotificationCenter::GtkNotificationCenter(Host* host) : host_(host) {}

GtkNotificationCenter::~GtkNotificationCenter() {
  if (tick_source_ != 0) g_source_remove(tick_source_);
}

void GtkNotificationCenter::deliverNotification(const UserNotification& n) {
  UserNotificationCenterDelegate* d = delegate_.load();
  if (d != nullptr && !d->userNotificationCenterShouldPresentNotification(this, n)) return;
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(notes_mu_);
    auto pending = std::make_shared<Pending>();
    pending->n = n;
    pending_notes_.push_back(pending);
    // A blocked connection's also waits in a line of its own, which the
    // main loop takes first for its banner: a flood of allowed ones never
    // holds one up. The history still takes them all in their order.
    auto blocked = n.userInfo.find(kUserInfoBlocked);
    if (blocked != n.userInfo.end() && blocked->second == "1") pending_blocked_.push_back(pending);
    while (pending_notes_.size() > kMaxPendingNotifications) {
      pending_notes_.pop_front();
      ++dropped_notes_;
    }
    while (pending_blocked_.size() > kMaxPendingNotifications) pending_blocked_.pop_front();
    if (!notes_scheduled_) notes_scheduled_ = schedule = true;
  }
  if (schedule) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &GtkNotificationCenter::DrainNotifications, this, nullptr);
  }
}

gboolean GtkNotificationCenter::DrainNotifications(gpointer data) {
  auto* self = static_cast<GtkNotificationCenter*>(data);
  auto until = SystemClock()->Now() + kSlice;
  for (;;) {
    std::shared_ptr<Pending> p;
    bool banner_only = false;
    long dropped = 0;
    {
      std::lock_guard<std::mutex> lock(self->notes_mu_);
      dropped = self->dropped_notes_;
      self->dropped_notes_ = 0;
      if (!self->pending_blocked_.empty()) {
        p = std::move(self->pending_blocked_.front());
        self->pending_blocked_.pop_front();
        banner_only = true;
      } else if (!self->pending_notes_.empty()) {
        p = std::move(self->pending_notes_.front());
        self->pending_notes_.pop_front();
      } else {
        self->notes_scheduled_ = false;
        if (dropped > 0) NSLog("%ld notifications dropped: the desktop fell behind", dropped);
        return G_SOURCE_REMOVE;
      }
    }
    if (dropped > 0) NSLog("%ld notifications dropped: the desktop fell behind", dropped);
    // Only the main loop reads and sets `bannered` (the worker is done
    // with the object once it is queued).
    if (banner_only) {
      p->bannered = true;
      self->ShowBannerOf(p->n);
    } else {
      self->AddToHistory(p->n);
      if (!p->bannered) self->ShowBannerOf(p->n);
    }
    if (SystemClock()->Now() >= until) return G_SOURCE_CONTINUE;
  }
}

bool GtkNotificationCenter::ServerHasMarkup() {
  if (!caps_known_) {
    GList* caps = notify_get_server_caps();
    if (caps != nullptr) {
      caps_known_ = true;
      for (GList* c = caps; c != nullptr; c = c->next) {
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup_ = true;
      }
      g_list_free_full(caps, g_free);
    }
  }
  return markup_;
}

// One delivered notification, on the main loop: into the history, and to
// the banner queue, which says what the server is to show.
void GtkNotificationCenter::AddToHistory(const UserNotification& n) {
  history_.Add(n, SystemClock()->WallNow(), SystemClock()->Now());
  if (history_window_ != nullptr) history_window_->MarkChanged();
}

void GtkNotificationCenter::ShowBannerOf(const UserNotification& n) {
  Execute(banners_.Deliver(n, SystemClock()->Now()));
  StartTicking();
}

void GtkNotificationCenter::Execute(const std::vector<BannerQueue::Show>& shows) {
  for (const BannerQueue::Show& s : shows) {
    if (s.close) {
      // It gave its place to a blocked banner; the queue already counts it
      // closed, so its "closed" signal only lets the object go.
      auto it = banner_notes_.find(s.banner);
      if (it == banner_notes_.end()) continue;
      NotifyNotification* nn = it->second;
      notify_notification_close(nn, nullptr);
      BannerClosed(nn);
      continue;
    }
    ShowBanner(s);
  }
}

// The icon of a notification: its own image when it names one that is
// found, else the application's. Looked up once per name.
const IconLookup& GtkNotificationCenter::IconFor(const std::string& image_name) {
  std::string name = image_name.empty() ? "kestrune_tiny" : image_name;
  auto it = icons_.find(name);
  if (it == icons_.end()) {
    IconLookup found = FindIcon(name);
    if (found.name.empty() && name != "kestrune_tiny") return IconFor("");
    it = icons_.emplace(name, found).first;
  }
  return it->second;
}

void GtkNotificationCenter::SetHints(NotifyNotification* nn, const BannerQueue::Show& s) {
  notify_notification_clear_hints(nn);
  std::string sound = NotificationSoundName(s.newest.soundName);
  if (s.sound && !sound.empty()) {
    notify_notification_set_hint_string(nn, "sound-name", ValidUtf8(sound).c_str());
  } else {
    // A grouped banner's update, or the summary: no second sound.
    notify_notification_set_hint(nn, "suppress-sound", g_variant_new_boolean(TRUE));
  }
  notify_notification_set_hint_string(nn, "desktop-entry", kAppName);
  notify_notification_set_category(nn, "network");
  bool critical = s.newest.interruptionLevel == NSUserNotificationInterruptionLevelCritical;
  notify_notification_set_urgency(nn, critical ? NOTIFY_URGENCY_CRITICAL : NOTIFY_URGENCY_NORMAL);
}

void GtkNotificationCenter::ShowBanner(const BannerQueue::Show& s) {
  std::string body = s.text;
  if (!s.newest.subtitle.empty()) body = s.newest.subtitle + "\n" + body;
  body = NotificationBodyText(body, ServerHasMarkup());
  std::string title = ValidUtf8(s.title);
  const IconLookup& found = IconFor(s.newest.contentImageName);
  const std::string& icon = !found.file.empty() ? found.file : found.name;
  NotifyNotification* nn = nullptr;
  if (s.replace) {
    auto it = banner_notes_.find(s.banner);
    if (it == banner_notes_.end()) return;  // closed meanwhile
    nn = it->second;
    // The same object keeps the server's id: the update replaces it.
    notify_notification_update(nn, title.c_str(), body.c_str(),
                               icon.empty() ? nullptr : icon.c_str());
  } else {
    nn = notify_notification_new(title.c_str(), body.c_str(), icon.empty() ? nullptr : icon.c_str());
    notify_notification_add_action(nn, "default",
                                   s.summary ? "Open Recent Connections" : "Add or Remove Rule",
                                   &GtkNotificationCenter::OnNotificationAction, this, nullptr);
    g_signal_connect(nn, "closed", G_CALLBACK(&GtkNotificationCenter::OnNotificationClosed), this);
    banner_notes_[s.banner] = nn;
    banner_of_[nn] = s.banner;
  }
  SetHints(nn, s);
  GError* error = nullptr;
  if (!notify_notification_show(nn, &error)) {
    // One line when showing starts to fail, not one per event.
    if (show_ok_) {
      NSLog("could not show a notification: %s",
            error != nullptr ? error->message : "unknown error");
    }
    show_ok_ = false;
    caps_known_ = false;
    g_clear_error(&error);
    // Its place is free again; the queue goes on with the next.
    BannerClosed(nn);
    return;
  }
  show_ok_ = true;
}

// A banner is gone (the server closed it, or it could not be shown): the
// object is let go and the queue gives its place to the next one.
void GtkNotificationCenter::BannerClosed(NotifyNotification* nn) {
  auto it = banner_of_.find(nn);
  if (it == banner_of_.end()) return;
  uint64_t banner = it->second;
  banner_of_.erase(it);
  banner_notes_.erase(banner);
  g_signal_handlers_disconnect_by_data(nn, this);
  // Not while libnotify may still be emitting on it.
  RunIdle(G_PRIORITY_DEFAULT, [nn] { g_object_unref(nn); });
  Execute(banners_.Closed(banner, SystemClock()->Now()));
}

// The queue's clock: counts that waited, banners past their lifetime, and
// the history window's refresh.
void GtkNotificationCenter::StartTicking() {
  if (tick_source_ != 0) return;
  tick_source_ = g_timeout_add(kTickMs, &GtkNotificationCenter::OnTick, this);
}

gboolean GtkNotificationCenter::OnTick(gpointer data) {
  auto* self = static_cast<GtkNotificationCenter*>(data);
  BannerQueue::TickResult r = self->banners_.Tick(SystemClock()->Now());
  self->Execute(r.shows);
  for (uint64_t banner : r.close) {
    auto it = self->banner_notes_.find(banner);
    if (it == self->banner_notes_.end()) continue;
    NotifyNotification* nn = it->second;
    notify_notification_close(nn, nullptr);
    self->BannerClosed(nn);
  }
  if (self->history_window_ != nullptr) self->history_window_->RefreshIfChanged();
  return G_SOURCE_CONTINUE;
}

void GtkNotificationCenter::OnNotificationAction(NotifyNotification* nn, char* action, gpointer data) {
  auto* self = static_cast<GtkNotificationCenter*>(data);
  if (g_strcmp0(action, "default") != 0) return;
  auto it = self->banner_of_.find(nn);
  if (it == self->banner_of_.end()) return;
  if (self->banners_.IsSummary(it->second)) {
    RunIdle(G_PRIORITY_DEFAULT, [self] { self->showDeliveredNotifications(); });
    return;
  }
  const UserNotification* newest = self->banners_.Newest(it->second);
  if (newest == nullptr) return;
  self->Activate(*newest);
}

void GtkNotificationCenter::OnNotificationClosed(NotifyNotification* nn, gpointer data) {
  static_cast<GtkNotificationCenter*>(data)->BannerClosed(nn);
}

void GtkNotificationCenter::showDeliveredNotifications() {
  if (history_window_ == nullptr) {
    history_window_ = std::make_unique<GtkHistoryWindow>(
        host_, &history_, [this](const UserNotification& n) { Activate(n); },
        [this](const UserNotification& n) {
          host_->Enqueue([this, n] {
            UserNotificationCenterDelegate* d = delegate_.load();
            if (d != nullptr) d->userNotificationCenterDidAskToIgnoreNotification(this, n);
          });
        });
    host_->WatchActive(history_window_->window());
  }
  history_window_->Show();
}

void GtkNotificationCenter::SetCovered(bool covered) {
  if (covered != banners_.covered()) Execute(banners_.SetCovered(covered, SystemClock()->Now()));
}

bool GtkNotificationCenter::HistoryWindowActive() const {
  return history_window_ != nullptr &&
         gtk_window_is_active(GTK_WINDOW(history_window_->window()));
}

void GtkNotificationCenter::Activate(const UserNotification& n) {
  host_->Enqueue([this, n] {
    UserNotificationCenterDelegate* d = delegate_.load();
    if (d != nullptr) d->userNotificationCenterDidActivateNotification(this, n);
  });
}

}  // namespace gtk_ui
}  // namespace kestrune
