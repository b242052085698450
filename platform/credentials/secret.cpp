/*
 * Keeps bytes in a heap block that is zeroed before it is freed. Every path holds size_ at or
 * below capacity_, and the block is null exactly when capacity_ is zero, which is why wipe accepts
 * null.
 */
#include "platform/credentials/secret.hpp"

#include <string.h>
#include <cstring>

namespace ostrel::credentials {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void wipe(std::span<char> bytes) { wipe(bytes.data(), bytes.size()); }

Secret::Secret(std::string_view bytes) : Secret(with_capacity(bytes.size())) {
  if (!bytes.empty()) {
    std::memcpy(data_.get(), bytes.data(), bytes.size());
    size_ = bytes.size();
  }
}

Secret Secret::with_capacity(std::size_t capacity) {
  Secret secret;
  if (capacity != 0) {
    secret.data_ = std::make_unique<char[]>(capacity);
    secret.capacity_ = capacity;
  }
  return secret;
}

Secret::~Secret() { release(); }

Secret::Secret(Secret&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
  // Moving the pointer nulls the source, but the counts are only copied; left alone, a later
  // append to the source would write through null.
  other.size_ = 0;
  other.capacity_ = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::move(other.data_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

bool Secret::append(std::string_view bytes) {
  // Comparing with the room left avoids overflow in a sum: with 10 of 16 bytes used, 6 more fit
  // and 7 are refused.
  if (bytes.size() > capacity_ - size_) return false;
  if (!bytes.empty()) std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

void Secret::clear() {
  wipe(data_.get(), capacity_);
  size_ = 0;
}

void Secret::release() {
  // The whole capacity, not just the length: a cleared buffer may still hold
  // bytes past its current end.
  wipe(data_.get(), capacity_);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace ostrel::credentials
