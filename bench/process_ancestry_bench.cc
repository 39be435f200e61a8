// The queue engine's walk for answers until an application quits, on the
// real /proc: one process described, a walk that finds its answer two
// generations up, and one that stops at the first parent of another name
// (the common case: no answer in the family).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process/process_ancestry.h"

namespace kestrune {
namespace {

void BM_DescribeOneProcess(benchmark::State& state) {
  ProcessAncestry* a = DefaultProcessAncestry();
  pid_t self = getpid();
  ProcessLink link;
  for (auto _ : state) {
    if (!a->Describe(self, &link).ok()) state.SkipWithError("cannot read /proc");
    benchmark::DoNotOptimize(link);
  }
}
BENCHMARK(BM_DescribeOneProcess);

// A child of this process and its own child, both waiting; this process
// holds the answer.
void BM_WalkToAnAnswerTwoGenerationsUp(benchmark::State& state) {
  int ready[2];
  if (pipe(ready) != 0) return state.SkipWithError("pipe");
  pid_t child = fork();
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      pid_t me = getpid();
      (void)!write(ready[1], &me, sizeof me);
      pause();
      _exit(0);
    }
    pause();
    _exit(0);
  }
  pid_t grandchild = 0;
  if (read(ready[0], &grandchild, sizeof grandchild) != sizeof grandchild) {
    return state.SkipWithError("no grandchild");
  }
  ProcessAncestry* a = DefaultProcessAncestry();
  ProcessLink self;
  if (!a->Describe(getpid(), &self).ok()) return state.SkipWithError("cannot read /proc");
  AncestorMark answer;
  answer.start_time = self.start_time;
  memcpy(answer.exec_name, self.exec_name, sizeof answer.exec_name);
  pid_t me = getpid();
  AncestorMarkLookup lookup = [&](int32_t pid, AncestorMark* m) {
    if (pid != me) return false;
    *m = answer;
    return true;
  };
  for (auto _ : state) {
    AncestorMark found;
    int32_t by = FindCoveringAncestor(a, grandchild, lookup, &found);
    if (by != me) state.SkipWithError("not covered");
    benchmark::DoNotOptimize(by);
  }
  kill(grandchild, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}
BENCHMARK(BM_WalkToAnAnswerTwoGenerationsUp);

// This process, whose parent (a shell, the benchmark's runner) has another
// name: no answer anywhere.
void BM_WalkThatStopsAtAnotherName(benchmark::State& state) {
  ProcessAncestry* a = DefaultProcessAncestry();
  AncestorMarkLookup none = [](int32_t, AncestorMark*) { return false; };
  pid_t self = getpid();
  for (auto _ : state) {
    AncestorMark found;
    benchmark::DoNotOptimize(FindCoveringAncestor(a, self, none, &found));
  }
}
BENCHMARK(BM_WalkThatStopsAtAnotherName);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
