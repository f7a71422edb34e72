#include "kz/platform/x11_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "kz/platform/x11_display.hpp"

namespace kz::platform {

namespace {

constexpr unsigned char kBadMatch = 8;
constexpr unsigned char kBadDrawable = 9;

std::expected<X11Connection, ScreenError> connect(std::optional<std::string_view> display) {
  auto conn = X11Connection::open(display);
  if (!conn) return std::unexpected(ScreenError{ScreenErrorKind::Denied, conn.error().display()});
  return std::move(*conn);
}

ScreenError lost_connection() { return ScreenError{ScreenErrorKind::Other, "conexão com o servidor X perdida"}; }

// 32 bits per pixel, least significant byte first, red ff0000, green
// 00ff00, blue 0000ff: the bytes of each pixel are blue, green, red, unused.
std::expected<void, ScreenError> check_pixel_format(Display* d) {
  const int screen = DefaultScreen(d);
  Visual* visual = DefaultVisual(d, screen);
  const int depth = DefaultDepth(d, screen);
  if (visual->red_mask != 0xff0000 || visual->green_mask != 0x00ff00 || visual->blue_mask != 0x0000ff ||
      (depth != 24 && depth != 32) || ImageByteOrder(d) != LSBFirst) {
    return std::unexpected(ScreenError{ScreenErrorKind::Unsupported, fmt::format("formato de pixel não suportado (profundidade {})", depth)});
  }
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
  bool ok = false;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) ok = formats[i].bits_per_pixel == 32;
  }
  if (formats != nullptr) XFree(formats);
  if (!ok) return std::unexpected(ScreenError{ScreenErrorKind::Unsupported, "imagens sem 32 bits por pixel"});
  return {};
}

std::int32_t rotation_value(Rotation r) {
  switch (r & 0xF) {
    case RR_Rotate_0:
      return 1;
    case RR_Rotate_90:
      return 2;
    case RR_Rotate_180:
      return 3;
    case RR_Rotate_270:
      return 4;
    default:
      return 0;
  }
}

std::int32_t monitor_rotation(Display* d, Window root, const XRRMonitorInfo& m) {
  if (m.noutput < 1) return 0;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  if (res == nullptr) return 0;
  std::int32_t rotation = 0;
  if (XRROutputInfo* oi = XRRGetOutputInfo(d, res, m.outputs[0]); oi != nullptr) {
    if (oi->crtc != 0) {
      if (XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, oi->crtc); ci != nullptr) {
        rotation = rotation_value(ci->rotation);
        XRRFreeCrtcInfo(ci);
      }
    }
    XRRFreeOutputInfo(oi);
  }
  XRRFreeScreenResources(res);
  return rotation;
}

}  // namespace

std::expected<ScreenLayout, ScreenError> read_screen_layout(std::optional<std::string_view> display) {
  auto conn = connect(display);
  if (!conn) return std::unexpected(conn.error());
  Display* d = conn->get();
  const int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  ScreenLayout layout;
  layout.vendor = ServerVendor(d) != nullptr ? ServerVendor(d) : "X11";

  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; i < n; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      ScreenMonitor out;
      if (char* name = m.name != 0 ? XGetAtomName(d, m.name) : nullptr; name != nullptr) {
        out.name = name;
        XFree(name);
      }
      out.left = m.x;
      out.top = m.y;
      out.width = m.width;
      out.height = m.height;
      out.primary = m.primary != 0;
      out.rotation = monitor_rotation(d, root, m);
      layout.monitors.push_back(std::move(out));
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
  }
  if (layout.monitors.empty()) {
    layout.monitors.push_back(ScreenMonitor{"screen", 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), true, 1});
  }
  if (conn->sync_and_take_error() || conn->lost()) return std::unexpected(lost_connection());
  return layout;
}

// ---------------------------------------------------------------------------

struct X11DamageCapture::State {
  explicit State(X11Connection c) : conn(std::move(c)) {}
  ~State() {
    Display* d = conn.get();
    if (d == nullptr) return;
    if (!conn.lost()) {
      if (damage != 0) XDamageDestroy(d, damage);
      if (region != 0) XFixesDestroyRegion(d, region);
    }
    drop_segment();
  }

