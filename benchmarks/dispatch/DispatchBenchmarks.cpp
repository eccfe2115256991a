// Cost of the host's calls into the library through its routine arrays, and
// of one frame's delivery of a queued event: nanoseconds and heap
// allocations per call.
//
// Two loads of the test variant of the library: the build itself, and a copy
// in a temporary folder beside a definition file in which action 3
// (Projects_LoopByID, which has no guard and does nothing while the project
// list is empty) takes two text parameters, so that the action measurement
// fetches two parameters without the member doing work of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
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

constexpr std::int32_t kLoopByIdAction = 3;
constexpr std::int32_t kOnErrorCondition = 0;
constexpr std::int32_t kErrorTextExpression = 0;
// A success event with no records: it has the delivery of every ordinary
// event (selection set, condition triggered, selection restored).
constexpr int kQueuedCondition = 2;
constexpr int kQueueBatch = 10000;

MinimalHost shippedDefinition;
MinimalHost twoParameterDefinition;
fs::path temporaryFolder;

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

void BM_RoutedActionTwoTexts(benchmark::State& state) {
  MinimalHost& host = twoParameterDefinition;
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
  if (fetched != 2 * static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("the action did not fetch two parameters per call");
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

BENCHMARK(BM_RoutedActionTwoTexts);
BENCHMARK(BM_RoutedCondition);
BENCHMARK(BM_TextExpression);
BENCHMARK(BM_HandleRunObjectOneEvent);
BENCHMARK(BM_Baseline_HostRoutineCall);
BENCHMARK(BM_Baseline_RecursiveMutex);

// The repository's definition with action 3 declared with two text
// parameters, in the file format the frame reads: the stamp line, then JSON.
bool WriteTwoParameterDefinition(const fs::path& source, const fs::path& target,
                                 std::string& error) {
  std::ifstream in(source, std::ios::binary);
  std::string stamp;
  if (!in || !std::getline(in, stamp)) {
    error = "cannot read " + source.string();
    return false;
  }
  nlohmann::ordered_json root;
  try {
    in >> root;
    nlohmann::ordered_json* language = nullptr;
    for (auto& [key, value] : root.items()) language = &value;  // the last member
    auto& action = language->at("Actions").at(kLoopByIdAction);
    if (action.at("Member") != "Projects_LoopByID") {
      error = "action 3 of the definition is not Projects_LoopByID";
      return false;
    }
    action["Parameters"] = nlohmann::ordered_json::array(
        {{"Text", "ID prefix", "Start of the project IDs to loop over."},
         {"Text", "Second text", "Not read by the member."}});
  } catch (const std::exception& failure) {
    error = std::string("cannot edit the definition: ") + failure.what();
    return false;
  }
  std::ofstream out(target, std::ios::binary);
  out << stamp << '\n' << root.dump(2) << '\n';
  if (!out) {
    error = "cannot write " + target.string();
    return false;
  }
  return true;
}

bool PrepareTwoParameterCopy(const fs::path& library, const fs::path& definition,
                             fs::path& copy, std::string& error) {
  std::string pattern = (fs::temp_directory_path() / "tarnwick-dispatch-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a temporary folder";
    return false;
  }
  temporaryFolder = pattern;
  copy = temporaryFolder / library.filename();
  std::error_code failure;
  fs::copy_file(library, copy, failure);
  if (failure) {
    error = "cannot copy " + library.string() + ": " + failure.message();
    return false;
  }
  fs::path json = copy;
  json.replace_extension("json");
  return WriteTwoParameterDefinition(definition, json, error);
}

// TARNWICK_BENCH_KEEP_COPY=1 keeps the temporary folder, so that a profiler
// can still read the copy's symbols after the run.
void RemoveTemporaryFolder() {
  const char* keep = std::getenv("TARNWICK_BENCH_KEEP_COPY");
  if (temporaryFolder.empty()) return;
  if (keep != nullptr && keep[0] == '1') {
    std::cerr << "dispatch benchmarks: kept " << temporaryFolder.string() << '\n';
    return;
  }
  std::error_code ignored;
  fs::remove_all(temporaryFolder, ignored);
}

int Fail(const std::string& error) {
  std::cerr << "dispatch benchmarks: " << error << '\n';
  RemoveTemporaryFolder();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const fs::path library = TARNWICK_SEAMS_LIBRARY;
  const fs::path definition = TARNWICK_DEFINITION;
  std::string error;
  fs::path copy;
  if (!shippedDefinition.Load(library.string(), error)) return Fail(error);
  if (!PrepareTwoParameterCopy(library, definition, copy, error)) return Fail(error);
  if (!twoParameterDefinition.Load(copy.string(), error)) return Fail(error);

  benchmark::AddCustomContext("library", library.string());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  twoParameterDefinition.Unload();
  shippedDefinition.Unload();
  RemoveTemporaryFolder();
  return 0;
}
