#include "kz/encode/capture_thread.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "kz/base/log.hpp"
#include "kz/capture/backends.hpp"

namespace kz::encode {

namespace {

// A bounded channel between two operating-system threads: the sender never
// waits, the receiver waits with a bound.
class FrameChannel {
 public:
  enum class Offer { Accepted, Full, Gone };

  Offer offer(EncodedFrame&& frame) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return Offer::Gone;
    if (queue_.size() >= kFrameChannelCapacity) return Offer::Full;
    queue_.push_back(std::move(frame));
    ready_.notify_one();
    return Offer::Accepted;
  }
  bool receiver_gone() {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
  }
  FrameSource::Next receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return !queue_.empty() || sender_gone_; });
    if (!queue_.empty()) {
      EncodedFrame f = std::move(queue_.front());
      queue_.pop_front();
      return f;
    }
    if (sender_gone_) return MediaError::capture_ended();
    return FrameSource::NoFrame{};
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<EncodedFrame> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The first and only report of the thread.
class StatusSlot {
 public:
  void send(std::optional<MediaError> status) {
    std::lock_guard lock(mutex_);
    if (sent_) return;
    sent_ = true;
    status_ = std::move(status);
    cv_.notify_all();
  }
  // Blocks until the report, or until the thread ended without one.
  std::optional<MediaError> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return sent_; });
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool sent_ = false;
  std::optional<MediaError> status_;
};

struct Shared {
  FrameChannel channel;
  StatusSlot status;
  std::atomic<bool> key_frame_request{true};  // the first picture is a key frame
};

void capture_encode_thread(const std::shared_ptr<Shared>& shared, CaptureSettings settings, const CaptureDeps& deps) {
  auto log = kz::base::logger(kMediaLogTarget);
  auto capturer = deps.open_capturer(settings.monitor);
  if (!capturer) {
    shared->status.send(MediaError::capture(capturer.error().display()));
    return;
  }
  auto encoder = deps.create_encoder(settings.bitrate_bps, settings.max_fps);
  if (!encoder) {
    shared->status.send(MediaError::encoder(encoder.error().display()));
    return;
  }
  // The start instant is read before reporting, so that nothing the caller
  // does after the start can come before it.
  const auto start = deps.now();
  shared->status.send(std::nullopt);
  const std::uint32_t timeout_ms = capture_timeout_ms(settings.max_fps);
  std::optional<std::chrono::steady_clock::time_point> last_trim;
  std::optional<std::chrono::steady_clock::time_point> last_picture;

  // The receiver is looked at on every pass, not only when a unit is
  // offered: on a still screen nothing is offered, and the thread would
  // outlive its session.
  while (!shared->channel.receiver_gone()) {
    if (shared->key_frame_request.exchange(false)) encoder->request_idr_frame();
    for (const auto& change : capturer->take_pending_switches()) {
      const auto backend = capturer->active_backend_name();
      const auto debug = change.debug();
      log->info("caminho de captura captura={} troca={}", backend, debug);
      if (deps.write_log_line) deps.write_log_line(fmt::format("captura: {} ({})", backend, debug));
    }
    if (deps.sleep && last_picture) {
      // Changes that come while the frame interval runs wait for its end, so
      // they reach the encoder together; a change after a quiet spell is
      // captured at once.
      if (const auto hold = kz::capture::pacing_wait(last_picture, deps.now(), timeout_ms);
          hold > std::chrono::steady_clock::duration{}) {
        deps.sleep(hold);
      }
    }
    auto frame = capturer->capture_next_frame(timeout_ms);
    if (!frame) break;
    if (!*frame) continue;
    if (deps.sleep) last_picture = deps.now();
    auto bytes = encoder->encode_at_source_size(**frame);
    if (!bytes) break;
    if (bytes->empty()) continue;
    const auto types = nal_unit_types(*bytes);
    const auto at = deps.now();
    EncodedFrame unit{std::move(*bytes), rtp_time_90khz(at - start),
                      std::ranges::find(types, std::uint8_t{5}) != types.end()};
    if (shared->channel.offer(std::move(unit)) == FrameChannel::Offer::Gone) break;
    // After the offer: the unit is on its way, and the trim (up to ~2 ms)
    // delays only the next capture, once a second.
    if (deps.trim_heap && (!last_trim || at - *last_trim >= kHeapTrimInterval)) {
      deps.trim_heap();
      last_trim = at;
    }
  }
}

class CaptureFrameSource final : public FrameSource {
 public:
  CaptureFrameSource(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  ~CaptureFrameSource() override {
    shared_->channel.close_receiver();
    if (thread_.joinable()) thread_.join();
  }
  Next next_encoded_frame() override { return shared_->channel.receive(kNextFrameWait); }
  void request_key_frame() override { shared_->key_frame_request.store(true); }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace

std::uint32_t capture_timeout_ms(float max_fps) {
  const float fps = std::isnan(max_fps) ? 1.0F : std::max(max_fps, 1.0F);
  return static_cast<std::uint32_t>(1000.0F / fps);
}

std::uint64_t rtp_time_90khz(std::chrono::steady_clock::duration since_start) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_start).count();
  return micros <= 0 ? 0 : static_cast<std::uint64_t>(micros) * 9 / 100;
}

CaptureDeps system_capture_deps(std::function<void(std::string_view)> write_log_line) {
  return CaptureDeps{
      [](std::uint64_t monitor) { return kz::capture::open_auto_capturer(monitor); },
      [](std::int32_t bitrate, float fps) { return H264Encoder::create(bitrate, fps); },
      [] { return std::chrono::steady_clock::now(); },
      std::move(write_log_line),
      [] { malloc_trim(0); },
      [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); },
  };
}

std::expected<std::unique_ptr<FrameSource>, MediaError> start_capture_frame_source(const CaptureSettings& settings,
                                                                                  CaptureDeps deps) {
  auto shared = std::make_shared<Shared>();
  std::thread thread([shared, settings, deps = std::move(deps)] {
    capture_encode_thread(shared, settings, deps);
    // Whatever ended it: the source now reports "captura encerrou", and a
    // start still waiting learns that the thread is gone.
    shared->channel.close_sender();
    shared->status.send(MediaError::capture_ended());
  });
  if (auto failed = shared->status.wait()) {
    thread.join();
    return std::unexpected(std::move(*failed));
  }
  return std::make_unique<CaptureFrameSource>(std::move(shared), std::move(thread));
}

}  // namespace kz::encode
