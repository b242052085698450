#pragma once
// dataset_rpc: the UI's one channel to the dataset library. A request
// {"method", ...} names one library operation and its members; the answer is
// that operation's result as compact JSON text, or its error code. The
// caller runs this under the bridge's activation and store locks; the
// outside SQLite import methods take the bridge's candidate lock after them
// (without a bridge no candidate is ever pending).
#include <functional>
#include <string>

#include "apps/desktop/datasets/dataset_bridge.hpp"

namespace ostrel::desktop::datasets {

// Shows a file selected in the file manager; false when that could not start.
using RevealFile = std::function<bool(const std::string& path)>;

Result<std::string> dataset_rpc(const dataset::DatasetStore& store, const Json& request,
                                const RevealFile& reveal, DatasetBridge* bridge = nullptr);

}  // namespace ostrel::desktop::datasets
