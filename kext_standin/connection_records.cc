/*
 * Turns judged connections into journal entries while bounding the work a flood can cause. The
 * recorder decodes each event into the cheap fields and hands it to ConnectionJournal::Add, which
 * counts it and then drops it, writes it at once or adds it to a sum. Rule text and /proc details
 * are fetched through a callback, only for a record that is written or starts a sum. Sums reach
 * the journal when Flush is called; nothing here starts that by itself.
 */
#include "kext_standin/connection_records.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>

#include "platform/base/log.h"

namespace kestrune {
namespace {

// Pids whose executable and uid are kept; past it the table starts afresh.
constexpr size_t kMaxDetails = 1024;
// How long they are trusted: a pid may be reused.
constexpr std::chrono::seconds kDetailsAge{1};
// The pace of blocked connections written one by one.
constexpr std::chrono::seconds kBlockedPace{1};

// A colon marks an IPv6 address, which is bracketed to keep the port apart: "::1" and 80 give
// "[::1]:80".
std::string EndpointText(const std::string& addr, uint16_t port) {
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + std::to_string(port);
  return addr + ":" + std::to_string(port);
}

// Null for other protocols, 0 included, which makes ConnectionFields leave KESTRUNE_PROTO out.
const char* ProtocolName(int protocol) {
  switch (protocol) {
    case IPPROTO_TCP:
      return "tcp";
    case IPPROTO_UDP:
      return "udp";
    case IPPROTO_ICMP:
      return "icmp";
    case IPPROTO_ICMPV6:
      return "ipv6-icmp";
    default:
      return nullptr;
  }
}

}  // namespace

SysResult ParseJournalMode(const char* value, JournalMode* out) {
  if (value == nullptr || *value == '\0' || strcmp(value, "all") == 0) {
    *out = JournalMode::kAll;
  } else if (strcmp(value, "blocked") == 0) {
    *out = JournalMode::kBlocked;
  } else if (strcmp(value, "off") == 0) {
    *out = JournalMode::kOff;
  } else {
    return SysResult::Fail(
        EINVAL, std::string("KESTRUNE_JOURNAL must be \"off\", \"blocked\" or \"all\", not \"") +
                    value + "\"");
  }
  return SysResult::Ok();
}

SysResult ParseIntervalSeconds(const char* variable, const char* value, int* seconds) {
  if (value == nullptr || *value == '\0') return SysResult::Ok();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good value.
  errno = 0;
  long v = strtol(value, &end, 10);
  // The whole text must be the number: "60s" stops at the "s" and fails, as do "0" and "86401".
  if (errno != 0 || end == value || *end != '\0' || v < 1 || v > 86400) {
    return SysResult::Fail(EINVAL, std::string(variable) +
                                       " must be a number of seconds from 1 to 86400, not \"" +
                                       value + "\"");
  }
  *seconds = static_cast<int>(v);
  return SysResult::Ok();
}

// A `count` of 0 means a single connection, anything above it a sum. For a sum, `r` is the first
// connection that joined, so its pid, executable, reason and rule are those of that one.
std::vector<JournalField> ConnectionFields(const ConnectionRecord& r, uint64_t count,
                                           int interval_s, bool observe) {
  bool out = r.direction == Direction::kOutgoing;
  const char* verdict = r.blocked ? "blocked" : "allowed";
  std::string message = std::string(observe ? "observed: " : "") + verdict + " " + r.comm;
  if (count == 0) message += " (" + PidText(r.pid) + ")";
  message += out ? " -> " : " <- ";
  if (count > 0 && !out) {
    message += r.remote_addr + " at port " + std::to_string(r.local_port);
  } else {
    message += EndpointText(r.remote_addr, r.remote_port);
  }
  if (count > 0) {
    message += ": " + std::to_string(count) + (count == 1 ? " connection" : " connections") +
               " in " + std::to_string(interval_s) + " s";
  }
  if (!r.rule.empty()) {
    message += " by rule " + r.rule;
  } else {
    message += " (" + r.reason + ")";
  }

  std::vector<JournalField> f;
  f.reserve(20);
  f.push_back({"MESSAGE", std::move(message)});
  f.push_back({"MESSAGE_ID", kConnectionMessageId});
  // notice for blocked, info for allowed (syslog levels).
  f.push_back({"PRIORITY", r.blocked ? "5" : "6"});
  f.push_back({"SYSLOG_IDENTIFIER", "kestrunenke"});
  f.push_back({"KESTRUNE_DIRECTION", out ? "out" : "in"});
  f.push_back({"KESTRUNE_VERDICT", verdict});
  f.push_back({"KESTRUNE_REASON", r.reason});
  if (!r.rule.empty()) f.push_back({"KESTRUNE_RULE", r.rule});
  // A process outside the filter's pid namespace has no pid here.
  if (r.pid != kPidOutsideNamespace) f.push_back({"KESTRUNE_PID", std::to_string(r.pid)});
  f.push_back({"KESTRUNE_COMM", r.comm});
  if (!r.exe.empty()) f.push_back({"KESTRUNE_EXE", r.exe});
  if (!r.sha1.empty()) f.push_back({"KESTRUNE_SHA1", r.sha1});
  if (const char* p = ProtocolName(r.protocol)) f.push_back({"KESTRUNE_PROTO", p});
  f.push_back({"KESTRUNE_REMOTE_ADDR", r.remote_addr});
  // A sum names the port it was made for: the remote one of outgoing
  // connections, the local one of incoming ones; the other differs from one
  // connection to the next.
  if (count == 0 || out) f.push_back({"KESTRUNE_REMOTE_PORT", std::to_string(r.remote_port)});
  if (count == 0 || !out) f.push_back({"KESTRUNE_LOCAL_PORT", std::to_string(r.local_port)});
  if (r.uid >= 0) f.push_back({"KESTRUNE_UID", std::to_string(r.uid)});
  if (count > 0) f.push_back({"KESTRUNE_COUNT", std::to_string(count)});
  if (observe) f.push_back({"KESTRUNE_OBSERVE", "1"});
  return f;
}

ConnectionJournal::ConnectionJournal(JournalWriter* writer, Options options, Clock* clock)
    : writer_(writer), options_(options), clock_(clock != nullptr ? clock : SystemClock()) {
  if (options_.interval_s < 1) options_.interval_s = 1;
}

void ConnectionJournal::Add(ConnectionRecord record,
                            const std::function<void(ConnectionRecord*)>& complete) {
  // Counted before the mode is looked at, so the counters are also right with the journal off.
  ++counts_[record.direction == Direction::kIncoming ? 1 : 0][record.blocked ? 1 : 0];
  if (options_.mode == JournalMode::kOff) return;
  if (!record.blocked) {
    if (options_.mode == JournalMode::kAll) AddToSum(record, complete);
    return;
  }
  Clock::time_point now = clock_->Now();
  // The second starts with the first blocked connection after the previous one ran out, not on a
  // clock boundary.
  if (!second_start_ || now - *second_start_ >= kBlockedPace) {
    second_start_ = now;
    blocked_this_second_ = 0;
  }
  // A flood of blocked connects is still recorded, as counts: it cannot make
  // the journal, or this thread, do one entry of work per connection.
  if (blocked_this_second_ >= options_.blocked_per_second) {
    // This happens in kBlocked mode too, so sums can exist there and Flush is needed in both
    // modes.
    AddToSum(record, complete);
    return;
  }
  ++blocked_this_second_;
  // An empty std::function throws when called, hence the test.
  if (complete) complete(&record);
  Write(record, 0);
}

void ConnectionJournal::AddToSum(ConnectionRecord& r,
                                 const std::function<void(ConnectionRecord*)>& complete) {
  // An incoming connection comes from a new port of its client each time:
  // its sum is per local port, the service it reached.
  uint16_t port = r.direction == Direction::kIncoming ? r.local_port : r.remote_port;
  // Flush walks the map in key order, and `blocked` comes first in the key, so sums of allowed
  // connections are written before blocked ones.
  Key key{r.blocked, r.comm, r.direction, r.protocol, r.remote_addr, port};
  auto it = sums_.find(key);
  if (it == sums_.end()) {
    // Only a new key is turned away: with 4096 sums kept, the 4097th different one is just counted
    // by verdict, while connections matching a kept sum still join it.
    if (sums_.size() >= options_.max_sums) {
      ++others_[r.blocked ? 1 : 0];
      return;
    }
    // Must run before the record is copied into the map, because that copy is what Flush writes.
    if (complete) complete(&r);
    it = sums_.emplace(std::move(key), SumOf{r, 0}).first;
  }
  // A new sum starts at 0 and becomes 1 here, so a sum never reaches ConnectionFields with the 0
  // that means a single connection.
  ++it->second.count;
}

// The messages quote interval_s but nothing here measures it, so the caller has to flush at that
// pace. Sums are cleared whether or not the journal took them; a failed entry is not tried again.
void ConnectionJournal::Flush() {
  for (const auto& [key, sum] : sums_) Write(sum.first, sum.count);
  sums_.clear();
  for (int b = 0; b < 2; ++b) {
    if (others_[b] > 0) WriteOthers(b == 1, others_[b]);
    others_[b] = 0;
  }
}

void ConnectionJournal::WriteOthers(bool blocked, uint64_t count) {
  const char* verdict = blocked ? "blocked" : "allowed";
  std::vector<JournalField> f = {
      {"MESSAGE", std::string(verdict) + " " + std::to_string(count) +
                      " further connections to other destinations in " +
                      std::to_string(options_.interval_s) + " s (more than " +
                      std::to_string(options_.max_sums) + " different ones)"},
      {"MESSAGE_ID", kConnectionMessageId},
      {"PRIORITY", blocked ? "5" : "6"},
      {"SYSLOG_IDENTIFIER", "kestrunenke"},
      {"KESTRUNE_VERDICT", verdict},
      {"KESTRUNE_COUNT", std::to_string(count)},
  };
  if (options_.observe) {
    // MESSAGE has to stay the first field, since the prefix is put into f[0].
    f[0].value.insert(0, "observed: ");
    f.push_back({"KESTRUNE_OBSERVE", "1"});
  }
  SysResult r = writer_->sd_journal_sendv(f);
  if (r.ok()) {
    ++written_;
  } else {
    ++failures_;
  }
}

void ConnectionJournal::Write(const ConnectionRecord& record, uint64_t count) {
  SysResult r = writer_->sd_journal_sendv(
      ConnectionFields(record, count, options_.interval_s, options_.observe));
  if (r.ok()) {
    ++written_;
    // failure_logged_ is set only after an outage was logged, so recovery is announced once per
    // outage.
    if (failure_logged_) {
      NSLog("kestrunenke: the journal takes connection records again");
      failure_logged_ = false;
    }
    return;
  }
  ++failures_;
  // One line per outage, not one per lost entry; the metrics count them.
  if (!failure_logged_) {
    NSLog("kestrunenke: the journal does not take connection records (%s); they are counted "
          "and dropped",
          strerror(r.error));
    failure_logged_ = true;
  }
}

ConnectionRecorder::ConnectionRecorder(const FilterState* state, ConnectionJournal* journal,
                                       Clock* clock)
    : state_(state), journal_(journal), clock_(clock != nullptr ? clock : SystemClock()) {}

// The reference points into details_ and may dangle after the next call, which can clear the
// table; Complete copies from it at once.
const ConnectionRecorder::ProcessDetails& ConnectionRecorder::Details(pid_t pid,
                                                                      Clock::time_point now) {
  auto it = details_.find(pid);
  if (it != details_.end() && now - it->second.read_at < kDetailsAge) return it->second;
  if (it == details_.end()) {
    // Only a pid not in the table can trigger this; an entry that is merely too old is refreshed
    // in place.
    if (details_.size() >= kMaxDetails) details_.clear();
    it = details_.emplace(pid, ProcessDetails{}).first;
  }
  ProcessDetails& d = it->second;
  // Reset before reading, so a reused pid does not keep the old executable or uid when a read
  // below fails. Failed reads are also kept for the second.
  d = ProcessDetails{};
  d.read_at = now;
  std::string dir = "/proc/" + std::to_string(pid);
  char buf[PATH_MAX];
  ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf);
  // readlink does not terminate the buffer, so the length it returned is used.
  if (n > 0) d.exe.assign(buf, static_cast<size_t>(n));
  // The folder belongs to the process's effective uid.
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) d.uid = st.st_uid;
  return d;
}

