#pragma once
// The reader's part of the application: the open-path inbox (and its test
// mirror when test commands are on), the second-launch and open-files hooks,
// the reader store and ReaderBridge made at start-up, the window's drops and
// page loads handed to the bridge, the reader commands, and the start-up
// step that stores the files named on the command line.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop {

core::Status<> install_reader(Installation& installation);

// With the data folder already held, starts opening the reader store on the
// pool at once, for install_reader's step to take; otherwise nothing.
core::Status<> install_reader_store_ahead(Installation& installation);

// The inbox and its hooks alone, for a program without a reader; with
// queue_cold_arguments the command line's files wait in the inbox too.
core::Status<> install_open_path_ingress(Installation& installation, bool queue_cold_arguments);

}  // namespace ostrel::desktop
