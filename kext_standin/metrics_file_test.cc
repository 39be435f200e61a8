/*
 * Tests the exposition text, its parser and the file writer, the writer inside a scratch root. One
 * fixed snapshot, Known, goes through FormatMetrics, and the result is judged by the strict parser
 * and, where installed, by promtool. The writer's tests then compare the file on disk with
 * FormatMetrics of the same snapshot, so they check where, when and whether it is written and
 * leave the text itself to the first test. Failures come from a fake file system or from symbolic
 * links planted on the way.
 */
#include "kext_standin/metrics_file.h"

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/file_system_fake.h"
#include "platform/base/root_prefix.h"
#include "platform/base/test_root.h"
#include "kext_standin/metrics_exposition_testing.h"

namespace kestrune {
namespace {

// The four connection counts differ from one another, as do the three drop counts, so a swapped
// index or cause shows up in the parsed samples.
FilterMetrics Known() {
  FilterMetrics m;
  m.connections[0][0] = 10;  // out allowed
  m.connections[0][1] = 3;   // out blocked
  m.connections[1][0] = 7;
  m.connections[1][1] = 1;
  m.dropped_ring_full = 4;
  m.dropped_queue_full = 5;
  m.dropped_slow_monitor = 6;
  m.journal_entries = 11;
  m.journal_failures = 2;
  m.rules = 12;
  m.processes = 345;
  m.channels = 2;
  m.refused_requests = 9;
  m.last_state_change_s = 1767139200;
  // The second rule has quotes, to go through the label escaping, and zeros, to show that a rule
  // which never decided anything still gets both its samples.
  m.rule_hits = {{"curl/*/443//", 5, 1767139300}, {"say \"hi\"/*/*//", 0, 0}};
  return m;
}

TEST(FormatMetrics, EverySampleHasItsValueAndFamily) {
  std::string text = FormatMetrics(Known());
  std::map<std::string, std::string> samples;
  SysResult parsed = ParseExposition(text, &samples);
  ASSERT_TRUE(parsed.ok()) << parsed.ToString() << "\n" << text;
  const std::map<std::string, std::string> want = {
      {"kestrune_connections_total{direction=\"out\",verdict=\"allowed\"}", "10"},
      {"kestrune_connections_total{direction=\"out\",verdict=\"blocked\"}", "3"},
      {"kestrune_connections_total{direction=\"in\",verdict=\"allowed\"}", "7"},
      {"kestrune_connections_total{direction=\"in\",verdict=\"blocked\"}", "1"},
      {"kestrune_events_dropped_total{cause=\"ring_full\"}", "4"},
      {"kestrune_events_dropped_total{cause=\"queue_full\"}", "5"},
      {"kestrune_events_dropped_total{cause=\"slow_monitor\"}", "6"},
      {"kestrune_journal_entries_total", "11"},
      {"kestrune_journal_write_failures_total", "2"},
      {"kestrune_rules", "12"},
      {"kestrune_processes_listed", "345"},
      {"kestrune_channels_open", "2"},
      {"kestrune_control_requests_refused_total", "9"},
      {"kestrune_last_state_change_timestamp_seconds", "1767139200"},
      {"kestrune_rule_hits_total{rule=\"curl/*/443//\"}", "5"},
      {"kestrune_rule_hits_total{rule=\"say \\\"hi\\\"/*/*//\"}", "0"},
      {"kestrune_rule_last_hit_timestamp_seconds{rule=\"curl/*/443//\"}", "1767139300"},
      {"kestrune_rule_last_hit_timestamp_seconds{rule=\"say \\\"hi\\\"/*/*//\"}", "0"},
  };
  // Whole maps are compared, so an extra sample fails as well as a missing one. The keys keep the
  // labels as written, backslashes included.
  EXPECT_EQ(samples, want);
  std::string promtool_output;
  int status = PromtoolCheck(text, &promtool_output);
  // The parser's checks above have already run by now; only promtool's opinion is skipped.
  if (status == -1) GTEST_SKIP() << "no promtool; checked by the parser only";
  EXPECT_EQ(status, 0) << promtool_output;
}

TEST(ParseExposition, RefusesWhatPrometheusRefuses) {
  std::map<std::string, std::string> samples;
  const char* bad[] = {
      "kestrune_rules 1\n",                                             // no TYPE before
      "# TYPE kestrune_rules gauge\nkestrune_rules one\n",              // not a number
      "# TYPE kestrune_rules gauge\nkestrune_rules{a=\"1\" 1\n",        // open labels
      "# TYPE kestrune_rules gauge\nkestrune_rules 1\nkestrune_rules 2\n",  // twice
      "# TYPE kestrune_rules gauge\nkestrune_rules 1",                  // no final line feed
      "# TYPE kestrune_x_total counter\n# TYPE kestrune_x_total counter\nkestrune_x_total 1\n",
  };
  // Only the refusal counts; what a refused text leaves in `samples` is not looked at.
  for (const char* text : bad) EXPECT_FALSE(ParseExposition(text, &samples).ok()) << text;
}

TEST(MetricsFile, DefaultFolderOnlyWhenItExists) {
  ScopedTestRoot root("metrics");
  MetricsFile file(DefaultFileSystem(), "");
  SysResult w;
  EXPECT_EQ(file.Path(), "");
  // With no folder Path is "", and Write reports success without writing.
  EXPECT_TRUE((w = file.Write(Known())).ok()) << w.ToString();
  struct stat st;
  EXPECT_NE(stat(root.Path("var/lib/prometheus").c_str(), &st), 0) << "made the collector's folder";

  // The last name, x, only marks the end: the folders above it are made, node-exporter being the
  // lowest.
  ASSERT_TRUE(MakeParentDirs(root.Path("var/lib/prometheus/node-exporter/x")).ok());
  // The same object now finds the folder, since the path is worked out anew on each call.
  EXPECT_EQ(file.Path(), root.Path("var/lib/prometheus/node-exporter/kestrune.prom"));
  ASSERT_TRUE((w = file.Write(Known())).ok()) << w.ToString();
  EXPECT_EQ(root.Read("/var/lib/prometheus/node-exporter/kestrune.prom").value_or(""),
            FormatMetrics(Known()));
  ASSERT_EQ(stat(file.Path().c_str(), &st), 0);
  // The mask keeps the permission bits alone. The read bit for others lets a collector running as
  // another user read the file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(MetricsFile, ChosenPathGetsItsFoldersAndFailuresLeaveTheOldFile) {
  ScopedTestRoot root("metrics");
  std::string path = root.Path("srv/metrics/kestrune.prom");
  // Takes injected failures, but its writes reach the real folder, where root.Read finds them.
  FakeFileSystem fs;
  MetricsFile file(&fs, path);
  SysResult w;
  FilterMetrics m = Known();
  ASSERT_TRUE((w = file.Write(m)).ok()) << w.ToString();
  EXPECT_EQ(root.Read("/srv/metrics/kestrune.prom").value_or(""), FormatMetrics(m));

  // Both operations fail, so the write cannot succeed whether the new file is put in place by a
  // rename or by linking its descriptor.
  fs.Fail(FakeFileSystem::Op::kRename, EIO);
  fs.Fail(FakeFileSystem::Op::kLinkFd, EIO);
  // Makes the new text differ from the old, so that the last check can tell which is on disk:
  // rules 12 is the first write, 99 would be the failed one.
  m.rules = 99;
  EXPECT_FALSE((w = file.Write(m)).ok());
  EXPECT_NE(w.message.find(strerror(EIO)), std::string::npos) << w.message;
  EXPECT_EQ(root.Read("/srv/metrics/kestrune.prom").value_or(""), FormatMetrics(Known()));
}

// A folder on the way that is a symbolic link (planted by whoever may write
// the folder that holds it) is not followed: nothing is written, nothing is
// cleaned up where it points, and the reason says which link it was.
TEST(MetricsFile, ASymlinkedFolderOnTheWayIsNotFollowed) {
  struct Case {
    const char* what;
    const char* link;    // made as a link to "elsewhere", below the root
    const char* chosen;  // KESTRUNE_METRICS_FILE, below the root; null: the default
  } cases[] = {
      {"the chosen file's folder", "srv/metrics", "srv/metrics/kestrune.prom"},
      {"a folder above it", "srv", "srv/metrics/kestrune.prom"},
      {"the collector's folder", "var/lib/prometheus/node-exporter", nullptr},
      {"a folder above the collector's", "var/lib", nullptr},
  };
  // Each case has a root of its own, so no link is left over from the case before.
  for (const Case& c : cases) {
    ScopedTestRoot root("metrics");
    std::string target = root.Path("elsewhere");
    // These folders make every case's path resolve through its link. Without them the default path
    // would count as missing in the var/lib case, and Write would return success instead of
    // refusing the link.
    ASSERT_TRUE(MakeParentDirs(target + "/prometheus/node-exporter/x").ok());
    ASSERT_TRUE(MakeParentDirs(target + "/metrics/x").ok());
    // A file of the temporaries' pattern, which a write cleans up beside it.
    const std::string bystander = target + "/.kestrune.prom.AbC123";
    root.Write("/elsewhere/.kestrune.prom.AbC123", "keep");
    std::string link = root.Path(c.link);
    ASSERT_TRUE(MakeParentDirs(link).ok());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << c.what;
    // A null `chosen` gives the empty path, which selects the default under the scratch root.
    MetricsFile file(DefaultFileSystem(), c.chosen != nullptr ? root.Path(c.chosen) : "");
    SysResult w = file.Write(Known());
    EXPECT_FALSE(w.ok()) << c.what;
    // The message must name the link itself: in the second case that is srv, not the srv/metrics
    // below it.
    EXPECT_NE(w.message.find(link + " is a symbolic link, which is not followed"), std::string::npos)
        << c.what << ": " << w.message;
    // Where a followed link would put the file: straight in elsewhere when the last folder is the
    // link (first and third case), in metrics below it for srv, and in prometheus/node-exporter
    // for var/lib.
    for (const char* in : {"/elsewhere/kestrune.prom", "/elsewhere/metrics/kestrune.prom",
                           "/elsewhere/prometheus/node-exporter/kestrune.prom"}) {
      EXPECT_FALSE(root.Read(in).has_value()) << c.what << ": written through the link to " << in;
    }
    // In the first and third case this file lies right beside the place a followed link would lead
    // to, so a clean-up there would have removed it.
    EXPECT_EQ(root.Read("/elsewhere/.kestrune.prom.AbC123").value_or(""), "keep") << c.what;
  }
}

TEST(MetricsFile, PostedSnapshotsAreWrittenByTheirOwnThreadTheLastOneWins) {
  ScopedTestRoot root("metrics");
  std::string path = root.Path("m/kestrune.prom");
  MetricsFile file(DefaultFileSystem(), path);
  FilterMetrics m = Known();
  // How many of the 100 snapshots reach the disk depends on timing, as a newer one replaces one
  // still waiting. Only the last, with rules 100, is certain to be written.
  for (uint64_t i = 1; i <= 100; ++i) {
    m.rules = i;
    file.Post(m);
  }
  // Returns after the writer thread has ended, so the file can be read without racing it.
  file.Stop();
  // Copied before rules becomes 1000 below, to compare with the file once more after the refused
  // Post.
  const FilterMetrics last = m;
  EXPECT_EQ(root.Read("/m/kestrune.prom").value_or(""), FormatMetrics(last));
  m.rules = 1000;
  file.Post(m);  // after Stop: nothing more is written
  // A repeated Stop finds no thread to join and returns; the destructor makes one more such call.
  file.Stop();
  EXPECT_EQ(root.Read("/m/kestrune.prom").value_or(""), FormatMetrics(last));
}

}  // namespace
}  // namespace kestrune
