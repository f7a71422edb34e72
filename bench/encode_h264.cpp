// One changed 1080p desktop picture: our encode (conversion + EncodeFrame
// into the reused buffers) beside its parts measured alone: the conversion,
// and OpenH264's EncodeFrame on the same I420 picture with the same
// parameters. Ours should cost at most 1.1x the sum of the parts. Each also
// reports what it added to the process's resident memory (the encoder's own
// state is most of the capture thread's).
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kz/encode/h264_encoder.hpp"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

// Two desktop-like pictures that differ in a window's worth of text, so
// every encode has something to do.
std::vector<std::vector<std::uint8_t>> pictures() {
  std::vector<std::vector<std::uint8_t>> out;
  for (int n = 0; n < 2; ++n) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(kW) * kH * 4);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        std::uint8_t* px = p.data() + (static_cast<std::size_t>(y) * kW + x) * 4;
        const bool window = x > 300 && x < 1500 && y > 200 && y < 900;
        const bool glyph = window && ((x / 6 + y / 12 * 7 + n * 3) % 5 == 0) && (y % 12 < 8) && (x % 6 < 4);
        const std::uint8_t shade = glyph ? 16 : window ? 240 : static_cast<std::uint8_t>(40 + y / 20);
        px[0] = shade;
        px[1] = shade;
        px[2] = window ? shade : static_cast<std::uint8_t>(shade / 2);
        px[3] = 255;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::size_t cores() { return std::max(1U, std::thread::hardware_concurrency()); }

void BM_OurEncode(benchmark::State& state) {
  const auto pics = pictures();
  const double before = rss_mib();
  auto enc = kz::encode::H264Encoder::create(4'000'000, 30.0F);
  if (!enc) {
    state.SkipWithError("no encoder");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = enc->encode_at_source_size(kz::capture::BgraFrame{pics[i++ % 2], kW, kH, kW * 4});
    if (!r) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(r->data());
  }
  state.counters["rss_added_mib"] = rss_mib() - before;
}
BENCHMARK(BM_OurEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConversionAlone(benchmark::State& state) {
  const auto pics = pictures();
  kz::encode::I420Converter converter(cores());
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  for (auto _ : state) {
    if (!converter.convert(pics[i++ % 2], kW, kH, kW * 4, kW, kH, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ConversionAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenH264EncodeFrameAlone(benchmark::State& state) {
  const auto pics = pictures();
  kz::encode::I420Converter converter(cores());
  std::vector<std::vector<std::uint8_t>> i420(2);
  for (int n = 0; n < 2; ++n) {
    if (!converter.convert(pics[n], kW, kH, kW * 4, kW, kH, i420[n])) state.SkipWithError("refused");
  }
  const double before = rss_mib();
  ISVCEncoder* e = nullptr;
  WelsCreateSVCEncoder(&e);
  int quiet = WELS_LOG_QUIET;
  e->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  e->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = kW;
  p.iPicHeight = kH;
  p.iTargetBitrate = 4'000'000;
  p.iRCMode = RC_QUALITY_MODE;
  p.fMaxFrameRate = 30.0F;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = kW;
  p.sSpatialLayers[0].iVideoHeight = kH;
  p.sSpatialLayers[0].fFrameRate = 30.0F;
  p.sSpatialLayers[0].iSpatialBitrate = 4'000'000;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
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
  e->InitializeExt(&p);
  int format = videoFormatI420;
  e->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  std::size_t i = 0;
  for (auto _ : state) {
    auto& pic = i420[i++ % 2];
    SSourcePicture s{};
    s.iColorFormat = videoFormatI420;
    s.iPicWidth = kW;
    s.iPicHeight = kH;
    s.iStride[0] = kW;
    s.iStride[1] = s.iStride[2] = kW / 2;
    s.pData[0] = pic.data();
    s.pData[1] = pic.data() + kW * kH;
    s.pData[2] = pic.data() + kW * kH * 5 / 4;
    SFrameBSInfo info{};
    if (e->EncodeFrame(&s, &info) != 0) state.SkipWithError("EncodeFrame failed");
    benchmark::DoNotOptimize(info.iFrameSizeInBytes);
  }
  state.counters["rss_added_mib"] = rss_mib() - before;
  e->Uninitialize();
  WelsDestroySVCEncoder(e);
}
BENCHMARK(BM_OpenH264EncodeFrameAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
