#pragma once
// The private credential pipe: `ostrel-native-host --credential-stdio` reads
// one request from standard input to its end, stores or removes one secret
// in the system keychain, and writes one answer line to standard output.
// Secrets travel only through this pipe: never on a command line, in the
// environment or in a file, and nothing is written to standard error.
//
//   {"operation":"store","handle":H,"secret":S}  ->  {"ok":true}
//   {"operation":"remove","handle":H}             ->  {"error":"<code>"}
#include <cstddef>

#include "platform/core/result.hpp"

namespace ostrel::credentials {

// At most this much input is accepted; one byte more is read to tell.
inline constexpr std::size_t kMaxPipeRequestBytes = 65536;

// Reads the request from `input_fd` up to end of stream (at most 65537
// bytes), performs it on the keychain service
// "com.ostrel.runvale.credentials.v1" and writes the answer to `output_fd`.
// The input bytes and the secret are zeroed on every path. Fails (with the
// errno) only when the answer cannot be written.
core::Status<int> serve(int input_fd, int output_fd);

// The whole one-shot mode for the native host's entry: serves standard input
// and output and returns the exit status, which is always 0.
int run_credential_stdio(int input_fd = 0, int output_fd = 1);

}  // namespace ostrel::credentials
