/*
 * Times parsing and writing of JSON that carries a large byte array, and parsing of one long
 * escaped string. Each benchmark builds its input before the timed loop, so only the call under
 * test is measured. Throughput is counted in payload bytes, not in the length of the JSON text.
 */
#include <benchmark/benchmark.h>

#include "platform/core/json.hpp"
#include "platform/core/json_bytes.hpp"
#include "platform/core/json_escape.hpp"

namespace ostrel::core {
namespace {

std::vector<std::uint8_t> sample(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // Repeatable data: 0, 131, 6 and so on. The i >> 7 term shifts the pattern by one every 128
  // bytes, so it does not simply repeat after 256.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
  return bytes;
}

void BM_ParseByteMember(benchmark::State& state) {
  auto bytes = sample(static_cast<std::size_t>(state.range(0)));
  std::string text = R"({"input":{"session":"s","bytes":)" + json_byte_array(bytes) + "}}";
  constexpr std::string_view path[] = {"input", "bytes"};
  for (auto _ : state) {
    auto parsed = parse_json_with_bytes(text, path);
    // Keeps the compiler from dropping a result that nothing reads.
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

// A save's argument: a long note of mixed Chinese and English words with
// quotes, tabs and line feeds, as one JSON string member.
std::string note_text(std::size_t size) {
  constexpr std::string_view words[] = {"meeting", "notes",     "会议",       "记录",  "项目",
                                        "the",     "quarterly", "\"quoted\"", "tab\t", "line\n"};
  std::string text;
  // Whole words are added, so the text may run a few bytes past `size`.
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += words[i % std::size(words)];
    text += ' ';
  }
  return text;
}

void BM_ParseNoteMember(benchmark::State& state) {
  const std::string note = note_text(static_cast<std::size_t>(state.range(0)));
  std::string text = R"({"stableId":"s","text":")";
  // The note holds quotes, tabs and line feeds, which would break the string literal if they were
  // appended raw.
  append_json_escaped(text, note);
  text += "\"}";
  for (auto _ : state) {
    auto parsed = parse_json(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseNoteMember)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::core

// Defines main(), so it may stand only once in the program.
BENCHMARK_MAIN();
