#pragma once
// The rows of the dataset commands: dataset_rpc, dataset_pick,
// dataset_csv_pick, dataset_csv_save, dataset_source_pick and
// dataset_external_pick. Each refuses other windows ("DATASET_WINDOW_DENIED")
// and, before anything else runs, a surface without a live activation
// ("DATASET_NOT_ACTIVE"); a picker's dialog is open while no lock is held,
// and its work runs only if the activation it was admitted under still
// stands when the dialog closes.
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::datasets {

core::Status<> register_dataset_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::datasets
