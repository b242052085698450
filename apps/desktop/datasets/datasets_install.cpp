#include "apps/desktop/datasets/datasets_install.hpp"

#include "apps/desktop/datasets/dataset_bridge.hpp"
#include "apps/desktop/datasets/dataset_commands.hpp"

namespace ostrel::desktop::datasets {

core::Status<> install_datasets(Installation& installation) {
  // Managed before the extension runtime starts, which pushes activations
  // into it from its first snapshot on.
  auto bridge = std::make_shared<DatasetBridge>(installation.options.app_data_dir);
  installation.spec.state->manage(bridge);
  // The agent's context owner reads the dataset under its port.
  installation.spec.state->manage(std::static_pointer_cast<DatasetContext>(bridge));
  return register_dataset_commands(installation.commands);
}

}  // namespace ostrel::desktop::datasets
