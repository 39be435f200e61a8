#include "notification_center/banner_queue.h"

#include <utility>

#include "notification_center/notification_history.h"

namespace kestrune {

std::string GroupedBannerText(const std::string& text, long count) {
  if (count <= 1) return text;
  return text + " (\u00d7" + std::to_string(count) + ")";
}

std::string SummaryBannerText(long count) {
  return std::to_string(count) + " more connections \u2014 open Recent Connections";
}

BannerQueue::BannerQueue() : BannerQueue(Options()) {}

BannerQueue::BannerQueue(Options options) : options_(options) {
  if (options_.max_on_screen == 0) options_.max_on_screen = 1;
}

std::vector<BannerQueue::Show> BannerQueue::Deliver(const UserNotification& n,
                                                    Clock::time_point now) {
  std::vector<Show> out;
  Prune(now);
  // Title and text side by side, split by a byte neither holds.
  std::string key = n.title + '\0' + n.informativeText;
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
        g.state = State::kWaiting;
        waiting_.push_back(id);
        break;
    }
  } else {
    uint64_t id = next_id_++;
    Group g;
    g.key = key;
    g.title = n.title;
    g.text = n.informativeText;
    g.count = 1;
    g.since_shown = 1;
    g.newest = n;
    groups_.emplace(id, std::move(g));
    by_key_.emplace(std::move(key), id);
    waiting_.push_back(id);
  }
  Collapse(now, &out);
  Pump(now, &out);
  return out;
}

std::vector<BannerQueue::Show> BannerQueue::Closed(uint64_t banner, Clock::time_point now) {
  std::vector<Show> out;
  auto it = groups_.find(banner);
  if (it == groups_.end() || it->second.state != State::kOnScreen) return out;
  --on_screen_;
  if (banner == kSummaryId) {
    // Its count starts again from nothing: what it summed up is in the history.
    Erase(banner);
  } else {
    it->second.state = State::kGone;
    it->second.gone_at = now;
    it->second.dirty = false;
    gone_.push_back(banner);
  }
  Prune(now);
  Pump(now, &out);
  return out;
}

std::vector<BannerQueue::Show> BannerQueue::SetCovered(bool covered, Clock::time_point now) {
  std::vector<Show> out;
  covered_ = covered;
  if (covered) return out;
  for (auto& [id, g] : groups_) {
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
    if (now - g.updated_at >= options_.lifetime) result.close.push_back(id);
  }
  Pump(now, &result.shows);
  return result;
}

const UserNotification* BannerQueue::Newest(uint64_t banner) const {
  if (banner == kSummaryId) return nullptr;
  auto it = groups_.find(banner);
  return it == groups_.end() ? nullptr : &it->second.newest;
}

void BannerQueue::Pump(Clock::time_point now, std::vector<Show>* out) {
  if (covered_) return;
  while (on_screen_ < options_.max_on_screen && !waiting_.empty()) {
    uint64_t id = waiting_.front();
    waiting_.pop_front();
    auto it = groups_.find(id);
    if (it == groups_.end() || it->second.state != State::kWaiting) continue;
    Group& g = it->second;
    out->push_back(ShowOf(id, g, /*replace=*/false));
    if (id != kSummaryId) g.sounded = true;
    g.state = State::kOnScreen;
    g.shown_at = g.updated_at = now;
    g.since_shown = 0;
    g.dirty = false;
    ++on_screen_;
  }
}

void BannerQueue::Collapse(Clock::time_point now, std::vector<Show>* out) {
  size_t groups_waiting = 0;
  for (uint64_t id : waiting_) groups_waiting += id != kSummaryId;
  if (groups_waiting <= options_.max_waiting) return;
  long summed = 0;
  std::deque<uint64_t> waiting;
  waiting.swap(waiting_);
  for (uint64_t id : waiting) {
    if (id == kSummaryId) continue;
    summed += groups_.at(id).since_shown;
    Erase(id);
  }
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
    if (!expired && groups_.size() <= options_.max_groups) return;
    gone_.pop_front();
    Erase(id);
  }
}

void BannerQueue::Erase(uint64_t id) {
  auto it = groups_.find(id);
  if (it == groups_.end()) return;
  auto key = by_key_.find(it->second.key);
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
  s.sound = !replace && !g.sounded;
  s.title = g.title;
  s.text = GroupedBannerText(DisplayConnectionText(g.newest), g.count);
  s.newest = g.newest;
  return s;
}

void BannerQueue::Update(uint64_t id, Group& g, Clock::time_point now, std::vector<Show>* out) {
  if (covered_ || now - g.updated_at < options_.min_update_interval) {
    g.dirty = true;
    return;
  }
  out->push_back(ShowOf(id, g, /*replace=*/true));
  g.updated_at = now;
  g.since_shown = 0;
  g.dirty = false;
}

}  // namespace kestrune
