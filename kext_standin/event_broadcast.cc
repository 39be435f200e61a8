#include "kext_standin/event_broadcast.h"

#include <string.h>

#include <algorithm>

#include "kext_client/records.h"
#include "platform/base/log.h"
#include "platform/kernctl/kernctl_wire.h"

namespace kestrune {
namespace {

using kernctl_wire::MessageHeader;

constexpr size_t kEventMessageSize = sizeof(MessageHeader) + sizeof(kestrune_info);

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
  for (auto& [fd, chp] : channels) {
    Channel* ch = chp.get();
    size_t room = ch->out_bytes() < queue_limit_ ? queue_limit_ - ch->out_bytes() : 0;
    size_t fit = std::min(count, room / kEventMessageSize);
    if (fit > 0) ch->QueueShared(messages, 0, fit * kEventMessageSize);
    if (fit < count) {
      if (!ch->dropping) NSLog("kestrunenke: a monitoring channel is not reading; dropping events");
      ch->dropping = true;
      ch->dropped += count - fit;
      dropped_events_ += count - fit;
    } else if (ch->dropping) {
      NSLog("kestrunenke: monitoring channel reads again after %llu dropped events",
            static_cast<unsigned long long>(ch->dropped));
      ch->dropping = false;
    }
    if (!ch->dirty && fit > 0) {
      ch->dirty = true;
      dirty->push_back(fd);
    }
  }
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
