#pragma once
// One exchange's curl handle set up under the client policy. Included only
// by the exchange drivers (the blocking one and the stream loop): it brings
// in curl.
#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/network/https_client.hpp"

namespace ostrel::network {

struct HttpsClient::Shared {
  Shared();
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace detail {

enum class BodyVerdict { go, pause, stop };

struct Transfer {
  Transfer() = default;
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  HttpsClientHandle client;
  HttpsRequest request;
  std::function<bool(const HttpsHead&)> on_head;
  std::function<BodyVerdict(std::span<const char>)> on_body;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  HttpsHead head;
  bool head_done = false;
  bool stopped = false;
  bool address_refused = false;
  bool exempt = false;   // a host of the test connect-to list
  std::size_t sent = 0;  // request body bytes handed to curl
};

// Sets up the handle; an error when the request cannot be sent at all
// (not https, a header with a line break, a time-out already run out).
core::Result<std::unique_ptr<Transfer>, HttpsError> prepare(
    HttpsClientHandle client, HttpsRequest request, std::function<bool(const HttpsHead&)> on_head,
    std::function<BodyVerdict(std::span<const char>)> on_body);

// The error for a transfer that ended with `code` (not CURLE_OK).
HttpsError classify(const Transfer& transfer, CURLcode code);

void global_init();

}  // namespace detail
}  // namespace ostrel::network
