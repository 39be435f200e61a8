// Rule filling, one switch setter over the Linux channel, and the executable
// digest of a large file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "kext_client/kestrune_client.h"
#include "kext_client/rule_text.h"
#include "kext_client/sha1_digest.h"
#include "platform/base/log.h"
#include "platform/base/test_root.h"
#include "platform/kernctl/kernctl_test_server.h"

namespace kestrune {
namespace {

void BM_FillAppRecordWithRanges(benchmark::State& state) {
  const char* rules[] = {"app/192.168.1.10-20/8000-8080", "ssh/10.0.0.*/22//",
                         "curl/1.2.3.4/443/0123456789abcdef0123456789abcdef01234567/usr/bin/curl",
                         "Safari"};
  size_t i = 0;
  for (auto _ : state) {
    kestrune_app app;
    memset(&app, 0, sizeof(app));
    FillAppRecord(rules[i++ & 3], true, &app);
    benchmark::DoNotOptimize(app);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FillAppRecordWithRanges);

// One cfgKextEnabled: connect, set, close, against a listening control that
// answers at once (the stand-in's cost is its own benchmark).
void BM_SwitchSetterRoundTrip(benchmark::State& state) {
  ScopedTestRoot root("kbench");
  KernctlTestServer server(root.path(), kKextControlName,
                           [](const kernctl_wire::RequestHeader&, const std::string&) {
                             return KernctlTestServer::Answer{KernctlTestServer::Reply(0, 0, ""),
                                                              false};
                           },
                           /*serve_inline=*/true);
  KestruneClient client;
  for (auto _ : state) {
    if (!client.cfgKextEnabled(1)) state.SkipWithError("set failed");
  }
  server.Stop();
}
BENCHMARK(BM_SwitchSetterRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The floor for the setter: a bare UNIX-socket connect, request, reply and
// close against the same listening control.
void BM_BareSocketRoundTrip(benchmark::State& state) {
  ScopedTestRoot root = ScopedTestRoot::Folder("kbench");
  KernctlTestServer server(root.path(), kKextControlName,
                           [](const kernctl_wire::RequestHeader&, const std::string&) {
                             return KernctlTestServer::Answer{KernctlTestServer::Reply(0, 0, ""),
                                                              false};
                           },
                           /*serve_inline=*/true);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  strncpy(sun.sun_path, server.path().c_str(), sizeof(sun.sun_path) - 1);
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0) {
      state.SkipWithError("connect");
      close(fd);
      break;
    }
    char req[20] = {1, 0, 0, 0, 3, 0, 0, 0, 8};
    char reply[16];
    if (send(fd, req, sizeof(req), 0) != sizeof(req) || recv(fd, reply, 16, MSG_WAITALL) != 16) {
      state.SkipWithError("io");
    }
    close(fd);
  }
  server.Stop();
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Digest of a 256 MiB file that is in the page cache (read once before).
void BM_SHA1DigestOfFile256M(benchmark::State& state) {
  const char* path = getenv("KESTRUNE_BENCH_FILE");
  std::string file = path ? path : "/tmp/kestrune_bench_256m";
  if (!path) {
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    std::string block(1 << 20, 'k');
    for (int i = 0; i < 256; ++i) {
      block[0] = static_cast<char>(i);
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    close(fd);
  }
  SHA1DigestOfFile(file, 4096);  // warm the page cache
  for (auto _ : state) {
    auto d = SHA1DigestOfFile(file, 4096);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * (256LL << 20));
  if (!path) unlink(file.c_str());
}
BENCHMARK(BM_SHA1DigestOfFile256M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
