// Cost of the host's calls into the library through its routine arrays, of
// one frame's delivery of a queued event, and of two typical actions:
// nanoseconds and heap allocations per call.
//
// Two instances of the test variant of the library: one as created, and one
// given a login and a list of 100 projects through a test seam, so that
// selecting by name does the work of a game's call without a service.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "CountingAllocator.h"
#include "MinimalHost.h"

namespace fs = std::filesystem;
using DispatchBench::Calls;
using DispatchBench::CountingScope;
using DispatchBench::HeapCounts;
using DispatchBench::MinimalHost;

namespace {

constexpr std::int32_t kRefreshAction = 1;
constexpr std::int32_t kLoopByIdAction = 3;
constexpr std::int32_t kSelectByNameAction = 4;
constexpr int kListedProjects = 100;
constexpr std::int32_t kOnErrorCondition = 0;
constexpr std::int32_t kErrorTextExpression = 0;
// A success event with no records: it has the delivery of every ordinary
// event (selection set, condition triggered, selection restored).
constexpr int kQueuedCondition = 2;
constexpr int kQueueBatch = 10000;

MinimalHost shippedDefinition;
MinimalHost listedProjects;

void ReportHeap(benchmark::State& state, const HeapCounts& counts) {
  using benchmark::Counter;
  state.counters["allocs/call"] = Counter(static_cast<double>(counts.news), Counter::kAvgIterations);
  state.counters["frees/call"] =
      Counter(static_cast<double>(counts.deletes), Counter::kAvgIterations);
  state.counters["mallocs/call"] =
      Counter(static_cast<double>(counts.mallocs), Counter::kAvgIterations);
}

void ReportHostCalls(benchmark::State& state, const char* name, std::uint64_t calls) {
  state.counters[name] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
}

bool CheckNoMessageBox(benchmark::State& state, std::uint64_t boxesBefore) {
  if (Calls().messageBoxes == boxesBefore) return true;
  state.SkipWithError("the library showed a message box during the calls");
  return false;
}

void BM_RoutedActionOneText(benchmark::State& state) {
  MinimalHost& host = shippedDefinition;
  const std::uint64_t boxes = Calls().messageBoxes;
  const std::uint64_t fetches = Calls().fetchParameter;
  CountingScope heap;
  for (auto _ : state) {
    benchmark::DoNotOptimize(host.CallAction(kLoopByIdAction));
  }
  ReportHeap(state, heap.Finish());
  const std::uint64_t fetched = Calls().fetchParameter - fetches;
  ReportHostCalls(state, "fetches/call", fetched);
  if (!CheckNoMessageBox(state, boxes)) return;
  if (fetched != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("the action did not fetch one parameter per call");
}

// A4 finding the last of 100 listed projects by its name (the host's text
// parameter), ignoring case: a call that does work on the host's thread.
void BM_SelectProjectByNameAmong100(benchmark::State& state) {
  MinimalHost& host = listedProjects;
  const std::uint64_t boxes = Calls().messageBoxes;
  const std::uint64_t requests = Calls().requestHandle.load();
  CountingScope heap;
  for (auto _ : state) {
    benchmark::DoNotOptimize(host.CallAction(kSelectByNameAction));
  }
  ReportHeap(state, heap.Finish());
  if (!CheckNoMessageBox(state, boxes)) return;
  if (Calls().requestHandle.load() != requests)
    state.SkipWithError("the selection reported an error: the project was not found");
}

// A1 without a login: its guard fails and reports, which queues an error and
// asks for a handle call. The queue is drained every kQueueBatch calls with
// timing and counting paused.
void BM_ActionWhoseGuardFails(benchmark::State& state) {
  MinimalHost& host = shippedDefinition;
  const std::uint64_t boxes = Calls().messageBoxes;
  const std::uint64_t requests = Calls().requestHandle.load();
  int left = kQueueBatch;
  CountingScope heap;
  for (auto _ : state) {
    if (left-- == 0) {
      state.PauseTiming();
      heap.Pause();
      while (host.Handle() == 0) {
      }
      left = kQueueBatch - 1;
      heap.Resume();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(host.CallAction(kRefreshAction));
  }
  const HeapCounts counts = heap.Finish();
  const std::uint64_t reported = Calls().requestHandle.load() - requests;
  while (host.Handle() == 0) {
  }
  ReportHeap(state, counts);
  ReportHostCalls(state, "requestHandle/call", reported);
  if (!CheckNoMessageBox(state, boxes)) return;
  if (reported != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("the guard did not report once per call");
}

void BM_RoutedCondition(benchmark::State& state) {
  MinimalHost& host = shippedDefinition;
  const std::uint64_t boxes = Calls().messageBoxes;
  std::uint64_t wrong = 0;
  CountingScope heap;
  for (auto _ : state) {
    const auto result = host.CallCondition(kOnErrorCondition);
    wrong += result != 1;
  }
  ReportHeap(state, heap.Finish());
  if (!CheckNoMessageBox(state, boxes)) return;
  if (wrong != 0) state.SkipWithError("the condition did not answer true");
}

void BM_TextExpression(benchmark::State& state) {
  MinimalHost& host = shippedDefinition;
  const std::uint64_t boxes = Calls().messageBoxes;
  const std::uint64_t spaces = Calls().stringSpace;
  std::uint64_t wrong = 0;
  CountingScope heap;
  for (auto _ : state) {
    const auto text = reinterpret_cast<const char16_t*>(host.CallExpression(kErrorTextExpression));
    wrong += text == nullptr || text[0] != u'\0' || (host.Object().flags & 0x8000) == 0;
  }
  ReportHeap(state, heap.Finish());
  ReportHostCalls(state, "stringSpace/call", Calls().stringSpace - spaces);
  if (!CheckNoMessageBox(state, boxes)) return;
  if (wrong != 0) state.SkipWithError("the expression did not answer an empty host text");
}

void BM_HandleRunObjectOneEvent(benchmark::State& state) {
  MinimalHost& host = shippedDefinition;
  if (!host.HasQueueSeam()) {
    state.SkipWithError("the library has no TarnwickTestQueueEvents");
    return;
  }
  const std::uint64_t boxes = Calls().messageBoxes;
  const std::uint64_t triggersBefore = Calls().triggerCondition;
  std::uint64_t triggersWhileQueuing = 0;
  int left = 0;
  // Counting covers the timed calls only, not the queuing.
  CountingScope heap;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      heap.Pause();
      const std::uint64_t triggers = Calls().triggerCondition;
      host.QueueEvents(kQueuedCondition, kQueueBatch);
      triggersWhileQueuing += Calls().triggerCondition - triggers;
      left = kQueueBatch;
      heap.Resume();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(host.Handle());
    --left;
  }
  const HeapCounts counts = heap.Finish();
  const std::uint64_t delivered =
      Calls().triggerCondition - triggersBefore - triggersWhileQueuing;
  // Whatever is still queued is delivered after the timed loop, so every run
  // starts empty.
  while (host.Handle() == 0) {
  }
  ReportHeap(state, counts);
  ReportHostCalls(state, "triggers/call", delivered);
  if (!CheckNoMessageBox(state, boxes)) return;
  if (delivered != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("a handle call did not deliver exactly one event");
}

// Floors on this machine, for reading the figures above: one call of a host
// routine through the run header, as the frame makes for every parameter,
// and one lock and unlock of an uncontended re-entrant lock, as the
// extension's members take.
void BM_Baseline_HostRoutineCall(benchmark::State& state) {
  MinimalHost& host = shippedDefinition;
  Marrowkit::RunObject* object = &host.Object();
  for (auto _ : state) {
    benchmark::DoNotOptimize(object);
    benchmark::DoNotOptimize(object->runHeader->fetchParameter(object, 0, 0));
  }
}

void BM_Baseline_RecursiveMutex(benchmark::State& state) {
  std::recursive_mutex lock;
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_RoutedActionOneText);
BENCHMARK(BM_SelectProjectByNameAmong100);
BENCHMARK(BM_ActionWhoseGuardFails);
BENCHMARK(BM_RoutedCondition);
BENCHMARK(BM_TextExpression);
BENCHMARK(BM_HandleRunObjectOneEvent);
BENCHMARK(BM_Baseline_HostRoutineCall);
BENCHMARK(BM_Baseline_RecursiveMutex);

int Fail(const std::string& error) {
  std::cerr << "dispatch benchmarks: " << error << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const fs::path library = TARNWICK_SEAMS_LIBRARY;
  std::string error;
  if (!shippedDefinition.Load(library.string(), error)) return Fail(error);
  if (!listedProjects.Load(library.string(), error)) return Fail(error);
  if (!listedProjects.HasListSeam()) return Fail("the library has no TarnwickTestListProjects");
  listedProjects.ListProjects(kListedProjects, u"bench");  // the host's text parameter

  benchmark::AddCustomContext("library", library.string());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  listedProjects.Unload();
  shippedDefinition.Unload();
  return 0;
}
