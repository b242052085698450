#include "platform/credentials/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace ostrel::credentials {
namespace {

// Items are matched on the two attributes alone, not on the schema name, so
// an item under (service, account) is the same item whoever created it.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.ostrel.credentials.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// A cancellable that fires after the call limit, from a thread of its own.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    try {
      timer_ = std::thread([this, limit] {
        std::unique_lock lock(mutex_);
        if (!done_cv_.wait_for(lock, limit, [this] { return done_; }))
          g_cancellable_cancel(cancellable_);
      });
    } catch (const std::system_error&) {
      // Out of threads: the call still runs, bounded only by D-Bus itself.
    }
  }
  ~CallDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    if (timer_.joinable()) timer_.join();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread timer_;
};

StoreFailure take_failure(GError* error, const char* what) {
  StoreFailure failure{what};
  if (error != nullptr) {
    // GLib and Secret Service messages name objects and paths, never values.
    failure.detail += ": ";
    failure.detail += error->message;
    g_error_free(error);
  }
  return failure;
}

}  // namespace

core::Result<std::optional<Secret>, StoreFailure> SecretServiceStore::read(
    const KeychainEntry& entry) const {
  CallDeadline deadline(call_limit_);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(
      credential_schema(), deadline.cancellable(), &error, "service", entry.service.c_str(),
      "account", entry.account.c_str(), nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return core::fail(take_failure(error, "secret service lookup failed"));
  }
  if (value == nullptr) return std::optional<Secret>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  Secret secret(std::string_view(bytes, length));
  // SecretValue keeps its bytes in libsecret's secure memory, which is
  // zeroed when freed.
  secret_value_unref(value);
  return std::optional<Secret>(std::move(secret));
}

core::Status<StoreFailure> SecretServiceStore::write(const KeychainEntry& entry,
                                                     std::string_view secret) const {
  CallDeadline deadline(call_limit_);
  GError* error = nullptr;
  GHashTable* attributes =
      secret_attributes_build(credential_schema(), "service", entry.service.c_str(), "account",
                              entry.account.c_str(), nullptr);
  // Items matching on service and account, whoever made them (another
  // client may have added attributes of its own).
  GList* found = secret_service_search_sync(
      nullptr, credential_schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
      deadline.cancellable(), &error);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  bool written = error == nullptr;
  if (written && found != nullptr) {
    // Change the data of what is there, so every reader of the pair sees
    // the new secret.
    for (GList* node = found; node != nullptr && written; node = node->next) {
      written = secret_item_set_secret_sync(SECRET_ITEM(node->data), value, deadline.cancellable(),
                                            &error) &&
                error == nullptr;
    }
  } else if (written) {
    // The label shows in keyring managers; handles are not secrets.
    const std::string label = entry.service + " " + entry.account;
    written = secret_password_storev_binary_sync(credential_schema(), attributes,
                                                 SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                 deadline.cancellable(), &error) &&
              error == nullptr;
  }
  secret_value_unref(value);
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(attributes);
  if (!written) return core::fail(take_failure(error, "secret service store failed"));
  return {};
}

core::Status<StoreFailure> SecretServiceStore::erase(const KeychainEntry& entry) const {
  CallDeadline deadline(call_limit_);
  GError* error = nullptr;
  // FALSE without an error means nothing matched, which is success here.
  secret_password_clear_sync(credential_schema(), deadline.cancellable(), &error, "service",
                             entry.service.c_str(), "account", entry.account.c_str(), nullptr);
  if (error != nullptr) return core::fail(take_failure(error, "secret service clear failed"));
  return {};
}

}  // namespace ostrel::credentials
