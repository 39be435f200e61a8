// The notifier's per-event costs: a gated event, the whole path to a
// counting notification center (host names off), and the ignore-list test
// against a large list.
#include <benchmark/benchmark.h>

#include "kext_client/fake_kext.h"
#include "notifier/kestrune_notifier.h"
#include "notifier/test_util.h"
#include "platform/process/event_lookups_fake.h"
#include "platform/ui/ui_fake.h"
#include "platform/ui/user_files_fake.h"

namespace kestrune {
namespace {

// A switched-off verdict: the record is dropped before any look-up.
void BM_TLENotifyGated(benchmark::State& state) {
  FakeKext kext;
  FakeEventLookups lookups;
  FakeUserNotificationCenter center(false);
  KestruneNotifier notifier(&center, kext.control(), &lookups);
  KestruneNotifier::notifyAllowedConns(false);
  kestrune_info info = MakeInfo(EventSpec{});
  for (auto _ : state) {
    notifier.TLENotify(&info);
    benchmark::ClobberMemory();
  }
  KestruneNotifier::notifyAllowedConns(true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TLENotifyGated);

// Formatting, the executable path (the real /proc look-up of this process),
// the ignore test against 10,000 entries and delivery to a counting center.
// Argument 1: the real executable-path look-up; 0: a table (the rest alone).
void BM_TLENotifyWholePath(benchmark::State& state) {
  FakeKext kext;
  FakeUserNotificationCenter center(false);
  FakeEventLookups table;
  table.paths[getpid()] = "/usr/bin/curl";
  KestruneNotifier notifier(&center, kext.control(),
                            state.range(0) != 0 ? DefaultEventLookups() : &table);
  KestruneNotifier::resolveHostname(false);
  FakeUserFiles files;
  FakeUserInterface ui;
  std::string xml = "<plist><array>";
  for (int i = 0; i < 10000; ++i) {
    xml += "<dict><key>name</key><string>app" + std::to_string(i) + "</string></dict>";
  }
  files.PutFile(
      "/home/user/Library/Application Support/com.corvitan.KestruneNotify/NotifyIgnoreList.plist",
      xml + "</array></plist>");
  KestruneNotifyIgnoreList list(&files, &ui);
  notifier.setKsNotifyIgnoreList(&list);
  EventSpec s;
  s.pid = getpid();
  kestrune_info info = MakeInfo(s);
  for (auto _ : state) notifier.TLENotify(&info);
  KestruneNotifier::resolveHostname(true);
  if (center.count() != static_cast<long>(state.iterations())) state.SkipWithError("lost events");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TLENotifyWholePath)->Arg(1)->Arg(0);

void BM_IgnoreTest10000(benchmark::State& state) {
  FakeUserFiles files;
  FakeUserInterface ui;
  std::string xml = "<plist><array>";
  for (int i = 0; i < 10000; ++i) {
    xml += "<dict><key>name</key><string>application-" + std::to_string(i) + "</string></dict>";
  }
  files.PutFile(
      "/home/user/Library/Application Support/com.corvitan.KestruneNotify/NotifyIgnoreList.plist",
      xml + "</array></plist>");
  KestruneNotifyIgnoreList list(&files, &ui);
  const std::string names[] = {"application-9999", "application-10000", "curl", "application-1 "};
  size_t i = 0;
  for (auto _ : state) {
    std::string_view name = TrimWhitespace(names[i++ & 3]);
    benchmark::DoNotOptimize(list.containsAppNamed(name));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IgnoreTest10000);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
