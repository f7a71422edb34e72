#include <cstring>

#include "kz/capture/backends.hpp"

namespace kz::capture {

namespace {

CaptureError classified(const PlatformFailure& f) { return capture_error_from_hresult(f.code, f.description); }

}  // namespace

DxgiBackend::DxgiBackend(std::unique_ptr<DuplicationOutput> output)
    : output_(std::move(output)), rotated_(output_->rotation() > 1) {}

std::optional<BgraFrame> DxgiBackend::frame() const {
  if (!have_frame_) return std::nullopt;
  return BgraFrame{frame_, width_, height_, 4 * width_};
}

std::expected<bool, CaptureError> DxgiBackend::next_frame(std::uint32_t timeout_ms) {
  DuplicationOutput::Picture picture;
  auto acquired = output_->acquire_next_frame(timeout_ms, picture);
  if (!acquired) return std::unexpected(classified(acquired.error()));
  if (*acquired == DuplicationOutput::Acquire::AccessLost) {
    if (auto again = output_->duplicate_again(); !again) return std::unexpected(classified(again.error()));
    output_->release_staging();
    force_full_ = true;
    return false;
  }
  if (*acquired == DuplicationOutput::Acquire::Timeout) return false;
  if (!picture.presented) {
    if (auto released = output_->release_frame(); !released) return std::unexpected(classified(released.error()));
    return false;
  }
  // Whatever happens while copying, the picture is released; a failed
  // release wins over a failed copy.
  auto copied = copy_picture(picture);
  if (auto released = output_->release_frame(); !released) return std::unexpected(classified(released.error()));
  if (!copied) return std::unexpected(std::move(copied.error()));
  return true;
}

std::expected<void, CaptureError> DxgiBackend::copy_picture(const DuplicationOutput::Picture& picture) {
  const std::uint64_t w = picture.width;
  const std::uint64_t h = picture.height;
  if (!output_->has_staging()) force_full_ = true;

  const bool resized = !have_frame_ || width_ != w || height_ != h;
  bool full = resized || !picture.has_metadata || force_full_ || rotated_;
  if (!full) {
    raw_moves_.clear();
    raw_dirty_.clear();
    if (auto meta = output_->frame_metadata(raw_moves_, raw_dirty_); !meta) {
      return std::unexpected(classified(meta.error()));
    }
    clamp_move_rects_into(raw_moves_, w, h, moves_);
    clamp_dirty_rects_into(raw_dirty_, w, h, dirty_);
    full = changed_area_wants_full_copy(moves_, dirty_, w, h);
  }
  if (resized) {
    auto memory = output_->new_frame(w, h);
    if (!memory) {
      have_frame_ = false;
      return std::unexpected(classified(memory.error()));
    }
    frame_ = *memory;
    width_ = w;
    height_ = h;
    have_frame_ = true;
  }
  const std::uint64_t stride = 4 * w;

  if (!full) {
    auto staged = output_->copy_rects(dirty_);
    if (!staged) return std::unexpected(classified(staged.error()));
    bool in_bounds = true;
    for (const auto& m : moves_) {
      in_bounds = in_bounds && apply_move_rect(frame_, stride, m.source_x, m.source_y, m.destination, scratch_);
    }
    std::uint64_t offset = 0;
    for (const auto& r : dirty_) {
      const std::uint64_t row_bytes = (r.right - r.left) * 4;
      const std::uint64_t rows = r.bottom - r.top;
      if (!in_bounds || row_bytes * rows > staged->size() - offset) {
        in_bounds = false;
        break;
      }
      // The staged rows are packed: a picture of the rectangle's own width.
      for (std::uint64_t y = 0; y < rows; ++y) {
        std::memcpy(frame_.data() + (r.top + y) * stride + r.left * 4, staged->data() + offset + y * row_bytes,
                    row_bytes);
      }
      offset += row_bytes * rows;
    }
    // A move reaching outside the picture: the whole picture instead.
    full = !in_bounds;
  }
  if (full) {
    if (auto whole = output_->copy_whole(frame_); !whole) return std::unexpected(classified(whole.error()));
  }
  force_full_ = false;
  last_full_ = full;
  return {};
}

}  // namespace kz::capture
