// One connection the filter judged, as it travels inside the stand-in: from
// the part that judged it (the demo's source, the queue engine's packet
// threads, the BPF programs in the kernel) to every listener. The monitoring
// channels get `record`; the journal, the counters and the log get the rest,
// which is what the judge decided, so nothing is decided a second time.
#ifndef KESTRUNE_KEXT_STANDIN_CONNECTION_EVENT_H_
#define KESTRUNE_KEXT_STANDIN_CONNECTION_EVENT_H_

#include <chrono>
#include <cstdint>

#include "kext_client/records.h"
#include "kext_standin/verdict.h"

namespace kestrune {

struct ConnectionEvent {
  // The 148-byte record as every monitoring channel receives it; its unused
  // words are 0 (EncodeConnectionInfo makes it).
  kestrune_info record{};
  int protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP, 0 when unknown
  VerdictReason reason = VerdictReason::kFilterOff;
  // The entry that matched, as the judge named it (FilterAppEntry::id; 0
  // when none did). The server turns it into `rule` when it delivers the
  // event.
  uint32_t rule_id = 0;
  // That entry's index in the application list as it stands when the event
  // is delivered (FilterState::apps()); -1 when no entry matched or the one
  // that did has been removed since.
  int32_t rule = -1;
  // The judge counted the rule's hit itself (the BPF programs do, in the
  // kernel); otherwise the server counts it when it delivers the event.
  bool counted = false;
};

// How often a rule decided a connection or flow, and when last (the epoch:
// never). Counted from the filter's start.
struct RuleHits {
  uint64_t count = 0;
  std::chrono::system_clock::time_point last{};
};

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_CONNECTION_EVENT_H_
