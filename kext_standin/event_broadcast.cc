#include "kext_standin/event_broadcast.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "kext_client/records.h"
#include "platform/base/log.h"
#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {
namespace {

using kernctl_wire::MessageHeader;

constexpr size_t kEventMessageSize = sizeof(MessageHeader) + sizeof(kestrune_info);
// Applications counted apart per channel; beyond, the rest share one
// count (a user can give processes any number of names).
constexpr size_t kMaxSharedApps = 256;

std::string AppOf(const char* record) {
  kestrune_info info;
  memcpy(&info, record, sizeof(info));
  return std::string(info.procName, strnlen(info.procName, sizeof(info.procName)));
}

bool BlockedOf(const char* record) {
  kestrune_info info;
  memcpy(&info, record, sizeof(info));
  return info.blocked != 0;
}

uint32_t& CountOf(std::unordered_map<std::string, uint32_t>& counts, const std::string& app) {
  auto it = counts.find(app);
  if (it != counts.end()) return it->second;
  if (counts.size() >= kMaxSharedApps) return counts[std::string()];
  return counts[app];
}

// "pip3 1200, curl 30": the applications that lost the most events first.
std::string DroppedSummary(const std::unordered_map<std::string, uint64_t>& dropped) {
  std::vector<std::pair<uint64_t, std::string>> by_count;
  for (const auto& [app, n] : dropped) by_count.emplace_back(n, app);
  std::sort(by_count.begin(), by_count.end(), std::greater<>());
  std::string text;
  for (size_t i = 0; i < by_count.size() && i < 5; ++i) {
    if (!text.empty()) text += ", ";
    text += (by_count[i].second.empty() ? std::string("others") : by_count[i].second) + " " +
            std::to_string(by_count[i].first);
  }
  if (by_count.size() > 5) text += ", ...";
  return text;
}

}  // namespace

void EventBroadcast::Send(const char* records, size_t count, ChannelMap& channels,
                          std::vector<int>* dirty) {
  if (count == 0 || channels.empty()) return;
  std::string built;
  built.resize(count * kEventMessageSize);
  MessageHeader h{kernctl_wire::kTypeEvent, 0, sizeof(kestrune_info), sizeof(kestrune_info)};
  char* out = built.data();
  for (size_t i = 0; i < count; ++i) {
    memcpy(out, &h, sizeof(h));
    memcpy(out + sizeof(h), records + i * sizeof(kestrune_info), sizeof(kestrune_info));
    out += kEventMessageSize;
  }
  auto messages = std::make_shared<const std::string>(std::move(built));
  AppRuns runs;
  for (auto& [fd, chp] : channels) {
    Channel* ch = chp.get();
    // A dropping channel reads again once its queue has drained to half;
    // a batch that its shares let through before that says nothing.
    bool drained = ch->out_bytes() <= queue_limit_ / 2;
    size_t fit = Admit(records, count, messages, &runs, ch);
    if (fit < count) {
      if (!ch->dropping) NSLog("kestrunenke: a monitoring channel is not reading; dropping events");
      ch->dropping = true;
      ch->dropped += count - fit;
      dropped_events_ += count - fit;
    } else if (ch->dropping && drained) {
      NSLog("kestrunenke: monitoring channel reads again after %llu dropped events (%s)",
            static_cast<unsigned long long>(ch->dropped), DroppedSummary(ch->share_dropped).c_str());
      ch->dropping = false;
      ch->share_dropped.clear();
    }
    if (!ch->dirty && fit > 0) {
      ch->dirty = true;
      dirty->push_back(fd);
    }
  }
}

size_t EventBroadcast::Admit(const char* records, size_t count,
                             const std::shared_ptr<const std::string>& messages, AppRuns* runs,
                             Channel* ch) {
  const size_t limit = queue_limit_;
  size_t queued = ch->out_bytes();
  // An empty queue: the shares start again.
  if (queued == 0) ch->share_queued.clear();
  // The usual case: all of it fits and the queue stays below half.
  if (queued + count * kEventMessageSize <= limit / 2) {
    ch->QueueShared(messages, 0, count * kEventMessageSize);
    // A batch mostly holds runs of one application's events: one count
    // per run, the runs found once for every channel.
    if (runs->empty()) {
      constexpr size_t kNameAt = offsetof(kestrune_info, procName);
      constexpr size_t kNameSize = sizeof(kestrune_info::procName);
      for (size_t i = 0; i < count;) {
        const char* name = records + i * sizeof(kestrune_info) + kNameAt;
        size_t j = i + 1;
        while (j < count &&
               memcmp(records + j * sizeof(kestrune_info) + kNameAt, name, kNameSize) == 0) {
          ++j;
        }
        runs->emplace_back(AppOf(records + i * sizeof(kestrune_info)),
                           static_cast<uint32_t>(j - i));
        i = j;
      }
    }
    for (const auto& [app, n] : *runs) CountOf(ch->share_queued, app) += n;
    return count;
  }
  const size_t capacity = limit / kEventMessageSize;
  size_t taken = 0;
  size_t run_start = 0, run_end = 0;  // the run of messages being taken
  auto end_run = [&] {
    if (run_end > run_start) ch->QueueShared(messages, run_start, run_end);
  };
  for (size_t i = 0; i < count; ++i) {
    const char* record = records + i * sizeof(kestrune_info);
    std::string app = AppOf(record);
    bool blocked = BlockedOf(record);
    bool take = queued + kEventMessageSize <= limit;
    // The last quarter waits for blocked connections.
    if (take && !blocked && queued + kEventMessageSize > limit - limit / 4) take = false;
    if (take && queued + kEventMessageSize > limit / 2) {
      // Full enough that one application could crowd the others out: each
      // has a quarter of the queue split among the applications queued
      // since it was last empty (one more for one that has not come yet),
      // so the others always find room. Alone, one may use all of it.
      auto found = ch->share_queued.find(app);
      size_t apps = ch->share_queued.size() + (found == ch->share_queued.end() ? 1 : 0);
      if (apps > 1 && found != ch->share_queued.end() &&
          found->second >= std::max<size_t>(1, capacity / (4 * apps))) {
        take = false;
      }
    }
    size_t off = i * kEventMessageSize;
    if (take) {
      if (run_end != off) {
        end_run();
        run_start = off;
      }
      run_end = off + kEventMessageSize;
      queued += kEventMessageSize;
      ++taken;
      ++CountOf(ch->share_queued, app);
    } else {
      auto& dropped = ch->share_dropped;
      if (dropped.size() < kMaxSharedApps || dropped.count(app) != 0) {
        ++dropped[app];
      } else {
        ++dropped[std::string()];
      }
    }
  }
  end_run();
  return taken;
}

void FeedAssembler::Add(const char* p, size_t n,
                        const std::function<void(const char* records, size_t count)>& emit) {
  constexpr size_t kRec = sizeof(kestrune_info);
  if (!partial_.empty()) {
    size_t take = std::min(n, kRec - partial_.size());
    partial_.append(p, take);
    p += take;
    n -= take;
    if (partial_.size() < kRec) return;
    emit(partial_.data(), 1);
    partial_.clear();
  }
  size_t whole = n / kRec;
  if (whole > 0) emit(p, whole);
  partial_.assign(p + whole * kRec, n - whole * kRec);
}

}  // namespace kestrune
