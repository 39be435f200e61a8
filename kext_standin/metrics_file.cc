/*
 * Turns a snapshot of counters into Prometheus text and replaces a file with it, either on the
 * caller's thread through Write or on a background thread fed by Post. That thread runs Run, which
 * takes the waiting snapshot under the mutex, lets go of it and calls the same Write; Write asks
 * Path for the target, opens its folder and hands FormatMetrics's text to the atomic writer. The
 * waiting snapshot and the stop flag are shared under the mutex. Stop ends the thread for good,
 * and the destructor calls it.
 */
#include "kext_standin/metrics_file.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/log.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

constexpr char kDefaultFolder[] = "/var/lib/prometheus/node-exporter";

// `help` goes out unescaped, so it must hold no line feed or backslash.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// A label's value as the exposition format writes it: backslash, double
// quote and line feed escaped.
std::string LabelValue(const std::string& raw) {
  std::string v;
  for (char c : raw) {
    if (c == '\\' || c == '"') {
      // The added backslash goes to `v` and is not read again, so nothing is escaped twice: say
      // "hi" becomes say \"hi\".
      v += '\\';
      v += c;
    } else if (c == '\n') {
      // Two characters, a backslash and an n: a real line feed would end the sample in the middle
      // of its label.
      v += "\\n";
    } else {
      v += c;
    }
  }
  return v;
}

// `labels` is the finished text between the braces, its values already escaped; empty leaves the
// braces out.
void Sample(std::string* out, const char* name, const std::string& labels, uint64_t value) {
  *out += name;
  if (!labels.empty()) *out += "{" + labels + "}";
  *out += ' ';
  *out += std::to_string(value);
  *out += '\n';
}

}  // namespace

std::string FormatMetrics(const FilterMetrics& m) {
  std::string out;
  Family(&out, "kestrune_connections_total", "counter",
         "Connections the filter judged and reported, by direction and verdict.");
  // The order of both arrays must match the indexes of `connections`: d = 0, v = 1 writes
  // connections[0][1] as direction="out",verdict="blocked".
  const char* dirs[2] = {"out", "in"};
  const char* verdicts[2] = {"allowed", "blocked"};
  for (int d = 0; d < 2; ++d) {
    for (int v = 0; v < 2; ++v) {
      Sample(&out, "kestrune_connections_total",
             std::string("direction=\"") + dirs[d] + "\",verdict=\"" + verdicts[v] + "\"",
             m.connections[d][v]);
    }
  }
  Family(&out, "kestrune_events_dropped_total", "counter",
         "Connection events lost before they reached every monitoring channel, by cause.");
  Sample(&out, "kestrune_events_dropped_total", "cause=\"ring_full\"", m.dropped_ring_full);
  Sample(&out, "kestrune_events_dropped_total", "cause=\"queue_full\"", m.dropped_queue_full);
  Sample(&out, "kestrune_events_dropped_total", "cause=\"slow_monitor\"", m.dropped_slow_monitor);
  Family(&out, "kestrune_journal_entries_total", "counter",
         "Connection records the journal took.");
  Sample(&out, "kestrune_journal_entries_total", "", m.journal_entries);
  Family(&out, "kestrune_journal_write_failures_total", "counter",
         "Connection records lost because the journal did not take them at once.");
  Sample(&out, "kestrune_journal_write_failures_total", "", m.journal_failures);
  Family(&out, "kestrune_rules", "gauge", "Entries in the filter's application list.");
  Sample(&out, "kestrune_rules", "", m.rules);
  Family(&out, "kestrune_processes_listed", "gauge",
         "Processes in the filter's process list (with their executable's digest).");
  Sample(&out, "kestrune_processes_listed", "", m.processes);
  Family(&out, "kestrune_channels_open", "gauge", "Open channels to the filter's control.");
  Sample(&out, "kestrune_channels_open", "", m.channels);
  Family(&out, "kestrune_control_requests_refused_total", "counter",
         "Requests to change the filter's state refused to their sender.");
  Sample(&out, "kestrune_control_requests_refused_total", "", m.refused_requests);
  Family(&out, "kestrune_last_state_change_timestamp_seconds", "gauge",
         "When the filter's state last changed, in seconds since the epoch.");
  // A time before the epoch is shown as 0, because the cast would turn -1 into
  // 18446744073709551615.
  Sample(&out, "kestrune_last_state_change_timestamp_seconds", "",
         static_cast<uint64_t>(m.last_state_change_s < 0 ? 0 : m.last_state_change_s));
  // Without rules both families are left out whole, HELP and TYPE included.
  if (!m.rule_hits.empty()) {
    Family(&out, "kestrune_rule_hits_total", "counter",
           "Connections each rule decided since the filter started, by rule text.");
    for (const FilterMetrics::RuleHitsLine& r : m.rule_hits) {
      Sample(&out, "kestrune_rule_hits_total", "rule=\"" + LabelValue(r.rule) + "\"", r.hits);
    }
    Family(&out, "kestrune_rule_last_hit_timestamp_seconds", "gauge",
           "When each rule last decided a connection, in seconds since the epoch (0: never).");
    // The list is walked a second time because a family's samples must stay together under its own
    // header.
    for (const FilterMetrics::RuleHitsLine& r : m.rule_hits) {
      Sample(&out, "kestrune_rule_last_hit_timestamp_seconds",
             "rule=\"" + LabelValue(r.rule) + "\"", static_cast<uint64_t>(r.last_s < 0 ? 0 : r.last_s));
    }
  }
  return out;
}

