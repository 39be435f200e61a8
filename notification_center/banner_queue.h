// BannerQueue: how a notification center paces its banners so that a flood
// of notifications does not bury the desktop. It decides; the back-end
// shows, replaces and closes banners on the notification server as told.
//
//   grouping   a notification whose title and text equal those of a banner
//              on screen, or of one shown within the group window (60 s),
//              joins it: the banner is replaced in place with the count
//              ("curl -> 192.0.2.7:443 (×12)"), without a second sound, and
//              its click carries the newest notification's user info
//   pacing     at most max_on_screen (3) banners at once; the rest wait, in
//              order, and are shown as earlier ones close
//   summary    while more than max_waiting (20) wait, they are summed up in
//              one banner, "N more connections — open Recent Connections"
//              (N counts notifications), instead of being shown one by one
//   blocked    blocked connections come first: they wait in a line of their
//              own, shown before any allowed one, and are never summed up
//              (past max_waiting_blocked waiting groups the oldest of them
//              are); when the screen is full a blocked banner takes the
//              place of the oldest allowed banner (or summary) on screen,
//              else of the oldest blocked one shown at least
//              min_blocked_time ago, so a burst of allowed ones never keeps
//              a blocked one from the screen
//   covered    while one of the application's modal alerts or windows is in
//              front, or its menu is open, nothing new is shown and nothing
//              is replaced; what came meanwhile waits as above
//   words      a connection's banner (its user info carries "app" and
//              "blocked") says what happened in words, "Blocked: pip3 →
//              127.0.0.19:8080", "Allowed incoming: httpd ← 127.0.0.1, port
//              8080" (an incoming one names the local port), and what its
//              click does; the notification itself is not changed
//   lifetime   a banner the server has not closed after `lifetime` is due
//              for closing by the back-end (a server that keeps banners
//              forever must not stop the queue)
//   updates    a banner is replaced at most once per `min_update_interval`;
//              later counts are shown by Tick
//   display    an IPv6 address before the port is shown in brackets
//              (DisplayConnectionText)
//
// Everything is bounded: waiting groups by the summary, groups on screen by
// the cap, closed groups kept for the group window by max_groups.
//
// Threading: not thread-safe; the back-end uses it on its main thread.
#ifndef KESTRUNE_NOTIFICATION_CENTER_BANNER_QUEUE_H_
#define KESTRUNE_NOTIFICATION_CENTER_BANNER_QUEUE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/clock.h"
#include "platform/ui/ui.h"

namespace kestrune {

// The informative text of a grouped banner: `text`, and " (×N)" when the
// group holds more than one notification.
std::string GroupedBannerText(const std::string& text, long count);
// The summary banner's text: "N more connections — open Recent Connections".
std::string SummaryBannerText(long count);
// The summary banner's title.
inline constexpr char kSummaryBannerTitle[] = "KestruneNotify";

// What the banner of a connection's notification says, from its user info
// (notification_center/user_info.h): `title`, the verdict and direction in
// words with the application and where it went ("Blocked: pip3 →
// 127.0.0.19:8080", "Allowed incoming: httpd ← 127.0.0.1, port 8080": an
// incoming connection names its local port, the one a rule for it
// matches), and `text`, what a click does ("Click to unblock pip3").
// False, with *out untouched, when the user info has no "app" or no
// "blocked": the banner shows the notification's title and text. Pure.
struct BannerWordsText {
  std::string title, text;
};
bool BannerWords(const UserNotification& n, BannerWordsText* out);

class BannerQueue {
 public:
  struct Options {
    size_t max_on_screen = 3;
    size_t max_waiting = 20;
    Clock::duration group_window = std::chrono::seconds(60);
    Clock::duration lifetime = std::chrono::seconds(12);
    Clock::duration min_update_interval = std::chrono::milliseconds(500);
    size_t max_groups = 1000;
    // Blocked groups waiting beyond this many are summed up after all.
    size_t max_waiting_blocked = 200;
    // A blocked banner on screen gives its place to a newer blocked one
    // only after this long.
    Clock::duration min_blocked_time = std::chrono::milliseconds(800);
  };

