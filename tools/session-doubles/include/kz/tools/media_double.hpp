// A media backend without a screen: its frame source hands out one small
// access unit per call, its input sink records what reaches it. Records can
// be read from another thread while the session runs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kz/encode/media_backend.hpp"
#include "kz/input/input_sink.hpp"
#include "kz/tools/observed.hpp"

namespace kz::tools {

// What one sink received; outlives the sink, which the session owns.
struct InputRecord {
  mutable std::mutex mutex;  // the session writes, tests read
  std::vector<kz::input::InputMsg> applied;
  int releases = 0;
  std::vector<std::vector<std::uint8_t>> clipboard, files;

  std::vector<kz::input::InputMsg> applied_copy() const {
    std::lock_guard lock(mutex);
    return applied;
  }
  int release_count() const {
    std::lock_guard lock(mutex);
    return releases;
  }
};

class InputSinkDouble final : public kz::input::InputSink {
 public:
  std::shared_ptr<InputRecord> rec = std::make_shared<InputRecord>();
  void apply_input(const kz::input::InputMsg& m) override;
  void release_all() override;
  void clipboard_received(std::span<const std::uint8_t> d) override;
  void file_received(std::span<const std::uint8_t> d) override;
};

// One access unit per call (after a short pause, like a capture at a few
// hundred frames a second); counts key-frame requests; `alive` is true while
// the source exists.
class FrameSourceDouble final : public kz::encode::FrameSource {
 public:
  FrameSourceDouble(std::shared_ptr<Observed<int>> key_requests, std::shared_ptr<Observed<bool>> alive);
  ~FrameSourceDouble() override;
  Next next_encoded_frame() override;
  void request_key_frame() override { ++*key_requests_; }

 private:
  std::shared_ptr<Observed<int>> key_requests_;
  std::shared_ptr<Observed<bool>> alive_;
  std::uint8_t n_ = 0;
};

class MediaDouble final : public kz::encode::MediaBackend {
 public:
  // Set before the session starts: the start fails with this error.
  std::optional<kz::encode::MediaError> source_error;
  std::optional<kz::encode::MediaError> sink_error;
  int sources_started = 0;
  std::shared_ptr<InputRecord> sink;  // what the last sink opened received
  std::shared_ptr<Observed<int>> key_requests = std::make_shared<Observed<int>>(0);
  std::shared_ptr<Observed<bool>> source_alive = std::make_shared<Observed<bool>>(false);

  std::expected<std::unique_ptr<kz::encode::FrameSource>, kz::encode::MediaError> start_frame_source() override;
  std::expected<std::unique_ptr<kz::input::InputSink>, kz::encode::MediaError> open_input_sink() override;

  // The fields above as another thread may read them while the session runs.
  std::shared_ptr<InputRecord> last_sink() const;
  int started_sources() const;

 private:
  mutable std::mutex mutex_;
};

}  // namespace kz::tools