  void drop_segment() {
    Display* d = conn.get();
    if (image != nullptr) {
      image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image);
      image = nullptr;
    }
    if (attached) {
      if (!conn.lost()) {
        XShmDetach(d, &shm);
        XSync(d, False);
      }
      attached = false;
    }
    if (shm.shmaddr != nullptr) {
      shmdt(shm.shmaddr);
      shm.shmaddr = nullptr;
    }
    frame_bytes = 0;
  }

  X11Connection conn;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  int damage_event = 0;
  int randr_event = -1;
  Damage damage = 0;
  XserverRegion region = 0;
  ScreenMonitor monitor;
  XShmSegmentInfo shm{};
  bool attached = false;
  XImage* image = nullptr;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t frame_bytes = 0;
  std::uint64_t staged_bytes = 0;
};

X11DamageCapture::X11DamageCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11DamageCapture::~X11DamageCapture() = default;

std::expected<std::unique_ptr<X11DamageCapture>, ScreenError> X11DamageCapture::open(
    const ScreenMonitor& monitor, std::optional<std::string_view> display) {
  auto conn = connect(display);
  if (!conn) return std::unexpected(conn.error());
  auto s = std::make_unique<State>(std::move(*conn));
  Display* d = s->conn.get();
  const int screen = DefaultScreen(d);
  s->root = RootWindow(d, screen);
  s->visual = DefaultVisual(d, screen);
  s->depth = DefaultDepth(d, screen);
  s->monitor = monitor;

  if (!XShmQueryExtension(d)) return std::unexpected(ScreenError{ScreenErrorKind::Unsupported, "extensão MIT-SHM ausente"});
  int damage_error = 0;
  int major = 0;
  int minor = 0;
  if (!XDamageQueryExtension(d, &s->damage_event, &damage_error) || !XDamageQueryVersion(d, &major, &minor)) {
    return std::unexpected(ScreenError{ScreenErrorKind::Unsupported, "extensão DAMAGE ausente"});
  }
  int fixes_event = 0;
  int fixes_error = 0;
  if (!XFixesQueryExtension(d, &fixes_event, &fixes_error) || !XFixesQueryVersion(d, &major, &minor) || major < 2) {
    return std::unexpected(ScreenError{ScreenErrorKind::Unsupported, "extensão XFIXES ausente"});
  }
  if (auto format = check_pixel_format(d); !format) return std::unexpected(format.error());
  int randr_event = 0;
  int randr_error = 0;
  if (XRRQueryExtension(d, &randr_event, &randr_error)) {
    s->randr_event = randr_event;
    XRRSelectInput(d, s->root, RRScreenChangeNotifyMask);
  }
  s->damage = XDamageCreate(d, s->root, XDamageReportNonEmpty);
  s->region = XFixesCreateRegion(d, nullptr, 0);
  if (auto error = s->conn.sync_and_take_error(); error || s->conn.lost()) {
    return std::unexpected(ScreenError{ScreenErrorKind::Other,
                                       fmt::format("DAMAGE recusado (erro {})", error ? error->error_code : -1)});
  }
  return std::unique_ptr<X11DamageCapture>(new X11DamageCapture(std::move(s)));
}

const ScreenMonitor& X11DamageCapture::monitor() const noexcept { return state_->monitor; }

std::expected<void, ScreenError> X11DamageCapture::follow(const ScreenMonitor& monitor) {
  state_->monitor = monitor;
  return {};
}

