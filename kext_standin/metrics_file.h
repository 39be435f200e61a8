// The filter's counters for Prometheus: a file in the text exposition
// format, replaced whole (written beside it, then renamed) so that
// node_exporter's textfile collector never reads half of one. By default the
// file is /var/lib/prometheus/node-exporter/kestrune.prom under the root
// prefix, written only while that folder exists (it is the collector's);
// KESTRUNE_METRICS_FILE names another path, whose folders are made.
#ifndef KESTRUNE_KEXT_STANDIN_METRICS_FILE_H_
#define KESTRUNE_KEXT_STANDIN_METRICS_FILE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "platform/base/file_system.h"

namespace kestrune {

// What the file shows.
struct FilterMetrics {
  // Reported connections, [0] outgoing / [1] incoming, [0] allowed / [1]
  // blocked.
  uint64_t connections[2][2] = {};
  // Events lost before they reached a monitoring channel: the BPF event ring
  // was full; the queue between the packet threads and the loop was full; a
  // monitoring channel did not read.
  uint64_t dropped_ring_full = 0;
  uint64_t dropped_queue_full = 0;
  uint64_t dropped_slow_monitor = 0;
  uint64_t journal_entries = 0;
  uint64_t journal_failures = 0;
  uint64_t rules = 0;
  uint64_t processes = 0;
  uint64_t channels = 0;
  uint64_t refused_requests = 0;
  // Seconds since the epoch of the last state change (0: none yet).
  int64_t last_state_change_s = 0;
  // Each listed rule, by its text: the connections it decided since the
  // filter started, and when it last did (seconds since the epoch, 0:
  // never).
  struct RuleHitsLine {
    std::string rule;
    uint64_t hits = 0;
    int64_t last_s = 0;
  };
  std::vector<RuleHitsLine> rule_hits;
};

// The exposition text of `m`: HELP and TYPE before each family, names after
// Prometheus's conventions (kestrune_connections_total{direction="out",
// verdict="blocked"}). Pure.
std::string FormatMetrics(const FilterMetrics& m);

class MetricsFile {
 public:
  // `fs` borrowed (DefaultFileSystem() in the program). `path` empty: the
  // default above.
  MetricsFile(FileSystem* fs, std::string path);
  // Stop().
  ~MetricsFile();

  // Replaces the file with `m`. Succeeds when written, and when the default
  // folder does not exist (nothing to do); fails with the reason. Waits for
  // the disk (the writer syncs the file before its rename).
  SysResult Write(const FilterMetrics& m);
  // Hands `m` to a writer thread of this object's own and returns at once,
  // so that a slow disk never holds up the caller's thread. One snapshot
  // waits at most: a newer one replaces it. A failure is logged once until
  // a write succeeds again. Any thread.
  void Post(const FilterMetrics& m);
  // Writes what was posted and not yet written, and ends the writer thread.
  void Stop();
  // The file written, as it is now ("" while the default folder is
  // missing).
  std::string Path() const;

 private:
  void Run();

  FileSystem* fs_;
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<FilterMetrics> pending_;
  bool stopping_ = false;
  std::thread thread_;
  std::string last_error_;  // writer thread only
};

// KESTRUNE_METRICS_FILE's value as the path for MetricsFile: "" for unset
// or empty (the default).
std::string MetricsPathSetting(const char* value);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_METRICS_FILE_H_
