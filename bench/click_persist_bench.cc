// What a click on a connection's notification costs once its alert is
// answered, with 10,000 rules in the filter: the click's own set of its rule,
// then the notifier's persist step (ConfGuiPersister: a fresh editor loads
// the filter's switches and rules, renders the file, checks the count, and
// the real KSHelperTool writes /etc/kestrune.conf). The filter is the
// stand-in's server in this process, on a loop thread of its own, with the
// recording authority answering at once, and every channel's peer a user
// other than root, so that each set asks the authority as it does for the
// notifier: the benchmark counts the sets and the questions of each click.
//
// BM_ClickPersists: the click as it is (one set, one question).
// BM_ClickPushingEverythingBack: for comparison, the persist step that pushed
// the six switches and every rule back into the filter before the file was
// written (1 + 6 + N sets, each a question).
//
// Run as root (the helper tool's local authority grants the right to root);
// the private root lives under KESTRUNE_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "config_editor/kestrune_conf_gui.h"
#include "helper_channel/ph_test_support.h"
#include "kext_client/kestrune_client.h"
#include "kext_client/rule_text.h"
#include "kext_standin/standin_server.h"
#include "notifier/conf_gui_persister.h"
#include "platform/auth/authorization.h"
#include "platform/auth/rights_authority_fake.h"
#include "platform/base/test_root.h"
#include "platform/ui/ui_fake.h"

namespace kestrune {
namespace {

constexpr uid_t kUser = 4321;
constexpr int kRules = 10000;

std::string ToolPath() {
  const char* dir = getenv("KESTRUNE_BUILD_DIR");
  return std::string(dir != nullptr ? dir : KESTRUNE_BUILD_DIR_DEFAULT) +
         "/helper_tool/KSHelperTool";
}

// The filter with kRules rules, the helper tool, and an authorization of
// this process's, for as long as a benchmark runs.
class Rig {
 public:
  Rig() : root_(Prefix().c_str()) {
    StandinServer::Options o = StandinServer::DefaultOptions();
    o.authority = &authority_;
    authority_.AnswerAtOnce(kUser, errAuthorizationSuccess);
    o.peer_subject = [](int, AuthorizationSubject* s) {
      s->pid = getpid();
      s->start_time = 1;
      s->uid = kUser;
      return 0;
    };
    o.check_subject = [](const AuthorizationSubject&) { return SubjectCheck::kSame; };
    server_ = std::make_unique<StandinServer>(&loop_, o);
    for (int i = 0; i < kRules; ++i) {
      kestrune_app app{};
      FillAppRecord("app" + std::to_string(i) + "/10.0." + std::to_string(i % 256) + ".*/" +
                        std::to_string(1000 + i % 5000) + "//",
                    true, &app);
      server_->state().Set(KESTRUNER_ADDAPP,
                           std::string(reinterpret_cast<const char*>(&app), sizeof app));
    }
    if (SysResult r = server_->Start(); !r.ok()) {
      error_ = "the filter did not start: " + r.ToString();
      return;
    }
    thread_ = std::thread([this] { loop_.Run(); });
    tool_ = std::make_unique<SocketActivator>(
        PHSocketPath(), ToolPath(),
        std::map<std::string, std::string>{{"KESTRUNE_ROOT", root_.path()}});
    if (!tool_->ok() || !tool_->WaitForStderr("Starting up", 5000)) {
      error_ = "KSHelperTool did not start";
      return;
    }
    if (DefaultAuthorization()->AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults,
                                                    &auth_) != errAuthorizationSuccess) {
      error_ = "no authorization";
    }
  }
  ~Rig() {
    if (auth_ != nullptr)
      DefaultAuthorization()->AuthorizationFree(auth_, kAuthorizationFlagDefaults);
    tool_.reset();
    if (thread_.joinable()) {
      loop_.Stop();
      thread_.join();
    }
  }

  const std::string& error() const { return error_; }
  AuthorizationRef auth() const { return auth_; }
  size_t questions() const { return authority_.questions().size(); }
  // The file as the helper tool wrote it last.
  std::string File() const { return root_.Read(kConfigFilePath).value_or(""); }

 private:
  static std::string Prefix() {
    const char* base = getenv("KESTRUNE_BENCH_DIR");
    return std::string(base != nullptr ? base : "/tmp") + "/clickbench";
  }

  ScopedTestRoot root_;
  FakeRightsAuthority authority_;
  EventLoop loop_;
  std::unique_ptr<StandinServer> server_;
  std::thread thread_;
  std::unique_ptr<SocketActivator> tool_;
  AuthorizationRef auth_ = nullptr;
  std::string error_;
};

// One click each iteration: adding "clickN/*/*//", then (the next
// iteration) removing it, each followed by `persist`.
template <typename Persist>
void Clicks(benchmark::State& state, Persist persist) {
  Rig rig;
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  KestruneClient client;
  size_t questions_before = rig.questions();
  int64_t clicks = 0;
  for (auto _ : state) {
    std::string rule = "click" + std::to_string(clicks / 2) + "/*/*//";
    bool ok = clicks % 2 == 0 ? client.addApp(rule) : client.removeApp(rule);
    persist(rig.auth());
    ++clicks;
    if (!ok) {
      state.SkipWithError("the filter refused the click's set");
      break;
    }
  }
  state.counters["questions_per_click"] =
      static_cast<double>(rig.questions() - questions_before) / static_cast<double>(clicks);
  // The file holds every rule: the persist step wrote what the filter held.
  if (rig.File().find("ksAddApp:app9999/") == std::string::npos) {
    state.SkipWithError("the file was not written with the filter's rules");
  }
}

void BM_ClickPersists(benchmark::State& state) {
  FakeUserInterface ui;
  ConfGuiPersister persister(&ui);
  Clicks(state, [&](AuthorizationRef auth) { persister.persistConfiguration(auth); });
}
BENCHMARK(BM_ClickPersists)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_ClickPushingEverythingBack(benchmark::State& state) {
  FakeUserInterface ui;
  UserInterfaceConfGuiAlerts alerts(&ui);
  Clicks(state, [&](AuthorizationRef auth) {
    ConfGuiServices services;
    services.alerts = &alerts;
    KestruneConfGui conf(services);
    conf.setPrefPaneBundleId(kPrefPaneBundleIdentifier);
    conf.setPrefPaneAuthRef(auth);
    conf.writeKestruneConfiguration();
  });
}
BENCHMARK(BM_ClickPushingEverythingBack)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
