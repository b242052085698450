#include "apps/desktop/reader/reader_open_ingress.hpp"

#include "apps/desktop/reader/open_path_inbox.hpp"
#include "apps/desktop/reader/open_path_inbox_probe.hpp"

namespace ostrel::desktop::reader_open_ingress {
namespace {

constexpr std::string_view kStorageUnavailable = "storage_unavailable";

std::shared_ptr<OpenPathInbox> inbox_of(const webview::AppHandle& app) {
  return app ? app->state().try_get<OpenPathInbox>() : nullptr;
}

}  // namespace

core::Status<> receive(const webview::AppHandle& app, std::vector<std::string> paths,
                       std::string origin) {
  auto inbox = inbox_of(app);
  if (!inbox) return core::fail(std::string(kStorageUnavailable));
  OSTREL_TRY_VOID(inbox->push({std::move(paths), std::move(origin)}));
  write_open_path_inbox_probe(*app, *inbox);
  return flush(app);
}

core::Status<> flush(const webview::AppHandle& app) {
  auto inbox = inbox_of(app);
  auto reader = app ? app->state().try_get<ReaderOpenTarget>() : nullptr;
  if (!reader) return {};
  if (!inbox) return core::fail(std::string(kStorageUnavailable));
  // The inbox stays locked across the reader's store calls: a second launch
  // (pool thread) and an open event (main thread) may flush at once.
  auto drained = inbox->drain_into([&](const OpenPathRequest& request) -> core::Status<> {
    OSTREL_TRY(reader->enqueue_open_paths(request.paths, request.origin));
    return {};
  });
  if (!drained) return drained;
  write_open_path_inbox_probe(*app, *inbox);
  // The event only prompts the pages to look; the intents are stored whether
  // or not it reaches one.
  (void)app->emit(kReaderOpenIntentEvent, core::OrderedJson());
  return {};
}

}  // namespace ostrel::desktop::reader_open_ingress
