#include "kz/encode/h264_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <thread>

namespace kz::encode {

std::string EncodeError::display() const { return fmt::format("erro de codificação: {}", message); }

struct H264Encoder::Codec {
  Codec(ISVCEncoder* e, std::size_t threads) : encoder(e), converter(threads) {}
  ~Codec() {
    if (encoder == nullptr) return;
    if (initialised) encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  ISVCEncoder* encoder;
  std::vector<std::uint8_t> i420;
  I420Converter converter;
  std::int32_t bitrate_bps = 0;
  float max_fps = 0;
  bool initialised = false;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

namespace {

void quiet(ISVCEncoder* e) {
  int level = WELS_LOG_QUIET;
  e->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
}

void fill_params(ISVCEncoder* e, SEncParamExt& p, std::uint64_t w, std::uint64_t h, std::int32_t bitrate, float fps) {
  e->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(w);
  p.iPicHeight = static_cast<int>(h);
  p.iTargetBitrate = bitrate;
  p.iRCMode = RC_QUALITY_MODE;
  p.fMaxFrameRate = fps;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(w);
  layer.iVideoHeight = static_cast<int>(h);
  layer.fFrameRate = fps;
  layer.iSpatialBitrate = bitrate;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.bVideoSignalTypePresent = false;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.uiIntraPeriod = 300;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 0;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;
}

EncodeError codec_error(std::string_view call, long code) {
  return EncodeError{fmt::format("OpenH264 {} devolveu {}", call, code)};
}

}  // namespace

std::expected<H264Encoder, EncodeError> H264Encoder::create(std::int32_t bitrate_bps, float max_fps) {
  const unsigned n = std::thread::hardware_concurrency();
  return create(bitrate_bps, max_fps, n == 0 ? 1 : n);
}

std::expected<H264Encoder, EncodeError> H264Encoder::create(std::int32_t bitrate_bps, float max_fps,
                                                            std::size_t converter_threads) {
  ISVCEncoder* e = nullptr;
  if (const int rc = WelsCreateSVCEncoder(&e); rc != 0 || e == nullptr) return std::unexpected(codec_error("WelsCreateSVCEncoder", rc));
  // Before initialising too: otherwise its start-up warnings reach standard error.
  quiet(e);
  auto codec = std::make_unique<Codec>(e, converter_threads);
  codec->bitrate_bps = bitrate_bps;
  codec->max_fps = max_fps;
  return H264Encoder(std::move(codec));
}

H264Encoder::H264Encoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

std::size_t H264Encoder::converter_threads() const noexcept { return codec_->converter.threads(); }

void H264Encoder::request_idr_frame() { codec_->encoder->ForceIntraFrame(true); }

std::expected<std::vector<std::uint8_t>, EncodeError> H264Encoder::encode_at_source_size(
    const kz::capture::BgraFrame& frame) {
  return encode_frame(frame, frame.width & ~std::uint64_t{1}, frame.height & ~std::uint64_t{1});
}

std::expected<std::vector<std::uint8_t>, EncodeError> H264Encoder::encode_frame(const kz::capture::BgraFrame& frame,
                                                                               std::uint64_t target_width,
                                                                               std::uint64_t target_height) {
  Codec& c = *codec_;
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  if (w < 2 || h < 2 || frame.stride < 4 * w || w > (1ULL << 30) || h > (1ULL << 30)) {
    return std::unexpected(EncodeError{"dimensões inválidas"});
  }
  std::uint64_t needed = 0;
  if (__builtin_mul_overflow(frame.stride, h - 1, &needed) || __builtin_add_overflow(needed, 4 * w, &needed) ||
      frame.data.size() < needed) {
    return std::unexpected(EncodeError{"buffer menor que o quadro"});
  }
  const std::uint64_t tw = target_width & ~std::uint64_t{1};
  const std::uint64_t th = target_height & ~std::uint64_t{1};
  if (!(target_width > 1 && target_height > 1 && tw <= w && th <= h)) {
    return std::unexpected(EncodeError{"resolução de destino inválida"});
  }
  // The limit is the picture's own size: a 3841 x 2160 monitor is refused
  // although its even target would fit.
  if (std::max(w, h) > kMaxLongSide || std::min(w, h) > kMaxShortSide) {
    return std::unexpected(EncodeError{fmt::format("resolução {} x {} acima do limite do codificador ({} x {})", w, h,
                                                   kMaxLongSide, kMaxShortSide)});
  }
  // Parameters first, so that a refused size converts nothing.
  if (!c.initialised || c.width != tw || c.height != th) {
    if (c.bitrate_bps < 0) return std::unexpected(EncodeError{fmt::format("taxa de bits negativa ({})", c.bitrate_bps)});
    SEncParamExt params;
    fill_params(c.encoder, params, tw, th, c.bitrate_bps, c.max_fps);
    if (!c.initialised) {
      if (const int rc = c.encoder->InitializeExt(&params); rc != 0) return std::unexpected(codec_error("InitializeExt", rc));
      c.initialised = true;
      quiet(c.encoder);
      int format = videoFormatI420;
      c.encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    } else {
      if (const int rc = c.encoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params); rc != 0) {
        return std::unexpected(codec_error("SetOption", rc));
      }
      c.encoder->ForceIntraFrame(true);
    }
    c.width = tw;
    c.height = th;
  }
  if (!c.converter.convert(frame.data, w, h, frame.stride, tw, th, c.i420)) {
    return std::unexpected(EncodeError{"conversão recusou o quadro"});
  }

  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = static_cast<int>(tw);
  picture.iPicHeight = static_cast<int>(th);
  picture.iStride[0] = static_cast<int>(tw);
  picture.iStride[1] = static_cast<int>(tw / 2);
  picture.iStride[2] = static_cast<int>(tw / 2);
  picture.pData[0] = c.i420.data();
  picture.pData[1] = c.i420.data() + tw * th;
  picture.pData[2] = c.i420.data() + tw * th + tw * th / 4;
  picture.uiTimeStamp = 0;
  SFrameBSInfo info{};
  if (const int rc = c.encoder->EncodeFrame(&picture, &info); rc != 0) return std::unexpected(codec_error("EncodeFrame", rc));

  auto layer_size = [](const SLayerBSInfo& layer) {
    std::size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    return size;
  };
  std::size_t total = 0;
  for (int i = 0; i < info.iLayerNum; ++i) total += layer_size(info.sLayerInfo[i]);
  std::vector<std::uint8_t> unit;
  unit.reserve(total);
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    unit.insert(unit.end(), layer.pBsBuf, layer.pBsBuf + layer_size(layer));
  }
  return unit;
}

std::vector<std::uint8_t> nal_unit_types(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> types;
  std::size_t j = 0;
  while (j + 3 < b.size()) {
    std::size_t header = 0;
    if (b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 0 && b[j + 3] == 1) {
      header = j + 4;
      if (header == b.size()) break;
    } else if (b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 1) {
      header = j + 3;
    } else {
      ++j;
      continue;
    }
    types.push_back(b[header] & 0x1F);
    j = header;
  }
  return types;
}

EncodeLoadMonitor::EncodeLoadMonitor(float fps) : budget_ms_(1000.0 / fps) { samples_.reserve(30); }

bool EncodeLoadMonitor::record_encode_time(double ms) {
  samples_.push_back(ms);
  if (samples_.size() < 30) return overloaded_;
  double sum = 0;
  for (double s : samples_) sum += s;
  const double mean = sum / static_cast<double>(samples_.size());
  samples_.clear();
  if (!overloaded_ && mean > 0.9 * budget_ms_) {
    overloaded_ = true;
  } else if (overloaded_ && mean < 0.4 * budget_ms_) {
    overloaded_ = false;
  }
  return overloaded_;
}

}  // namespace kz::encode
