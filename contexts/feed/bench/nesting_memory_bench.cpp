// The memory a feed document's parse takes when its entry's content is
// deeply nested markup, beside the same number of bytes and elements laid
// flat: each parse runs in a child process of its own, and its growth of
// peak resident size is read from /proc (the peak reset at the start). Counters: the two growths in
// KiB, their ratio, and the document's size; the floor is the flat document.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "contexts/feed/infrastructure/parser.hpp"

namespace {

using ostrel::feed::SyndicationParser;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
  return -1;
}

// Peak resident growth, in KiB, of `work` run in a child process.
long peak_growth_kib(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The parent's freed heap would serve the child unseen: handed back
    // first, and the peak counted from here.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    work();
    const long grown = status_kib("VmHWM:") - before;
    (void)!::write(fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(fds[1]);
  long grown = -1;
  if (pid < 0 || ::read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return grown;
}

// An Atom feed (or an RSS one, `rss`) of one entry whose XHTML content (its
// description's markup) is `elements` <div>s, each
// holding `text`, nested one in the next or side by side: the same bytes
// and elements either way. 800,000 empty ones make the 10 MiB the
// transport lets through.
std::string feed_with(int elements, bool nested, const std::string& text, bool rss) {
  std::string body;
  if (nested) {
    for (int i = 0; i < elements; ++i) body += "<div>" + text;
    for (int i = 0; i < elements; ++i) body += "</div>";
  } else {
    for (int i = 0; i < elements; ++i) body += "<div>" + text + "</div>";
  }
  if (rss)
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>F</title><item>"
           "<title>E</title><guid>e</guid><description>" +
           body + "</description></item></channel></rss>";
  return "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>F</title>"
         "<id>urn:f</id><entry><id>urn:e</id><title>E</title><updated>2026-01-01T00:00:00Z"
         "</updated><content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">" +
         body + "</div></content></entry></feed>";
}

void BM_NestedFeedContentMemory(benchmark::State& state) {
  const int elements = static_cast<int>(state.range(0));
  const std::string text = state.range(1) ? "t" : "";
  const bool rss = state.range(2) != 0;
  const std::string nested = feed_with(elements, true, text, rss),
                    flat = feed_with(elements, false, text, rss);
  long nested_kib = 0, flat_kib = 0;
  for (auto _ : state) {
    auto parse = [](const std::string& doc) {
      return [&doc] {
        SyndicationParser parser;
        auto parsed = parser.parse(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
        benchmark::DoNotOptimize(parsed);
        if (!parsed) std::fprintf(stderr, "parse failed\n");
      };
    };
    flat_kib = peak_growth_kib(parse(flat));
    nested_kib = peak_growth_kib(parse(nested));
  }
  state.counters["doc_KiB"] = static_cast<double>(nested.size()) / 1024.0;
  state.counters["flat_KiB"] = static_cast<double>(flat_kib);
  state.counters["nested_KiB"] = static_cast<double>(nested_kib);
  state.counters["nested_over_flat"] =
      flat_kib > 0 ? static_cast<double>(nested_kib) / static_cast<double>(flat_kib) : 0.0;
}
BENCHMARK(BM_NestedFeedContentMemory)
    ->ArgsProduct({{100'000, 800'000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
