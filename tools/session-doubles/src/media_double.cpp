#include "kz/tools/media_double.hpp"

#include <chrono>
#include <thread>

namespace kz::tools {

void InputSinkDouble::apply_input(const kz::input::InputMsg& m) {
  std::lock_guard lock(rec->mutex);
  rec->applied.push_back(m);
}

void InputSinkDouble::release_all() {
  std::lock_guard lock(rec->mutex);
  ++rec->releases;
}

void InputSinkDouble::clipboard_received(std::span<const std::uint8_t> d) {
  std::lock_guard lock(rec->mutex);
  rec->clipboard.emplace_back(d.begin(), d.end());
}

void InputSinkDouble::file_received(std::span<const std::uint8_t> d) {
  std::lock_guard lock(rec->mutex);
  rec->files.emplace_back(d.begin(), d.end());
}

FrameSourceDouble::FrameSourceDouble(std::shared_ptr<Observed<int>> key_requests,
                                     std::shared_ptr<Observed<bool>> alive)
    : key_requests_(std::move(key_requests)), alive_(std::move(alive)) {
  alive_->store(true);
}

FrameSourceDouble::~FrameSourceDouble() { alive_->store(false); }

FrameSourceDouble::Next FrameSourceDouble::next_encoded_frame() {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ++n_;
  // An IDR slice NAL unit behind a start code, numbered so units differ.
  return kz::encode::EncodedFrame{{0, 0, 0, 1, 0x65, n_}, std::uint64_t(n_) * 3000, true};
}

std::expected<std::unique_ptr<kz::encode::FrameSource>, kz::encode::MediaError> MediaDouble::start_frame_source() {
  if (source_error) return std::unexpected(*source_error);
  std::lock_guard lock(mutex_);
  ++sources_started;
  return std::make_unique<FrameSourceDouble>(key_requests, source_alive);
}

std::expected<std::unique_ptr<kz::input::InputSink>, kz::encode::MediaError> MediaDouble::open_input_sink() {
  if (sink_error) return std::unexpected(*sink_error);
  auto s = std::make_unique<InputSinkDouble>();
  std::lock_guard lock(mutex_);
  sink = s->rec;
  return s;
}

std::shared_ptr<InputRecord> MediaDouble::last_sink() const {
  std::lock_guard lock(mutex_);
  return sink;
}

int MediaDouble::started_sources() const {
  std::lock_guard lock(mutex_);
  return sources_started;
}

}  // namespace kz::tools
