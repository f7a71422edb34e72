// Painting cost of a window's content: one full repaint of a 440 x 600 card
// (panels, a wrapped paragraph, buttons) into the off-screen buffer, and text
// measuring as the card builders do it.
#include <benchmark/benchmark.h>

#include "kz/platform/paint.hpp"

namespace {

namespace pf = kz::platform;

const char* const kParagraph =
    "ATENÇÃO: a KOVRA nunca liga pedindo acesso ao seu computador. Só informe o ID e o código a quem VOCÊ chamou "
    "para atendê-lo.";

void BM_PaintCard(benchmark::State& state) {
  const int dpi = static_cast<int>(state.range(0));
  auto px = [dpi](int n) { return pf::scale_px(n, dpi); };
  pf::Bitmap bitmap(px(440), px(600));
  const pf::FontSpec body{pf::FontFace::Sans, pf::font_em_px(110, dpi), 400};
  const pf::FontSpec bold{pf::FontFace::Sans, pf::font_em_px(150, dpi), 700};
  for (auto _ : state) {
    pf::Painter p = bitmap.painter(dpi);
    p.fill_rect({0, 0, px(440), px(600)}, 0xFFFFFF);
    p.rounded_rect({px(16), px(73), px(424), px(560)}, px(20), 0xFFFFFF, 0xCFD6DF);
    p.text("Pedido de acesso", {px(40), px(110), px(400), px(140)}, bold, 0x1C2430);
    p.text(kParagraph, {px(40), px(150), px(400), px(260)}, body, 0x4A5566);
    p.rounded_rect({px(180), px(480), px(290), px(526)}, px(24), 0xFFFFFF, 0xCFD6DF);
    p.rounded_rect({px(298), px(480), px(404), px(526)}, px(24), 0x2F5D8A, std::nullopt);
    p.text("Permitir", {px(298), px(480), px(404), px(526)}, body, 0xFFFFFF, {pf::TextAlign::Centre, true, true});
    benchmark::DoNotOptimize(bitmap.data());
  }
}
BENCHMARK(BM_PaintCard)->Arg(96)->Arg(144);

void BM_MeasureWrapped(benchmark::State& state) {
  const pf::FontSpec font{pf::FontFace::Sans, 14, 400};
  for (auto _ : state) benchmark::DoNotOptimize(pf::measure_wrapped(font, kParagraph, 392));
}
BENCHMARK(BM_MeasureWrapped);

}  // namespace
