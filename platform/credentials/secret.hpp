#pragma once
// `Secret`: an owned byte buffer for a secret that overwrites itself with
// zeros when it is released, moved from or cleared. Its capacity is fixed at
// creation so that appending never reallocates and leaves a stray copy behind.
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace ostrel::credentials {

// Overwrites bytes with zeros in a way the optimiser may not drop.
void wipe(void* data, std::size_t size);
void wipe(std::span<char> bytes);

class Secret {
 public:
  Secret() = default;
  // Copies the bytes; capacity equals their length.
  explicit Secret(std::string_view bytes);
  // An empty buffer that can take up to `capacity` bytes through append.
  static Secret with_capacity(std::size_t capacity);

  ~Secret();
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // False, leaving the buffer unchanged, when the capacity is exhausted.
  [[nodiscard]] bool append(std::string_view bytes);
  [[nodiscard]] bool push_back(char byte) { return append(std::string_view(&byte, 1)); }
  // Zeros the whole buffer and makes it empty; the capacity stays.
  void clear();

  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

 private:
  void release();
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace ostrel::credentials