std::expected<X11DamageCapture::Wait, ScreenError> X11DamageCapture::wait(std::uint32_t timeout_ms,
                                                                         std::vector<ScreenRect>& damaged) {
  State& s = *state_;
  Display* d = s.conn.get();
  damaged.clear();
  if (s.conn.lost()) return std::unexpected(lost_connection());
  bool damage = false;
  bool changed = false;
  auto drain = [&] {
    while (!s.conn.lost() && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == s.damage_event + XDamageNotify) {
        damage = true;
      } else if (s.randr_event >= 0 && e.type == s.randr_event + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&e);
        changed = true;
      }
    }
  };
  drain();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!damage && !changed && !s.conn.lost()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{s.conn.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) > 0) drain();
  }
  if (s.conn.lost()) return std::unexpected(lost_connection());
  if (changed) return Wait::ScreenChanged;
  if (!damage) return Wait::Timeout;
  XDamageSubtract(d, s.damage, None, s.region);
  int n = 0;
  XRectangle* rects = XFixesFetchRegion(d, s.region, &n);
  for (int i = 0; i < n; ++i) {
    const XRectangle& r = rects[i];
    damaged.push_back(ScreenRect{r.x - s.monitor.left, r.y - s.monitor.top, r.x + r.width - s.monitor.left,
                                 r.y + r.height - s.monitor.top});
  }
  if (rects != nullptr) XFree(rects);
  if (s.conn.lost()) return std::unexpected(lost_connection());
  return Wait::Damage;
}

std::expected<std::span<std::uint8_t>, ScreenError> X11DamageCapture::new_frame(std::uint64_t width,
                                                                                std::uint64_t height) {
  State& s = *state_;
  Display* d = s.conn.get();
  s.drop_segment();
  const std::uint64_t bytes = width * height * 4;
  int id = shmget(IPC_PRIVATE, 2 * bytes, IPC_CREAT | 0600);
  if (id < 0) return std::unexpected(ScreenError{ScreenErrorKind::Other, fmt::format("shmget: {}", std::strerror(errno))});
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return std::unexpected(ScreenError{ScreenErrorKind::Other, fmt::format("shmat: {}", std::strerror(errno))});
  }
  s.shm.shmid = id;
  s.shm.shmaddr = static_cast<char*>(addr);
  s.shm.readOnly = False;
  XShmAttach(d, &s.shm);
  auto error = s.conn.sync_and_take_error();
  // Marked for removal now: it goes once both sides have detached.
  shmctl(id, IPC_RMID, nullptr);
  if (error || s.conn.lost()) {
    s.drop_segment();
    return std::unexpected(ScreenError{ScreenErrorKind::Unsupported, "memória compartilhada recusada pelo servidor"});
  }
  s.attached = true;
  s.image = XShmCreateImage(d, s.visual, static_cast<unsigned>(s.depth), ZPixmap, s.shm.shmaddr, &s.shm,
                            static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (s.image == nullptr) {
    s.drop_segment();
    return std::unexpected(ScreenError{ScreenErrorKind::Unsupported, "XShmCreateImage falhou"});
  }
  s.width = width;
  s.height = height;
  s.frame_bytes = bytes;
  s.staged_bytes = 0;
  return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.shm.shmaddr), bytes);
}

namespace {

// One XShmGetImage into the segment at offset; false on BadMatch (the
// rectangle is no longer on the screen).
std::expected<bool, ScreenError> shm_get(X11Connection& conn, Window root, XImage* image, char* base,
                                         std::uint64_t offset, int x, int y, int w, int h) {
  image->data = base + offset;
  image->width = w;
  image->height = h;
  image->bytes_per_line = w * 4;
  const Status ok = XShmGetImage(conn.get(), root, image, x, y, AllPlanes);
  if (conn.lost()) return std::unexpected(lost_connection());
  auto error = conn.take_error();
  if (ok != 0 && !error) return true;
  if (error && (error->error_code == kBadMatch || error->error_code == kBadDrawable)) return false;
  return std::unexpected(ScreenError{ScreenErrorKind::Other, fmt::format("XShmGetImage: erro {}", error ? error->error_code : 0)});
}

}  // namespace

std::expected<bool, ScreenError> X11DamageCapture::grab_whole() {
  State& s = *state_;
  if (s.image == nullptr) return std::unexpected(ScreenError{ScreenErrorKind::Other, "sem quadro"});
  auto r = shm_get(s.conn, s.root, s.image, s.shm.shmaddr, 0, s.monitor.left, s.monitor.top,
                   static_cast<int>(s.width), static_cast<int>(s.height));
  return r;
}

