// The notification center under a burst: the history and the banner queue
// alone, and the desktop back-end on a private desktop (Xvfb, session bus,
// mock notification server and status-notifier watcher), where 10,000
// deliveries from a worker must reach the history within a second while
// the tray menu, asked for its layout over D-Bus again and again, answers
// within 20 ms, with the Recent Connections window open; and where, among
// 10,000 allowed and 10 blocked connections in 10 s, each blocked one's
// banner must reach the notification server within 1 s.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <thread>

#include "notification_center/banner_queue.h"
#include "platform/ui/gtk/desktop_session.h"
#include "platform/ui/gtk/ui_gtk.h"
#include "notification_center/notification_history.h"
#include "platform/ui/user_defaults_fake.h"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

// GTK opens its display once per process: one desktop benchmark per run.
bool g_desktop_made = false;

UserNotification Event(int i) {
  UserNotification n;
  std::string app = "app" + std::to_string(i);
  n.title = i % 3 == 0 ? "Block outcon" : "Allow outcon";
  n.informativeText = app + " -> 192.0.2.7:443";
  n.soundName = NSUserNotificationDefaultSoundName;
  n.userInfo = {{"app", app}, {"remoteAddr", "192.0.2.7"}, {"remotePort", "443"},
                {"appPath", "/usr/bin/" + app}};
  if (i % 3 == 0) n.interruptionLevel = NSUserNotificationInterruptionLevelCritical;
  return n;
}

// 10,000 distinct notifications into the history and the banner queue, as
// the back-end's main loop takes them.
void BM_HistoryAndBanners10k(benchmark::State& state) {
  std::vector<UserNotification> events;
  for (int i = 0; i < 10000; ++i) events.push_back(Event(i));
  for (auto _ : state) {
    NotificationHistory history;
    BannerQueue banners;
    size_t shows = 0;
    for (const UserNotification& n : events) {
      history.Add(n, std::chrono::system_clock::now(), Clock::now());
      shows += banners.Deliver(n, Clock::now()).size();
    }
    benchmark::DoNotOptimize(shows);
    if (history.size() != 10000) state.SkipWithError("lost entries");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_HistoryAndBanners10k)->Unit(benchmark::kMillisecond);

// A connection's notification as the notifier delivers it.
UserNotification Connection(const std::string& app, int port, bool blocked) {
  UserNotification n;
  n.title = blocked ? "Block outcon" : "Allow outcon";
  n.informativeText = app + " -> 192.0.2.7:" + std::to_string(port);
  n.soundName = NSUserNotificationDefaultSoundName;
  n.userInfo = {{"app", app},          {"remoteAddr", "192.0.2.7"},
                {"remotePort", std::to_string(port)}, {"appPath", "/usr/bin/" + app},
                {"blocked", blocked ? "1" : "0"}, {"direction", "out"}};
  if (blocked) n.interruptionLevel = NSUserNotificationInterruptionLevelCritical;
  return n;
}

// 10,000 allowed connections of 50 applications to many ports and 10
// blocked ones in 10 s, on the banner queue's own clock, with a server that
// closes what the queue says to close and a tick every 250 ms as the
// back-end's: how long each blocked one waits for its banner.
void BM_BlockedBannerLatencyInABurst(benchmark::State& state) {
  double worst_ms = 0;
  long shown = 0;
  for (auto _ : state) {
    BannerQueue banners;
    Clock::time_point t0 = Clock::now();
    std::map<std::string, Clock::time_point> waiting;  // blocked title -> delivered at
    auto take = [&](const std::vector<BannerQueue::Show>& shows, Clock::time_point now) {
      for (const BannerQueue::Show& s : shows) {
        auto it = s.close ? waiting.end() : waiting.find(s.title);
        if (it == waiting.end()) continue;
        worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(now - it->second).count());
        ++shown;
        waiting.erase(it);
      }
    };
    Clock::time_point next_tick = t0;
    for (int i = 0; i < 10010; ++i) {
      Clock::time_point now = t0 + std::chrono::microseconds(i * 999);
      while (next_tick <= now) {
        BannerQueue::TickResult r = banners.Tick(next_tick);
        take(r.shows, next_tick);
        for (uint64_t b : r.close) take(banners.Closed(b, next_tick), next_tick);
        next_tick += std::chrono::milliseconds(250);
      }
      bool blocked = i % 1001 == 500;
      UserNotification n = blocked ? Connection("blocked" + std::to_string(i / 1001), 8080, true)
                                   : Connection("app" + std::to_string(i % 50), i % 400, false);
      if (blocked) waiting["Blocked: " + n.userInfo["app"] + " \u2192 192.0.2.7:8080"] = now;
      take(banners.Deliver(n, now), now);
    }
    if (!waiting.empty()) state.SkipWithError("a blocked connection never got its banner");
  }
  state.counters["blocked_worst_ms"] = worst_ms;
  state.counters["blocked_shown"] = static_cast<double>(shown) / state.iterations();
}
BENCHMARK(BM_BlockedBannerLatencyInABurst)->Unit(benchmark::kMillisecond);

