#pragma once
// The visual verifier: the agent host asks how a task's source and
// candidate render; the program opens a hidden window on the embedded page
// "tabra-verifier.html", which takes its job, reports its stages and
// delivers a result. A verification runs two phases, each in a fresh
// window (the source is measured first, then the candidate against it); a
// probe runs one. At most two jobs at a time; one deadline (5 s for a
// probe, 40 s for a verification) covers the whole request, and every job
// and window is gone when its request ends.
//
// The page's three commands find their job by the label of the calling
// window only; the window may navigate nowhere but to that page on the
// program's own asset origin. Every job event is one JSON line on standard
// error.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::tasks::tabra_verifier {

using core::Json;
template <class T>
using Result = core::Result<T, std::string>;

inline constexpr std::string_view kLabelPrefix = "tabra-verifier-";
inline constexpr std::string_view kPage = "/tabra-verifier.html";
inline constexpr std::size_t kRequestLimit = 29'360'128;
inline constexpr std::size_t kResultLimit = 8'192;

// How the verifier opens and closes its hidden windows.
struct WindowPort {
  std::function<core::Status<>(const std::string& label)> open;
  std::function<void(const std::string& label)> close;
};

struct Deadlines {
  std::chrono::milliseconds probe{5'000};
  std::chrono::milliseconds verify{40'000};
};

// Blocks the calling thread (a host request's) until the job ends.
Result<Json> request(const WindowPort& windows, const Json& request, Deadlines deadlines = {});

// The page's commands, by the calling window's label.
Result<Json> take(const std::string& label);
core::Status<> progress(const std::string& label, const std::string& stage,
                        const std::optional<Json>& facts);
core::Status<> complete(const std::string& label, const Json& result);

// Whether a verifier window may load `url`: only the page itself on the
// program's own scheme, with no port.
bool navigation_allowed(std::string_view url);
bool is_verifier_label(std::string_view label);

// Jobs waiting now (tests).
std::size_t pending_jobs();

}  // namespace ostrel::desktop::tasks::tabra_verifier
