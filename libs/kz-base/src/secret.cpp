#include "kz/base/secret.hpp"

#include "kz/base/sodium.hpp"

#include <cstring>
#include <utility>

#include <sodium.h>

namespace kz::base {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

namespace detail {

SecretBuffer::SecretBuffer(std::size_t capacity)
    : data_(capacity ? std::make_unique<std::uint8_t[]>(capacity) : nullptr), capacity_(capacity) {}

SecretBuffer::SecretBuffer(const std::uint8_t* data, std::size_t size, std::size_t capacity)
    : SecretBuffer(capacity < size ? size : capacity) {
  if (size) std::memcpy(data_.get(), data, size);
  size_ = size;
}

SecretBuffer::~SecretBuffer() { wipe(data_.get(), capacity_); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    wipe(data_.get(), capacity_);
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool SecretBuffer::append(const std::uint8_t* data, std::size_t size) noexcept {
  if (size > capacity_ - size_) return false;
  if (size) std::memcpy(data_.get() + size_, data, size);
  size_ += size;
  return true;
}

void SecretBuffer::resize(std::size_t size) noexcept {
  if (size > capacity_) size = capacity_;
  if (size < size_) wipe(data_.get() + size, size_ - size);
  size_ = size;
}

void SecretBuffer::clear() noexcept {
  wipe(data_.get(), size_);
  size_ = 0;
}

}  // namespace detail

bool operator==(const Secret& a, const Secret& b) noexcept {
  return constant_time_equal({a.data(), a.size()}, {b.data(), b.size()});
}

bool operator==(const SecretString& a, const SecretString& b) noexcept {
  return constant_time_equal({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                             {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

}  // namespace kz::base
