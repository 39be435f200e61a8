// Connection events to every open channel of the filter's control: each
// whole 148-byte record becomes one event message (a MessageHeader of type
// event and the record), and one batch is built once and shared by every
// channel it goes to. A channel that does not keep up loses whole events,
// never parts of one, and never holds up the other channels or the control:
// it takes only what fits under the queue limit, the rest is dropped for it,
// counted, and logged once when it starts dropping and once when it reads
// again, with the applications that lost the most.
//
// One application's flood never hides another's events. While a channel's
// queue is more than half full and several applications (by the record's
// process name) send, an application that has had its part (a quarter of
// the queue split among the applications queued since the queue was last
// empty) loses its further events, which are summed up in the log line;
// every other application's still go through.
// The last quarter of the queue is kept for blocked connections: allowed
// ones are dropped first.
//
// FeedAssembler turns the bytes of a feed connection into whole records
// (bytes short of a whole record at its end are not an event).
//
// Threading: the loop thread.
#ifndef KESTRUNE_KEXT_STANDIN_EVENT_BROADCAST_H_
#define KESTRUNE_KEXT_STANDIN_EVENT_BROADCAST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kext_standin/channel.h"

namespace kestrune {

// The open channels by descriptor, as the server keeps them.
using ChannelMap = std::unordered_map<int, std::unique_ptr<Channel>>;

class EventBroadcast {
 public:
  // Events wait for a slow channel only while fewer than `queue_limit`
  // bytes are queued for it.
  explicit EventBroadcast(size_t queue_limit) : queue_limit_(queue_limit) {}

  // Queues `count` whole records from `records` as events on every channel
  // of `channels`. Each channel that took some and was not dirty yet is
  // marked dirty and its descriptor appended to *dirty: its output waits for
  // the caller's next flush.
  void Send(const char* records, size_t count, ChannelMap& channels, std::vector<int>* dirty);

  // Events dropped for slow channels since made.
  uint64_t dropped_events() const { return dropped_events_; }

 private:
  // The batch's runs of one application's events: its name and how many.
  using AppRuns = std::vector<std::pair<std::string, uint32_t>>;

  // Queues on `ch` the records of the batch that it takes by the rules
  // above; returns how many. `runs` is the batch's runs, made here by the
  // first channel that needs them (empty until then), shared by the rest.
  size_t Admit(const char* records, size_t count,
               const std::shared_ptr<const std::string>& messages, AppRuns* runs, Channel* ch);

  size_t queue_limit_;
  uint64_t dropped_events_ = 0;
};

class FeedAssembler {
 public:
  // Adds `n` bytes of a feed connection and calls `emit` with the whole
  // records they complete (at most twice: a record finished from earlier
  // bytes, then those that follow); the bytes of a last, partial record
  // are kept for the next call.
  void Add(const char* data, size_t n,
           const std::function<void(const char* records, size_t count)>& emit);

 private:
  std::string partial_;
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_EVENT_BROADCAST_H_
