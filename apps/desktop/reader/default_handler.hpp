#pragma once
// The default application: whether the program is the system's default for
// one handler type of the reader's catalogue, making it so, and the prompt
// the UI may show after the user opened a file with the program from
// outside (prepare hands out a prompt id, acknowledge records the showing,
// decide the user's answer). The eligibility rules live in the reader
// store; this module asks the system through a DefaultAppRegistry.
//
// One change at a time: `setting` is true from the start of a change until
// the system completes it, which may outlast the caller's 120 s wait. The
// prompt lease is the one prompt handed out, in memory only.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/reader/default_app_registry.hpp"
#include "apps/desktop/shell/installation.hpp"
#include "contexts/reader/default_handler.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::reader {
class KnowledgeReaderStore;
}

namespace ostrel::desktop {

inline constexpr std::chrono::seconds kDefaultHandlerSetWait{120};

struct HandlerStatus {
  bool can_set = false;
  std::string default_status = "unknown";  // "self", "other", "unknown"
  // {"platform": "linux", "canSet", "defaultStatus"}
  core::OrderedJson to_json() const;
};

struct PromptOffer {
  std::string prompt_id;
  std::string type_key;
  core::OrderedJson to_json() const;
};

class DefaultHandler {
 public:
  explicit DefaultHandler(std::shared_ptr<DefaultAppRegistry> registry,
                          std::chrono::milliseconds set_wait = kDefaultHandlerSetWait);

  // The content type to act on, or none.
  std::optional<std::string> resolve_type(const reader::default_handler::HandlerType& type);
  HandlerStatus inspect(const reader::default_handler::HandlerType& type);

  // "default_handler_type_unsupported" for a key outside the catalogue.
  core::Result<HandlerStatus> status(std::string_view type_key);
  // Also "default_handler_unavailable", "default_handler_pending",
  // "default_handler_declined".
  core::Result<HandlerStatus> set(std::string_view type_key);
  core::Result<std::optional<PromptOffer>> prepare(reader::KnowledgeReaderStore& store,
                                                   std::string_view intent_id);
  core::Result<bool> acknowledge(reader::KnowledgeReaderStore& store, std::string_view prompt_id);
  core::Status<> decide(reader::KnowledgeReaderStore& store, std::string_view type_key,
                        reader::default_handler::PromptDecision decision);

  bool setting() const { return setting_->load(); }

 private:
  struct PromptLease {
    std::string prompt_id;
    std::string intent_id;
    std::string type_key;
  };
  std::shared_ptr<DefaultAppRegistry> registry_;
  std::chrono::milliseconds set_wait_;
  // Shared with a change still running after its caller stopped waiting.
  std::shared_ptr<std::atomic<bool>> setting_ = std::make_shared<std::atomic<bool>>(false);
  core::Guarded<std::optional<PromptLease>> prompt_;
};

// The DefaultHandler over the system registry, as managed state, and the
// five commands.
core::Status<> install_default_handler(Installation& installation);

}  // namespace ostrel::desktop
