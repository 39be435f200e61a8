/*
 * Turns a stream of notifications into a list of banner orders (show, replace, close), keeping one
 * Group per distinct wording in groups_. A group goes from kWaiting to kOnScreen to kGone, and
 * from there back to kWaiting when the same wording returns, or it is erased. Deliver finds or
 * makes the group, Collapse folds an overlong line into the summary, and Pump fills the screen.
 * The deques hold bare ids that may outlive their group or its state, so their readers look the id
 * up again and check its state. Times come from the caller and must not run backwards, since gone_
 * is read as ordered by closing time.
 */
#include "notification_center/banner_queue.h"

#include <utility>

#include "notification_center/notification_history.h"
#include "notification_center/user_info.h"

namespace kestrune {

std::string GroupedBannerText(const std::string& text, long count) {
  if (count <= 1) return text;
  return text + " (\u00d7" + std::to_string(count) + ")";
}

std::string SummaryBannerText(long count) {
  return std::to_string(count) + " more connections \u2014 open Recent Connections";
}

namespace {

// Returns a pointer into n.userInfo, so a missing key (null) can be told from an empty value;
// InfoText folds the two together.
const std::string* Info(const UserNotification& n, const char* key) {
  auto it = n.userInfo.find(key);
  return it == n.userInfo.end() ? nullptr : &it->second;
}

std::string InfoText(const UserNotification& n, const char* key) {
  const std::string* v = Info(n, key);
  return v == nullptr ? std::string() : *v;
}

}  // namespace

bool BannerWords(const UserNotification& n, BannerWordsText* out) {
  const std::string* app = Info(n, kUserInfoApp);
  const std::string* blocked_text = Info(n, kUserInfoBlocked);
  // Both keys are checked before anything is written, which is what leaves *out untouched on
  // false.
  if (app == nullptr || blocked_text == nullptr) return false;
  bool blocked = *blocked_text == "1";
  bool incoming = InfoText(n, kUserInfoDirection) == "in";
  std::string host = InfoText(n, kUserInfoHostName);
  std::string addr = InfoText(n, kUserInfoRemoteAddr);
  std::string port = InfoText(n, kUserInfoRemotePort);
  std::string local_port = InfoText(n, kUserInfoLocalPort);
  std::string title = blocked ? "Blocked" : "Allowed";
  if (incoming) {
    // The client's port is a passing one; the port it came to is the one
    // that means something (and that a rule names).
    title += " incoming: " + *app + " \u2190 " + (host.empty() ? addr : host);
    if (!local_port.empty() && local_port != "0") title += ", port " + local_port;
  } else {
    // The address goes through DisplayAddress, so "::1" with port "22" gives "[::1]:22". A host
    // name is joined by hand: "example.org" with "443" gives "example.org:443", and no colon is
    // left dangling when the port is empty.
    title += ": " + *app + " \u2192 " +
             (host.empty() ? DisplayAddress(addr, port) : host + (port.empty() ? "" : ":" + port));
  }
  out->title = std::move(title);
  // Any non-empty rule text counts as a match, "0" included.
  bool matched = !InfoText(n, kUserInfoRule).empty();
  if (blocked && matched) {
    out->text = "Click to unblock " + *app;
  } else if (matched) {
    out->text = "Click to review the rule for " + *app;
  } else {
    out->text = "Click to add a rule for " + *app;
  }
  return true;
}

BannerQueue::BannerQueue() : BannerQueue(Options()) {}

BannerQueue::BannerQueue(Options options) : options_(options) {
  // With a cap of zero Pump would find the screen full and Preempt would find nothing to close, so
  // no banner would ever be shown.
  if (options_.max_on_screen == 0) options_.max_on_screen = 1;
}

std::vector<BannerQueue::Show> BannerQueue::Deliver(const UserNotification& n,
                                                    Clock::time_point now) {
  std::vector<Show> out;
  // Must come before the lookup by key: a group past its window has to be gone by then, or this
  // notification would join it and stay silent.
  Prune(now);
  // What the banner shows side by side, split by a byte neither holds:
  // an incoming connection's banner names the local port, so a client's
  // passing ports do not make a group each.
  BannerWordsText words;
  bool has_words = BannerWords(n, &words);
  if (!has_words) words = {n.title, n.informativeText};
  std::string key = words.title + '\0' + words.text;
  // Blocked connections come first, and so does any other critical word
  // (the filter has stopped).
  bool blocked = has_words ? InfoText(n, kUserInfoBlocked) == "1"
                           : n.interruptionLevel == NSUserNotificationInterruptionLevelCritical;
  auto found = by_key_.find(key);
  if (found != by_key_.end()) {
    uint64_t id = found->second;
    Group& g = groups_.at(id);
    ++g.count;
    ++g.since_shown;
    g.newest = n;
    switch (g.state) {
      case State::kOnScreen:
        Update(id, g, now, &out);
        return out;
      case State::kWaiting:
        return out;  // shown with its count when its turn comes
      case State::kGone:
        // The count and the sounded flag survive, so a group closed at 12 comes back as a new
        // banner reading 13, without a sound.
        g.state = State::kWaiting;
        (g.blocked ? waiting_blocked_ : waiting_).push_back(id);
        break;
    }
  } else {
    uint64_t id = next_id_++;
    Group g;
    g.key = key;
    g.title = words.title;
    // Left empty for a banner without words, which tells ShowOf to take the text from the newest
    // notification.
    g.text = has_words ? words.text : std::string();
    g.blocked = blocked;
    g.count = 1;
    g.since_shown = 1;
    g.newest = n;
    groups_.emplace(id, std::move(g));
    by_key_.emplace(std::move(key), id);
    (blocked ? waiting_blocked_ : waiting_).push_back(id);
  }
  Collapse(now, &out);
  Pump(now, &out);
  return out;
}

std::vector<BannerQueue::Show> BannerQueue::Closed(uint64_t banner, Clock::time_point now) {
  std::vector<Show> out;
  auto it = groups_.find(banner);
  if (it == groups_.end() || it->second.state != State::kOnScreen) return out;
  // Lowers on_screen_ first, so that Pump below sees the free place.
  TakeOff(banner, now);
  Prune(now);
  Pump(now, &out);
  return out;
}

std::vector<BannerQueue::Show> BannerQueue::SetCovered(bool covered, Clock::time_point now) {
  std::vector<Show> out;
  covered_ = covered;
  if (covered) return out;
  for (auto& [id, g] : groups_) {
    // Runs after covered_ is cleared, as Update would otherwise just mark the group dirty again.
    // One replaced too recently stays dirty until a later Tick.
    if (g.state == State::kOnScreen && g.dirty) Update(id, g, now, &out);
  }
  Pump(now, &out);
  return out;
}

BannerQueue::TickResult BannerQueue::Tick(Clock::time_point now) {
  TickResult result;
  Prune(now);
  for (auto& [id, g] : groups_) {
    if (g.state != State::kOnScreen) continue;
    if (g.dirty) Update(id, g, now, &result.shows);
    // Measured from the last replacement, not the first show: with a 12 s lifetime, a banner shown
    // at 0 s and replaced at 11 s is due at 23 s. It keeps its place, and is reported at each
    // Tick, until it is taken off the screen.
    if (now - g.updated_at >= options_.lifetime) result.close.push_back(id);
  }
  Pump(now, &result.shows);
  return result;
}

const UserNotification* BannerQueue::Newest(uint64_t banner) const {
  if (banner == kSummaryId) return nullptr;
  auto it = groups_.find(banner);
  // The pointer leads into groups_ and dangles once the group is erased, so use it before the next
  // call that changes the queue.
  return it == groups_.end() ? nullptr : &it->second.newest;
}

void BannerQueue::TakeOff(uint64_t id, Clock::time_point now) {
  auto it = groups_.find(id);
  // The state check keeps a second closing from lowering on_screen_ twice; it is unsigned and
  // would wrap below zero.
  if (it == groups_.end() || it->second.state != State::kOnScreen) return;
  --on_screen_;
  if (id == kSummaryId) {
    // Its count starts again from nothing: what it summed up is in the history.
    Erase(id);
    return;
  }
  it->second.state = State::kGone;
  it->second.gone_at = now;
  // since_shown is kept: notifications no banner has shown still count if the group waits again
  // and is summed up.
  it->second.dirty = false;
  gone_.push_back(id);
}

void BannerQueue::ShowNow(uint64_t id, Group& g, Clock::time_point now, std::vector<Show>* out) {
  // Built before sounded is set, or a group's first banner would be silent.
  out->push_back(ShowOf(id, g, /*replace=*/false));
  if (id != kSummaryId) g.sounded = true;
  g.state = State::kOnScreen;
  g.shown_at = g.updated_at = now;
  g.since_shown = 0;
  g.dirty = false;
  ++on_screen_;
}

bool BannerQueue::Preempt(Clock::time_point now, std::vector<Show>* out) {
  // Zero can mean "none" because the summary is 1 and other ids start at 2.
  uint64_t oldest_allowed = 0, oldest_blocked = 0;
  Clock::time_point allowed_at = Clock::time_point::max(), blocked_at = Clock::time_point::max();
  for (const auto& [id, g] : groups_) {
    if (g.state != State::kOnScreen) continue;
    // The summary's blocked flag stays false, so it competes here as an allowed banner.
    if (!g.blocked && g.shown_at < allowed_at) {
      oldest_allowed = id;
      allowed_at = g.shown_at;
    } else if (g.blocked && g.shown_at < blocked_at) {
      oldest_blocked = id;
      blocked_at = g.shown_at;
    }
  }
  uint64_t victim = oldest_allowed;
  if (victim == 0 && oldest_blocked != 0 && now - blocked_at >= options_.min_blocked_time) {
    victim = oldest_blocked;
  }
  if (victim == 0) return false;
  Show close;
  close.banner = victim;
  close.close = true;
  out->push_back(std::move(close));
  TakeOff(victim, now);
  return true;
}

void BannerQueue::Pump(Clock::time_point now, std::vector<Show>* out) {
  if (covered_) return;
  // Blocked ones first, taking the place of others when the screen is full.
  while (!waiting_blocked_.empty()) {
    uint64_t id = waiting_blocked_.front();
    auto it = groups_.find(id);
    if (it == groups_.end() || it->second.state != State::kWaiting) {
      waiting_blocked_.pop_front();
      continue;
    }
    // On failure the id stays at the front of the line, and the next Pump tries it again.
    if (on_screen_ >= options_.max_on_screen && !Preempt(now, out)) break;
    waiting_blocked_.pop_front();
    // The iterator is still valid after Preempt: a map erase leaves other entries alone, and
    // Preempt erases at most the summary.
    ShowNow(id, it->second, now, out);
  }
  while (on_screen_ < options_.max_on_screen && !waiting_.empty()) {
    uint64_t id = waiting_.front();
    waiting_.pop_front();
    auto it = groups_.find(id);
    if (it == groups_.end() || it->second.state != State::kWaiting) continue;
    ShowNow(id, it->second, now, out);
  }
}

void BannerQueue::Collapse(Clock::time_point now, std::vector<Show>* out) {
  long summed = 0;
  // Blocked ones are summed up only past their own, larger bound, the
  // oldest first (a flood of distinct blocked connections while covered).
  while (waiting_blocked_.size() > options_.max_waiting_blocked) {
    uint64_t id = waiting_blocked_.front();
    waiting_blocked_.pop_front();
    auto it = groups_.find(id);
    if (it == groups_.end() || it->second.state != State::kWaiting) continue;
    // Adds notifications, not groups: 20 waiting groups, one of them holding two, plus a 21st
    // group make 22.
    summed += it->second.since_shown;
    Erase(id);
  }
  size_t groups_waiting = 0;
  // The summary is left out, so its own place in line does not bring the next collapse nearer.
  for (uint64_t id : waiting_) groups_waiting += id != kSummaryId;
  if (groups_waiting > options_.max_waiting) {
    std::deque<uint64_t> waiting;
    waiting.swap(waiting_);
    for (uint64_t id : waiting) {
      if (id == kSummaryId) continue;
      auto it = groups_.find(id);
      if (it == groups_.end() || it->second.state != State::kWaiting) continue;
      summed += it->second.since_shown;
      Erase(id);
    }
  }
  if (summed == 0) return;
  auto it = groups_.find(kSummaryId);
  if (it == groups_.end()) {
    Group summary;
    summary.state = State::kWaiting;
    it = groups_.emplace(kSummaryId, std::move(summary)).first;
  }
  Group& summary = it->second;
  summary.count += summed;
  if (summary.state == State::kWaiting) {
    waiting_.push_front(kSummaryId);  // first in line: it speaks for the ones before
  } else {
    // TakeOff erases the summary rather than leaving it kGone, so here it is on screen and its
    // total grows in place, say from 22 to 43.
    Update(kSummaryId, summary, now, out);
  }
}

void BannerQueue::Prune(Clock::time_point now) {
  while (!gone_.empty()) {
    uint64_t id = gone_.front();
    auto it = groups_.find(id);
    // Shown again since it closed (or already gone): a stale entry.
    if (it == groups_.end() || it->second.state != State::kGone) {
      gone_.pop_front();
      continue;
    }
    bool expired = now - it->second.gone_at >= options_.group_window;
    // Entries behind this one closed later, so the scan can stop. Above max_groups the longest
    // closed are forgotten before their window ends; waiting and shown groups are not touched.
    if (!expired && groups_.size() <= options_.max_groups) return;
    gone_.pop_front();
    Erase(id);
  }
}

void BannerQueue::Erase(uint64_t id) {
  auto it = groups_.find(id);
  if (it == groups_.end()) return;
  auto key = by_key_.find(it->second.key);
  // The summary has an empty key and is not in by_key_; real keys hold at least the separator
  // byte, so they cannot match it.
  if (key != by_key_.end() && key->second == id) by_key_.erase(key);
  groups_.erase(it);
}

BannerQueue::Show BannerQueue::ShowOf(uint64_t id, const Group& g, bool replace) const {
  Show s;
  s.banner = id;
  s.replace = replace;
  if (id == kSummaryId) {
    s.summary = true;
    s.title = kSummaryBannerTitle;
    s.text = SummaryBannerText(g.count);
    return s;
  }
  // The summary has returned above, so it never asks for a sound.
  s.sound = !replace && !g.sounded;
  s.title = g.title;
  // A banner in words keeps its words; another shows the newest text.
  s.text = GroupedBannerText(g.text.empty() ? DisplayConnectionText(g.newest) : g.text, g.count);
  s.newest = g.newest;
  return s;
}

void BannerQueue::Update(uint64_t id, Group& g, Clock::time_point now, std::vector<Show>* out) {
  if (covered_ || now - g.updated_at < options_.min_update_interval) {
    // The new count is not lost: Tick or SetCovered calls again for dirty groups, and one
    // replacement then covers all that came meanwhile.
    g.dirty = true;
    return;
  }
  out->push_back(ShowOf(id, g, /*replace=*/true));
  g.updated_at = now;
  g.since_shown = 0;
  g.dirty = false;
}

}  // namespace kestrune
