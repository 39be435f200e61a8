// The notifier's per-event costs: a gated event, the whole path to a
// counting notification center (host names off), a burst of new addresses
// behind a resolver that never answers, a question about a new address
// behind that resolver, and the ignore-list test against a large list.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "kext_client/fake_kext.h"
#include "notifier/kestrune_notifier.h"
#include "notifier/question_asker.h"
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

// A resolver that never answers (every lookup blocks until the end of the
// run) and 1,000 events, each with an address not seen before: the time until
// all of them have reached the notification center. The lookup threads fill
// up after the first few events, each of which waits its 250 ms; the others
// are shown at once with their addresses.
void BM_TLENotifyDeadResolver(benchmark::State& state) {
  constexpr int kEvents = 1000;
  std::vector<kestrune_info> records;
  for (int i = 0; i < kEvents; ++i) {
    EventSpec s;
    s.addr = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    records.push_back(MakeInfo(s));
  }
  KestruneNotifier::resolveHostname(true);
  for (auto _ : state) {
    state.PauseTiming();
    FakeKext kext;
    FakeEventLookups lookups;
    lookups.Hold();
    FakeUserNotificationCenter center(false);
    auto notifier = std::make_unique<KestruneNotifier>(&center, kext.control(), &lookups);
    state.ResumeTiming();
    for (const kestrune_info& info : records) notifier->TLENotify(&info);
    state.PauseTiming();
    if (center.count() != kEvents) state.SkipWithError("lost events");
    // The notifier goes without waiting for its lookups; the fake, last,
    // lets them return.
    notifier.reset();
    lookups.Release();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_TLENotifyDeadResolver)->Unit(benchmark::kMillisecond)->Iterations(3);

// Ask's question for an address not seen before, behind a resolver that
// never answers: from the record to the window's Ask (the lookup started,
// not waited for), then its end. The lookups fill up and the oldest waiting
// ones are dropped, as behind a dead resolver.
class NoWindow : public QuestionWindow {
 public:
  void Ask(const ConnectionQuestion& q, size_t, Answer) override {
    benchmark::DoNotOptimize(q.text.data());
  }
  void Withdraw(uint32_t) override {}
  void Update(const ConnectionQuestion&) override {}
};

void BM_QuestionDeadResolver(benchmark::State& state) {
  FakeEventLookups lookups;
  lookups.Hold();
  auto pool = std::make_shared<HostNameLookups>(&lookups);
  NoWindow window;
  QuestionAsker asker(&window, nullptr, pool, [](std::function<void()>) {});
  KestruneNotifier::resolveHostname(true);
  uint32_t id = 0;
  for (auto _ : state) {
    ++id;
    QuestionEvent q;
    q.id = id;
    q.conn.pid = 4242;
    q.conn.name = "curl";
    Endpoint::FromText("10." + std::to_string(id >> 16 & 255) + "." +
                           std::to_string(id >> 8 & 255) + "." + std::to_string(id & 255),
                       443, &q.conn.remote);
    q.seconds = 30;
    q.protocol = 6;
    asker.OnRecord(EncodeQuestionEvent(q));
    QuestionEvent end;
    end.end = true;
    end.id = id;
    asker.OnRecord(EncodeQuestionEvent(end));
  }
  state.SetItemsProcessed(state.iterations());
  pool.reset();
  lookups.Release();
}
BENCHMARK(BM_QuestionDeadResolver);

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