MetricsFile::MetricsFile(FileSystem* fs, std::string path) : fs_(fs), path_(std::move(path)) {}

MetricsFile::~MetricsFile() { Stop(); }

void MetricsFile::Post(const FilterMetrics& m) {
  std::lock_guard<std::mutex> lock(mu_);
  // This also keeps a joined thread from being started again: after the join thread_ is no longer
  // joinable.
  if (stopping_) return;
  // Started by the first Post, so an object used only through Write has no thread. The new thread
  // waits for mu_ until this call returns, and then finds pending_ filled.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  pending_ = m;
  cv_.notify_one();
}

void MetricsFile::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_one();
  }
  // Joined without the lock, which Run needs to see stopping_ and return. A second Stop finds
  // nothing to join.
  if (thread_.joinable()) thread_.join();
}

void MetricsFile::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The condition is tested before sleeping, so a Post or Stop that came during the write below
    // is not missed.
    cv_.wait(lock, [this] { return pending_.has_value() || stopping_; });
    // pending_ is looked at before stopping_, so a snapshot still waiting when Stop is called is
    // written first.
    if (!pending_) return;  // stopping, nothing left
    FilterMetrics m = *pending_;
    // Emptied before the lock is released: a Post during the write fills it again, and clearing it
    // afterwards would lose that newer snapshot.
    pending_.reset();
    lock.unlock();
    SysResult written = Write(m);
    std::string error = written.ToString();
    if (written.ok()) {
      // After a success the same error is logged anew: EIO, EIO, success, EIO gives two log lines.
      last_error_.clear();
    } else if (error != last_error_) {
      // Once per kind of failure, not every interval.
      NSLog("kestrunenke: cannot write the metrics file: %s", error.c_str());
      last_error_ = error;
    }
    lock.lock();
  }
}

// A chosen path is returned as it is, without the root prefix. The default folder is looked up on
// each call, so writing begins once it appears. stat follows links, so a linked folder passes here
// and is refused later, in Write.
std::string MetricsFile::Path() const {
  if (!path_.empty()) return path_;
  std::string folder = RootPath(kDefaultFolder);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return folder + "/kestrune.prom";
}

SysResult MetricsFile::Write(const FilterMetrics& m) {
  std::string path = Path();
  if (path.empty()) return SysResult::Ok();
  size_t slash = path.rfind('/');
  // Tested before `slash` is used: a path without any '/' leaves it at npos, while an absolute one
  // has at least its first.
  if (path[0] != '/') {
    return SysResult::Fail(EINVAL,
                           "cannot write " + path + ": the metrics file's path must be absolute");
  }
  // "/srv/metrics/kestrune.prom" splits into "/srv/metrics" and "kestrune.prom". For
  // "/kestrune.prom" the part before the slash is empty, hence the "/".
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  // The folder is reached without following any link (a folder on the way
  // may be writable by someone else, who could otherwise send this root
  // process's file, and its clean-up of stale temporaries, anywhere), and
  // the file is then named through the open folder, never by the path again.
  // A chosen path gets its missing folders on the way.
  SysResult dir = OpenFolderWithoutLinks(folder, !path_.empty());
  if (!dir.ok()) return dir.WithContext("cannot write " + path);
  // dir.value is the open folder's descriptor. This name holds only while it is open, so the close
  // comes after the write.
  const std::string through = "/proc/self/fd/" + std::to_string(dir.value);
  SysResult r = WriteFileAtomically(fs_, through + "/" + name, FormatMetrics(m), 0644);
  close(static_cast<int>(dir.value));
  // The reason names the folder as the operator knows it.
  std::string& why = r.message;
  for (size_t at = why.find(through); at != std::string::npos; at = why.find(through, at + 1)) {
    why.replace(at, through.size(), folder);
  }
  return r;
}

std::string MetricsPathSetting(const char* value) {
  // Null must be caught here, as a std::string cannot be built from it.
  if (value == nullptr || *value == '\0') return "";
  return value;
}

}  // namespace kestrune
