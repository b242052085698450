// dataset_rpc and the agent's context reads on a dataset of 50,000 records:
// time per call through the bridge, locks and all.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "apps/desktop/datasets/dataset_bridge.hpp"
#include "apps/desktop/datasets/dataset_rpc.hpp"
#include "apps/desktop/datasets/tests/rows_dataset.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::datasets {
namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 50000;

// A temporary library holding one table of kRecords rows, shared by the benchmarks below. The id
// stays empty when the dataset cannot be created.
struct Fixture {
  fs::path dir;
  std::unique_ptr<DatasetBridge> bridge;
  std::string id;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-dsbench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    bridge = std::make_unique<DatasetBridge>(dir);
    // The digest must equal the one rpc() passes, or each call is refused as retired. The expiry,
    // in Unix milliseconds, falls in the year 2096, so the activation outlives the run.
    bridge->set_activation(DatasetActivation{"bench", 4000000000000});
    // A second handle on the same directory, used only to fill it; the benchmarks go through the
    // bridge's own handle.
    dataset::DatasetStore store(dir);
    auto ref = store.create_with_builder("bench", [](const std::string& dataset_id) {
      // Record 123 becomes "r000123", the row that BM_RpcCellEdit updates.
      const auto rid = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "r%06d", i);
        return std::string(text);
      };
      return testing::rows_state(dataset_id, "Rows", kRecords, rid, 0);
    });
    if (ref) id = ref->id;
  }
  ~Fixture() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call. Each benchmark calls this before its loop, so filling the table is not
// timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Goes through run_with_store, so the time includes the activation check and both locks. The empty
// third argument stands for the reveal callback.
Result<std::string> rpc(const Json& request) {
  auto& f = fixture();
  return f.bridge->run_with_store(
      "bench", [&](const dataset::DatasetStore& store) { return dataset_rpc(store, request, {}); });
}

void BM_RpcSnapshot(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto out = rpc(Json{{"method", "snapshot"}, {"id", f.id}});
    if (!out) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RpcSnapshot)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The count goes up with each call, so within one run no update repeats the value just written: 1,
// then 2, then 3. The edits go to the shared dataset, not to a copy.
void BM_RpcCellEdit(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) {
    auto out = rpc(Json{{"method", "command"},
                        {"id", f.id},
                        {"action",
                         {{"type", "record.update"},
                          {"objectId", "rows"},
                          {"id", "r000123"},
                          {"values", {{"qty", ++i}}}}}});
    if (!out) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RpcCellEdit)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The empty input carries no cursor, so each iteration asks for the same page.
void BM_ContextPage(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto page = f.bridge->context_scope(f.id, "rows", "enumerate", Json::object());
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ContextPage)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_ContextAggregate(benchmark::State& state) {
  auto& f = fixture();
  // Made once before the loop, so that building the request is not part of the time.
  const Json input{
      {"aggregate", {{"operation", "sum"}, {"field", "qty"}, {"excluded", Json::array()}}}};
  for (auto _ : state) {
    auto sum = f.bridge->context_scope(f.id, "rows", "aggregate", input);
    if (!sum) state.SkipWithError(sum.error().c_str());
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ContextAggregate)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace
}  // namespace ostrel::desktop::datasets

BENCHMARK_MAIN();
