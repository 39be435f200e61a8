// The filter's counters for Prometheus: a file in the text exposition
// format, replaced whole (written beside it, then renamed) so that
// node_exporter's textfile collector never reads half of one. By default the
// file is /var/lib/prometheus/node-exporter/kestrune.prom under the root
// prefix, written only while that folder exists (it is the collector's);
// KESTRUNE_METRICS_FILE names another path, whose folders are made.
#ifndef KESTRUNE_KEXT_STANDIN_METRICS_FILE_H_
#define KESTRUNE_KEXT_STANDIN_METRICS_FILE_H_

#include <cstdint>
#include <string>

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

  // Replaces the file with `m`. True when written, and when the default
  // folder does not exist (nothing to do); false with the reason in *error.
  bool Write(const FilterMetrics& m, std::string* error);
  // The file written, as it is now ("" while the default folder is
  // missing).
  std::string Path() const;

 private:
  FileSystem* fs_;
  std::string path_;
};

// KESTRUNE_METRICS_FILE's value as the path for MetricsFile: "" for unset
// or empty (the default).
std::string MetricsPathSetting(const char* value);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_STANDIN_METRICS_FILE_H_
