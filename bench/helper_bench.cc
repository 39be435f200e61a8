// Helper channel benchmarks.
//
// BM_WriteConfigFileRoundTrip: one "WriteConfigFile" request with a 4 KiB
// text through the real KSHelperTool (started under a socket activator in a
// private root; the local authority grants the right to root), each a new
// connection, with the file written, flushed and renamed. The private root
// lives under KESTRUNE_BENCH_DIR (default /tmp), so the disk's flush cost can
// be told from the helper's own (e.g. KESTRUNE_BENCH_DIR=/dev/shm).
//
// BM_ReadDictionary1MiB: reading and parsing one frame of 1048576 bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "helper_channel/ph_server.h"
#include "helper_channel/ph_test_support.h"
#include "helper_channel/ph_transport.h"
#include "platform/base/test_programs.h"

namespace kestrune {
namespace {

std::string ToolPath() { return TestProgramPath("helper_tool/KSHelperTool"); }

void BM_WriteConfigFileRoundTrip(benchmark::State& state) {
  const char* base = getenv("KESTRUNE_BENCH_DIR");
  std::string prefix = std::string(base != nullptr ? base : "/tmp") + "/phbench";
  ScopedTestRoot root(prefix.c_str());
  SocketActivator tool(PHSocketPath(), ToolPath(), {{"KESTRUNE_ROOT", root.path()}});
  if (!tool.ok() || !tool.WaitForStderr("Starting up", 5000)) {
    state.SkipWithError("KSHelperTool did not start");
    return;
  }
  std::string text;
  while (text.size() < 4096) text += "ksAddApp:org.example.app/192.168.1.0-192.168.1.255/443/0123456789abcdef/x\n";
  text.resize(4096);
  PlistRef request = PHTestCommand("WriteConfigFile", {{"ConfigFileContents", text}});
  for (auto _ : state) {
    PlistRef response;
    int err = PHTestRequest(PHSocketPath(), request, &response);
    if (err != 0 || PHTestResponseError(response) != 0) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteConfigFileRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// A frame of exactly 1048576 bytes: one long text (state.range(0) == 0) or
// many small entries (1), the two ends of what a peer can send.
std::string MegabyteFrame(bool many) {
  PlistRef d = Plist::NewDictionary();
  std::string xml;
  if (many) {
    for (int i = 0; xml.size() < kPHMaxNumberOfKBytes - 200; ++i) {
      d->Set("key" + std::to_string(i), Plist::NewString("value " + std::to_string(i)));
      if (i % 1000 == 0) DefaultPropertyListService()->CFPropertyListCreateData(*d, &xml);
    }
  } else {
    d->Set("ConfigFileContents", Plist::NewString(std::string(kPHMaxNumberOfKBytes - 400, 'a')));
  }
  DefaultPropertyListService()->CFPropertyListCreateData(*d, &xml);
  while (xml.size() > kPHMaxNumberOfKBytes) {  // trim the last entries
    auto& dict = const_cast<Plist::Dictionary&>(d->dictionary());
    dict.erase(std::prev(dict.end()));
    DefaultPropertyListService()->CFPropertyListCreateData(*d, &xml);
  }
  xml.append(kPHMaxNumberOfKBytes - xml.size(), '\n');  // trailing blank lines are allowed
  uint32_t n = static_cast<uint32_t>(xml.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         xml;
}

void BM_ReadDictionary1MiB(benchmark::State& state) {
  std::string frame = MegabyteFrame(state.range(0) != 0);
  int fd = memfd_create("frame", MFD_CLOEXEC);
  if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
    state.SkipWithError("write");
    return;
  }
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    PlistRef dict;
    if (PHReadDictionary(fd, &dict) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(dict);
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_ReadDictionary1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
