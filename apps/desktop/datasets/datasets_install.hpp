#pragma once
// The dataset area: the one DatasetBridge, managed from assembly on, and its
// six commands, dataset_rpc and the five file dialogs. Every command answers
// the "main" window only and runs under the live dataset activation.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop::datasets {

core::Status<> install_datasets(Installation& installation);

}  // namespace ostrel::desktop::datasets
