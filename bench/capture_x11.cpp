// Capture of a 1920 x 1080 monitor by the duplication backend (MIT-SHM +
// DAMAGE): the whole screen changed, a 200 x 100 part changed, nothing
// changed; beside a bare XShmGetImage of the whole monitor. Needs an X
// display (scripts/bench gives it an Xvfb).
#include <benchmark/benchmark.h>
// After benchmark.h: Xlib's macros would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fstream>
#include <memory>
#include <string>

#include "kz/capture/backends.hpp"
#include "kz/encode/capture_thread.hpp"

namespace {

class Painter {
 public:
  Painter() : d_(XOpenDisplay(nullptr)) {}
  ~Painter() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    const Window root = DefaultRootWindow(d_);
    GC gc = XCreateGC(d_, root, 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, root, gc, x, y, w, h);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

std::unique_ptr<kz::capture::CaptureBackend> backend(benchmark::State& state) {
  auto b = kz::capture::open_dxgi_backend(0);
  if (!b) {
    state.SkipWithError(b.error().display().c_str());
    return nullptr;
  }
  if (auto first = (*b)->next_frame(100); !first || !*first) state.SkipWithError("no first picture");
  // Drain what came before.
  while (true) {
    auto r = (*b)->next_frame(20);
    if (!r || !*r) break;
  }
  return std::move(*b);
}

void changed_area(benchmark::State& state, unsigned w, unsigned h) {
  Painter paint;
  if (paint.get() == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  auto b = backend(state);
  if (!b) return;
  unsigned long colour = 0x102030;
  for (auto _ : state) {
    state.PauseTiming();
    paint.fill(0, 0, w, h, colour ^= 0x0f0f0f);
    state.ResumeTiming();
    auto r = b->next_frame(1000);
    if (!r || !*r) state.SkipWithError("no picture");
  }
}

void BM_CaptureWholeScreenChanged(benchmark::State& state) { changed_area(state, 1920, 1080); }
void BM_CapturePartChanged(benchmark::State& state) { changed_area(state, 200, 100); }

void BM_CaptureNothingChanged(benchmark::State& state) {
  auto b = backend(state);
  if (!b) return;
  for (auto _ : state) {
    auto r = b->next_frame(0);
    if (!r || *r) state.SkipWithError("unexpected picture");
  }
}

void BM_BareXShmGetImage(benchmark::State& state) {
  Painter conn;
  Display* d = conn.get();
  if (d == nullptr || !XShmQueryExtension(d)) {
    state.SkipWithError("no X display with MIT-SHM");
    return;
  }
  const int screen = DefaultScreen(d);
  XShmSegmentInfo shm{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm, 1920,
                                  1080);
  shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
    benchmark::DoNotOptimize(image->data[0]);
  }
  XShmDetach(d, &shm);
  XSync(d, False);
  shmdt(shm.shmaddr);
  image->data = nullptr;
  XDestroyImage(image);
}

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The whole capture-and-encode thread on a changing 1080p screen: time per
// changed picture until its unit arrives, and what the thread added to the
// process's resident memory.
void BM_FrameSourceChangedPicture(benchmark::State& state) {
  Painter paint;
  if (paint.get() == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  const double before = rss_mib();
  auto source = kz::encode::start_capture_frame_source({0, 4'000'000, 1000.0F},
                                                       kz::encode::system_capture_deps(nullptr));
  if (!source) {
    state.SkipWithError(source.error().display().c_str());
    return;
  }
  unsigned long colour = 0x203040;
  int x = 0;
  for (auto _ : state) {
    paint.fill(x = (x + 37) % 1700, 300, 200, 200, colour ^= 0x0f0f0f);
    while (!std::holds_alternative<kz::encode::EncodedFrame>((*source)->next_encoded_frame())) {
    }
  }
  state.counters["rss_added_mib"] = rss_mib() - before;
}
BENCHMARK(BM_FrameSourceChangedPicture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(120);

BENCHMARK(BM_CaptureWholeScreenChanged)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CapturePartChanged)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CaptureNothingChanged)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareXShmGetImage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