std::expected<bool, ScreenError> X11DamageCapture::grab_rects(std::span<const ScreenRect> rects) {
  State& s = *state_;
  if (s.image == nullptr) return std::unexpected(ScreenError{ScreenErrorKind::Other, "sem quadro"});
  std::uint64_t offset = 0;
  for (const auto& r : rects) {
    const std::uint64_t w = static_cast<std::uint64_t>(r.right - r.left);
    const std::uint64_t h = static_cast<std::uint64_t>(r.bottom - r.top);
    if (r.left < 0 || r.top < 0 || r.right <= r.left || r.bottom <= r.top ||
        static_cast<std::uint64_t>(r.right) > s.width || static_cast<std::uint64_t>(r.bottom) > s.height ||
        w * h * 4 > s.frame_bytes - offset) {
      return std::unexpected(ScreenError{ScreenErrorKind::Other, "retângulo fora do quadro"});
    }
    auto got = shm_get(s.conn, s.root, s.image, s.shm.shmaddr, s.frame_bytes + offset, s.monitor.left + r.left,
                       s.monitor.top + r.top, static_cast<int>(w), static_cast<int>(h));
    if (!got || !*got) return got;
    offset += w * h * 4;
  }
  s.staged_bytes = offset;
  return true;
}

std::span<const std::uint8_t> X11DamageCapture::staging() const noexcept {
  const State& s = *state_;
  if (s.shm.shmaddr == nullptr) return {};
  return {reinterpret_cast<const std::uint8_t*>(s.shm.shmaddr) + s.frame_bytes, s.staged_bytes};
}

// ---------------------------------------------------------------------------

struct X11ImageCapture::State {
  explicit State(X11Connection c) : conn(std::move(c)) {}
  ~State() {
    if (image != nullptr) XDestroyImage(image);
  }
  X11Connection conn;
  Window root = 0;
  ScreenMonitor monitor;
  XImage* image = nullptr;
};

X11ImageCapture::X11ImageCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11ImageCapture::~X11ImageCapture() = default;

std::expected<std::unique_ptr<X11ImageCapture>, ScreenError> X11ImageCapture::open(
    const ScreenMonitor& monitor, std::optional<std::string_view> display) {
  auto conn = connect(display);
  if (!conn) return std::unexpected(conn.error());
  auto s = std::make_unique<State>(std::move(*conn));
  Display* d = s->conn.get();
  s->root = RootWindow(d, DefaultScreen(d));
  s->monitor = monitor;
  if (auto format = check_pixel_format(d); !format) return std::unexpected(format.error());
  return std::unique_ptr<X11ImageCapture>(new X11ImageCapture(std::move(s)));
}

std::expected<std::span<const std::uint8_t>, ScreenError> X11ImageCapture::grab() {
  State& s = *state_;
  if (s.image != nullptr) {
    XDestroyImage(s.image);
    s.image = nullptr;
  }
  if (s.conn.lost()) return std::unexpected(lost_connection());
  const auto w = static_cast<unsigned>(s.monitor.width);
  const auto h = static_cast<unsigned>(s.monitor.height);
  s.image = XGetImage(s.conn.get(), s.root, s.monitor.left, s.monitor.top, w, h, AllPlanes, ZPixmap);
  if (s.conn.lost()) return std::unexpected(lost_connection());
  auto error = s.conn.take_error();
  if (s.image == nullptr) {
    const int code = error ? error->error_code : 0;
    return std::unexpected(ScreenError{code == kBadMatch || code == kBadDrawable ? ScreenErrorKind::Transient
                                                                                  : ScreenErrorKind::Other,
                                       fmt::format("XGetImage: erro {}", code)});
  }
  if (s.image->bits_per_pixel != 32 || s.image->bytes_per_line != static_cast<int>(w * 4)) {
    return std::unexpected(ScreenError{ScreenErrorKind::Unsupported, "XGetImage: formato inesperado"});
  }
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.image->data),
                                       static_cast<std::size_t>(w) * h * 4);
}

}  // namespace kz::platform