// Reads neither /proc nor the filter's state, so it is cheap enough to run for each reported
// connection, even one that only raises a count.
ConnectionRecord ConnectionRecorder::Basic(const ConnectionEvent& event) {
  ConnectionRecord r;
  ConnectionInfo info;
  // The stand-in makes every record it judged with a kind; one without is
  // recorded as outgoing, as it was made.
  DecodeConnectionInfo(event.record, &info);
  r.direction = info.direction;
  r.blocked = info.blocked;
  r.pid = info.pid;
  r.comm = info.name;
  r.sha1 = info.hash;
  r.protocol = event.protocol;
  r.remote_addr = info.remote.AddressText();
  r.remote_port = info.remote.port;
  r.local_port = info.local.port;
  return r;
}

void ConnectionRecorder::Complete(const ConnectionEvent& event, Clock::time_point now,
                                  ConnectionRecord* r) {
  r->reason = VerdictReasonToken(event.reason);
  r->rule.clear();
  // The index is -1 without a matching entry. The bound check keeps a stale index from reading
  // past the list, and the rule then stays empty.
  if (event.rule >= 0 && static_cast<size_t>(event.rule) < state_->apps().size()) {
    r->rule = state_->apps()[static_cast<size_t>(event.rule)].RuleText();
  }
  // An unknown owner (0) or a negative pid has no /proc folder to read; the executable stays empty
  // and the uid -1.
  if (r->pid > 0) {
    const ProcessDetails& d = Details(r->pid, now);
    r->exe = d.exe;
    r->uid = d.uid;
  }
}

ConnectionRecord ConnectionRecorder::Build(const ConnectionEvent& event) {
  ConnectionRecord r = Basic(event);
  Complete(event, clock_->Now(), &r);
  return r;
}

void ConnectionRecorder::OnReported(const ConnectionEvent& event) {
  ConnectionRecord r = Basic(event);
  // The clock is read only for a record that is completed, not for one
  // that joins an existing sum.
  journal_->Add(std::move(r), [&](ConnectionRecord* rec) { Complete(event, clock_->Now(), rec); });
}

}  // namespace kestrune