// Filtering the full history, as the window does for each keystroke.
void BM_HistoryFilter10k(benchmark::State& state) {
  NotificationHistory history;
  for (int i = 0; i < 10000; ++i) history.Add(Event(i), std::chrono::system_clock::now(), Clock::now());
  for (auto _ : state) benchmark::DoNotOptimize(history.Matching("APP99"));
}
BENCHMARK(BM_HistoryFilter10k)->Unit(benchmark::kMicrosecond);

// The desktop back-end on the session that the caller's DesktopSession
// exported, kept to the end of the process; null (the benchmark skipped)
// when it cannot be made.
UserInterface* OpenDesktopUi(benchmark::State& state) {
  static char name[] = "notification_center_bench";
  static char* args[] = {name, nullptr};
  int argc = 1;
  char** argv = args;
  static std::unique_ptr<UserInterface> ui;
  ui = CreateGtkUserInterfaceWithDefaults(std::make_unique<FakeUserDefaults>(), &argc, &argv);
  if (ui == nullptr) {
    state.SkipWithError("no desktop back-end");
    return nullptr;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  return ui.get();
}

void RunFor(std::chrono::milliseconds d) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) usleep(1000);
  }
}

// The whole desktop path, once (a desktop per process).
void BM_DesktopBurst10k(benchmark::State& state) {
  std::string missing = DesktopSession::MissingTools();
  if (!missing.empty()) {
    state.SkipWithError(("no private desktop: " + missing).c_str());
    return;
  }
  if (g_desktop_made) {
    state.SkipWithError("one desktop per process: run this benchmark on its own");
    return;
  }
  g_desktop_made = true;
  DesktopSession desktop;
  if (!desktop.ok()) {
    state.SkipWithError(desktop.error().c_str());
    return;
  }
  desktop.ExportEnvironment();
  UserInterface* ui = OpenDesktopUi(state);
  if (ui == nullptr) return;
  Menu* menu = ui->newMenu();
  for (const char* item : {"Notify Allowed Connections", "Notify Blocked Connections",
                           "Resolve Host Names", "Authorized", "Recent Connections\u2026",
                           "Ignore List...", "Quit KestruneNotify"}) {
    menu->addItemWithTitle(item, item, nullptr)->setState(NSOnState);
  }
  StatusItem* item = ui->systemStatusBar()->statusItemWithLength(NSVariableStatusItemLength);
  item->setMenu(menu);
  std::vector<std::string> items;
  for (int i = 0; i < 200 && items.empty(); ++i) {
    RunFor(std::chrono::milliseconds(50));
    items = desktop.RegisteredItems(std::chrono::milliseconds(0));
  }
  if (items.empty()) {
    state.SkipWithError("the status item did not register");
    return;
  }
  // The look-up asks this process, whose main loop must answer meanwhile.
  std::string bus_name, menu_path;
  std::atomic<bool> found{false};
  std::thread finder([&] {
    bus_name = desktop.BusNameOfProcess(getpid(), items[0], std::chrono::milliseconds(5000));
    if (!bus_name.empty()) menu_path = desktop.ItemProperty(bus_name, items[0], "Menu");
    found = true;
  });
  while (!found) {
    if (!g_main_context_iteration(nullptr, FALSE)) usleep(1000);
  }
  finder.join();
  if (bus_name.empty() || menu_path.empty()) {
    state.SkipWithError("the status item's menu was not found");
    return;
  }

  // A burst of 10,000 with the Recent Connections window closed, then one
  // with it open (as a user watching it would have it); both are reported.
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        ui->defaultUserNotificationCenter()->showDeliveredNotifications();
        RunFor(std::chrono::milliseconds(300));
      }
      std::atomic<bool> done{false};
      std::atomic<long> worst_us{0}, asked{0};
      std::thread asker([&] {
        while (!done) {
          std::chrono::microseconds took;
          if (desktop.MenuLayout(bus_name, menu_path, &took)) {
            worst_us = std::max<long>(worst_us, took.count());
            ++asked;
          }
          usleep(5000);
        }
      });
      RunFor(std::chrono::milliseconds(200));
      long taken = GtkNotificationsTaken(ui);
      size_t calls_before = desktop.NotificationCount();
      Clock::time_point start = Clock::now();
      std::thread worker([&] {
        for (int i = 0; i < 10000; ++i) {
          ui->defaultUserNotificationCenter()->deliverNotification(Event(round * 10000 + i));
        }
      });
      while (GtkNotificationsTaken(ui) < taken + 10000 &&
             Clock::now() - start < std::chrono::seconds(30)) {
        if (!g_main_context_iteration(nullptr, FALSE)) usleep(200);
      }
      double to_history_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      worker.join();
      // The banners that follow and the window's refresh of 10,000 rows
      // fall in these seconds.
      RunFor(std::chrono::milliseconds(2500));
      done = true;
      asker.join();
      std::string tag = round == 0 ? "closed_" : "open_";
      if (round == 1) state.SetIterationTime(to_history_ms / 1000.0);
      state.counters[tag + "to_history_ms"] = to_history_ms;
      state.counters[tag + "menu_worst_ms"] = worst_us / 1000.0;
      state.counters[tag + "menu_asked"] = static_cast<double>(asked);
      state.counters[tag + "server_calls"] =
          static_cast<double>(desktop.NotificationCount() - calls_before);
    }
  }
}
BENCHMARK(BM_DesktopBurst10k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Also on the desktop (the process's one desktop is made again here, by a
// benchmark run on its own: --benchmark_filter=BlockedOnTheDesktop):
// 10,000 allowed and 10 blocked connections delivered by a worker over
// 10 s; for each blocked one, the time from its delivery until the mock
// notification server was asked to show its banner.
void BM_BlockedOnTheDesktop(benchmark::State& state) {
  std::string missing = DesktopSession::MissingTools();
  if (!missing.empty()) {
    state.SkipWithError(("no private desktop: " + missing).c_str());
    return;
  }
  static std::unique_ptr<DesktopSession> desktop;
  if (g_desktop_made) {
    state.SkipWithError("one desktop per process: run this benchmark on its own");
    return;
  }
  g_desktop_made = true;
  desktop = std::make_unique<DesktopSession>();
  if (!desktop->ok()) {
    state.SkipWithError(desktop->error().c_str());
    return;
  }
  desktop->ExportEnvironment();
  UserInterface* ui = OpenDesktopUi(state);
  if (ui == nullptr) return;
  for (auto _ : state) {
    std::mutex mu;
    std::map<std::string, Clock::time_point> delivered;  // blocked title -> when
    std::map<std::string, double> latency_ms;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      size_t seen = 0;
      while (!done) {
        std::vector<NotifyCall> calls = desktop->WaitForNotifications(0, std::chrono::milliseconds(0));
        Clock::time_point now = Clock::now();
        for (; seen < calls.size(); ++seen) {
          std::lock_guard<std::mutex> lock(mu);
          auto it = delivered.find(calls[seen].summary);
          if (it == delivered.end() || latency_ms.count(it->first)) continue;
          latency_ms[it->first] = std::chrono::duration<double, std::milli>(now - it->second).count();
        }
        usleep(10000);
      }
    });
    std::thread worker([&] {
      Clock::time_point t0 = Clock::now();
      for (int i = 0; i < 10010; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 999));
        bool blocked = i % 1001 == 500;
        UserNotification n = blocked ? Connection("blocked" + std::to_string(i / 1001), 8080, true)
                                     : Connection("app" + std::to_string(i % 50), i % 400, false);
        if (blocked) {
          std::lock_guard<std::mutex> lock(mu);
          delivered["Blocked: " + n.userInfo["app"] + " \u2192 192.0.2.7:8080"] = Clock::now();
        }
        ui->defaultUserNotificationCenter()->deliverNotification(n);
      }
    });
    Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(12)) {
      // The server of a desktop closes banners in its own time; this one
      // keeps them, and the back-end closes them past their lifetime.
      if (!g_main_context_iteration(nullptr, FALSE)) usleep(200);
    }
    worker.join();
    done = true;
    watcher.join();
    double worst = 0;
    for (const auto& [title, ms] : latency_ms) worst = std::max(worst, ms);
    state.SetIterationTime(worst / 1000.0);
    state.counters["blocked_shown"] = static_cast<double>(latency_ms.size());
    state.counters["blocked_worst_ms"] = worst;
    if (latency_ms.size() != 10) state.SkipWithError("a blocked connection never got its banner");
  }
}
BENCHMARK(BM_BlockedOnTheDesktop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
