#pragma once
// `ostrel-desktop --headless`: the application on the headless backend,
// driven by JSON lines.
//   in:  {"id": <any JSON>, "window": <label, default "main">,
//         "command": <name>, "args": <object, default {}>}
//   out: {"id": …, "ok": <result>} | {"id": …, "bytes": "<Base64>"} |
//        {"id": …, "error": "<failure>"}             one per invocation
//        {"event": <name>, "window": <label or null for all>, "payload": …}
//   control: {"dialogAnswer": [paths] | null | {"error": text}} scripts the
//        next dialog's answer (cancelled for null); no reply line
//   control: {"addWebview": "<label>"} adds a webview window of that label
//        (a caller other than "main" for tests); no reply line
//   control: {"reload": "<label>"} reloads that webview's page; no reply line
//        {"id": null, "error": "invalid input line: …"}  for a line that is
//        not a well-formed invocation (nothing is invoked); a line that is
//        not JSON but whose "id" member still reads is answered under it
// SIGTERM (ostrel-desktop --headless) ends the input as its end would.
// Each line is served as soon as its line feed arrives, and every reply and
// event is written the moment it exists, so a driver may send one line and
// wait for its answer with input still open. Replies come in completion
// order. At the end of input the runner waits for every pending reply, then
// returns 0 (1 when standard input could not be read).
// The reading starts on the calling thread and passes from there between
// threads of the runner's own pool: a command bound for the command pool,
// read when no other input waits, runs on the thread that read it, so its
// reply waits for no thread to wake. On a pipe
// or a terminal the input is watched meanwhile, and only a line that comes
// before the command ends hands the reading to another thread; otherwise
// (a file) the reading is handed on before the command runs. Lines that
// come together are each posted to the command pool at once.
// Start-up work that runs beside the commands (the agent host's launch) may
// fail: that ends the run as the end of input does. Every line already read
// is still answered (a command that needed what failed gets its error), the
// failure goes to err as a start-up failure, and the status is 1.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <ostream>

#include "platform/webview/app_spec.hpp"

namespace ostrel::desktop {

// Longest input line accepted; longer lines are answered with an error and
// skipped whole.
inline constexpr std::size_t kHeadlessLineLimit = 128u * 1024u * 1024u;

// Builds the application from spec (setup included) and serves the lines of
// the descriptor in_fd until its end. Returns the exit status: 0, or 1 when
// the application cannot be built or in_fd cannot be read (the reason goes
// to err).
// end_input, when given, is called (on any thread) when start-up is
// abandoned: it makes the runner's read of in_fd see the end of input.
int run_headless(webview::AppSpec spec, int in_fd, std::ostream& out, std::ostream& err,
                 std::function<void()> end_input = nullptr);
// The same with the lines written to the descriptor out_fd, each in one
// write. Pipes on either side are widened (to kHeadlessPipeBytes, where the
// system allows it), so that a large reply or request line passes without
// the two ends taking turns at each buffer's worth.
inline constexpr int kHeadlessPipeBytes = 1024 * 1024;
int run_headless(webview::AppSpec spec, int in_fd, int out_fd, std::ostream& err,
                 std::function<void()> end_input = nullptr);

// The kernel id of the thread that reads the input now (0 before the first
// run reads, and while the reader runs a command with the input watched):
// the reading passes from thread to thread, and a SIGTERM handler
// interrupts that thread's read. Safe to call in a signal handler.
pid_t headless_reading_thread();

}  // namespace ostrel::desktop