  // What the back-end is to show.
  struct Show {
    uint64_t banner = 0;  // the banner's id, the same across its replacements
    bool replace = false;  // in place of the banner on screen, else a new one
    bool sound = false;    // play the notification's sound (a group's first show only)
    bool summary = false;  // the summary banner: its click opens the history
    // Close banner `banner` now (it gives its place to a blocked one); the
    // queue counts it closed already, so the server's word of its closing
    // changes nothing. Nothing else of this Show is set.
    bool close = false;
    std::string title, text;
    UserNotification newest;  // the group's newest notification (empty for the summary)
  };

  struct TickResult {
    std::vector<Show> shows;
    std::vector<uint64_t> close;  // overdue banners: close them, then call Closed
  };

  BannerQueue();
  explicit BannerQueue(Options options);

  // A notification was delivered at `now`: what to show for it (often
  // nothing: it waits, or its banner's update waits).
  std::vector<Show> Deliver(const UserNotification& n, Clock::time_point now);
  // The server closed banner `banner` (expired, dismissed, clicked, or
  // closed by the back-end): its place goes to the next waiting one.
  std::vector<Show> Closed(uint64_t banner, Clock::time_point now);
  // A modal alert or window of the application came to the front (true)
  // or went (false).
  std::vector<Show> SetCovered(bool covered, Clock::time_point now);
  // Called every few hundred milliseconds: replacements that waited for
  // the update interval, and banners past their lifetime.
  TickResult Tick(Clock::time_point now);

  // The newest notification of banner `banner`, for its click; null for
  // the summary or a banner that is no longer known.
  const UserNotification* Newest(uint64_t banner) const;
  bool IsSummary(uint64_t banner) const { return banner == kSummaryId; }

  size_t on_screen() const { return on_screen_; }
  // Groups waiting to be shown (the summary counts as one), blocked ones
  // among them.
  size_t waiting() const { return waiting_.size() + waiting_blocked_.size(); }
  size_t waiting_blocked() const { return waiting_blocked_.size(); }
  bool covered() const { return covered_; }

 private:
  enum class State { kWaiting, kOnScreen, kGone };
  struct Group {
    std::string key;
    std::string title, text;
    long count = 0;  // notifications in the group
    long since_shown = 0;  // of them, those no banner has shown yet
    UserNotification newest;
    State state = State::kWaiting;
    bool sounded = false;
    bool blocked = false;  // a blocked connection's group
    bool dirty = false;  // on screen, but showing an older count
    Clock::time_point shown_at{}, updated_at{}, gone_at{};
  };
  static constexpr uint64_t kSummaryId = 1;

  void Pump(Clock::time_point now, std::vector<Show>* out);
  void Collapse(Clock::time_point now, std::vector<Show>* out);
  // Shows waiting group `id` (its state kWaiting).
  void ShowNow(uint64_t id, Group& g, Clock::time_point now, std::vector<Show>* out);
  // Frees a place on screen for a blocked banner: closes the oldest
  // allowed banner (or the summary), else the oldest blocked one shown
  // min_blocked_time ago. False when none may go.
  bool Preempt(Clock::time_point now, std::vector<Show>* out);
  // Takes group `id` off the screen (closed by the server or preempted).
  void TakeOff(uint64_t id, Clock::time_point now);
  void Prune(Clock::time_point now);
  void Erase(uint64_t id);
  Show ShowOf(uint64_t id, const Group& g, bool replace) const;
  void Update(uint64_t id, Group& g, Clock::time_point now, std::vector<Show>* out);

  Options options_;
  uint64_t next_id_ = kSummaryId + 1;
  std::map<uint64_t, Group> groups_;  // the summary, when there is one, under kSummaryId
  std::unordered_map<std::string, uint64_t> by_key_;
  std::deque<uint64_t> waiting_;          // allowed groups and the summary
  std::deque<uint64_t> waiting_blocked_;  // blocked groups, shown first
  std::deque<uint64_t> gone_;  // closed groups, in closing order
  size_t on_screen_ = 0;
  bool covered_ = false;
};

}  // namespace kestrune

#endif  // KESTRUNE_NOTIFICATION_CENTER_BANNER_QUEUE_H_
