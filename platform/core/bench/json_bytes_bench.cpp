#include <benchmark/benchmark.h>

#include "platform/core/json_bytes.hpp"

namespace ostrel::core {
namespace {

std::vector<std::uint8_t> sample(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
  return bytes;
}

void BM_ParseByteMember(benchmark::State& state) {
  auto bytes = sample(static_cast<std::size_t>(state.range(0)));
  std::string text = R"({"input":{"session":"s","bytes":)" + json_byte_array(bytes) + "}}";
  constexpr std::string_view path[] = {"input", "bytes"};
  for (auto _ : state) {
    auto parsed = parse_json_with_bytes(text, path);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseByteMember)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_WriteByteArray(benchmark::State& state) {
  auto bytes = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = json_byte_array(bytes);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteByteArray)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::core

BENCHMARK_MAIN();
