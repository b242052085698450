#pragma once
// The feed area: the one FeedBridge, created and managed in the start-up
// steps before the extension runtime (which pushes the feed application's
// activations into it), and the feed_rpc command.
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop::feeds {

core::Status<> install_feeds(Installation& installation);

}  // namespace ostrel::desktop::feeds
