// Rendering a configuration of 10,000 rules and parsing that file back (the
// target is 20 ms or less for each), plus a whole write with its fsync.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/kestrune_conf.h"
#include "platform/base/system_paths.h"
#include "platform/base/test_root.h"
#include "kext_client/fake_kext.h"
#include "platform/base/root_prefix.h"

namespace kestrune {
namespace {

// Rules shaped like the notifier's: name, address, port, digest and path;
// one in ten has a blank in its name and is written between quotes.
std::vector<std::string> MakeRules(size_t n) {
  std::vector<std::string> rules;
  rules.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string name = (i % 10 == 0 ? "My App " : "app") + std::to_string(i);
    rules.push_back(name + "/10.0." + std::to_string(i % 256) + ".*/" +
                    std::to_string(1000 + i % 60000) +
                    "/0123456789abcdef0123456789abcdef01234567/usr/lib/app" + std::to_string(i) +
                    "/bin/" + name);
  }
  return rules;
}

// A private KESTRUNE_ROOT for the length of one benchmark.
class TempRoot {
 public:
  TempRoot() { std::filesystem::create_directories(root_.path() + "/etc"); }

 private:
  ScopedTestRoot root_{"kconfbench"};
};

struct Model {
  FakeKext kext;
  std::vector<AppEntry> list;
  explicit Model(size_t n) {
    std::vector<std::string> rules = MakeRules(n);
    for (const auto& r : rules) list.push_back(AppEntry{r});
    kext.set_apps(std::move(rules));
    kestrune_stats s{};
    s.kextEnabled = 1;
    s.logLevel = 2;
    kext.set_stats(s);
  }
};

void BM_RenderConfiguration(benchmark::State& state) {
  TempRoot root;
  Model m(static_cast<size_t>(state.range(0)));
  KestruneConf conf(m.kext.control());
  conf.setKextEnabled(1);
  size_t bytes = 0;
  for (auto _ : state) {
    // Each rendering may drop the list on a mismatch, so hand it a fresh copy
    // (outside the timing).
    state.PauseTiming();
    conf.setAppList(m.list);
    state.ResumeTiming();
    std::optional<std::string> text = conf.transformConfToString();
    if (!text) state.SkipWithError("rendering gave none");
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderConfiguration)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ParseConfigurationFile(benchmark::State& state) {
  TempRoot root;
  Model m(static_cast<size_t>(state.range(0)));
  KestruneConf conf(m.kext.control());
  conf.setAppList(m.list);
  std::optional<std::string> text = conf.transformConfToString();
  std::string bytes;
  TextEncoding encoding = state.range(1) ? TextEncoding::kUTF16LE : TextEncoding::kUTF8;
  EncodeText(*text, encoding, &bytes);
  std::ofstream(RootPath(kConfigFilePath), std::ios::binary) << bytes;
  for (auto _ : state) {
    // Reading, decoding and splitting the whole file into line records.
    conf.setConfigFileArray(std::nullopt);
    conf.readConfigFile();
    if (!conf.configFileArray() || conf.configFileArray()->size() != static_cast<size_t>(state.range(0)) + 12) {
      state.SkipWithError("parse gave the wrong number of records");
    }
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ParseConfigurationFile)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->ArgNames({"rules", "utf16"})
    ->Unit(benchmark::kMillisecond);

// The whole base-class write: load from the filter model, render, replace the
// file (fsync included, so this depends on the disk).
void BM_WriteConfigurationToFile(benchmark::State& state) {
  TempRoot root;
  Model m(static_cast<size_t>(state.range(0)));
  KestruneConf conf(m.kext.control());
  for (auto _ : state) {
    if (conf.writeConfigurationToFile() != 0) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteConfigurationToFile)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
