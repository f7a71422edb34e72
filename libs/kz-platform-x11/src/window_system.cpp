#include "kz/platform/window_system.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <map>

#include "kz/platform/dpi.hpp"
#include "kz/platform/message_queue.hpp"
#include "kz/platform/x11_display.hpp"

// Xlib last: its macros (None, Bool, Status...) must not reach our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace kz::platform {
namespace {

enum AtomIndex : std::size_t {
  kWmProtocols,
  kWmDeleteWindow,
  kNetWmState,
  kNetWmStateAbove,
  kNetWmStateModal,
  kNetWmStateSkipTaskbar,
  kNetWmStateDemandsAttention,
  kNetWmWindowType,
  kNetWmWindowTypeNormal,
  kNetWmWindowTypeDialog,
  kNetWmWindowTypeUtility,
  kNetWmName,
  kUtf8String,
  kNetWmUserTime,
  kNetWmPid,
  kMotifWmHints,
  kNetWorkarea,
  kNetActiveWindow,
  kNetSupportingWmCheck,
  kResourceManager,
  kNetWmMoveresize,
  kAtomCount
};

constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "WM_PROTOCOLS",
    "WM_DELETE_WINDOW",
    "_NET_WM_STATE",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_STATE_MODAL",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_DEMANDS_ATTENTION",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_USER_TIME",
    "_NET_WM_PID",
    "_MOTIF_WM_HINTS",
    "_NET_WORKAREA",
    "_NET_ACTIVE_WINDOW",
    "_NET_SUPPORTING_WM_CHECK",
    "RESOURCE_MANAGER",
    "_NET_WM_MOVERESIZE",
};

constexpr long kEventMask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            ButtonMotionMask | FocusChangeMask | StructureNotifyMask;

std::uint32_t virtual_key(KeySym sym) {
  if (sym >= XK_a && sym <= XK_z) return static_cast<std::uint32_t>('A' + (sym - XK_a));
  if (sym >= XK_A && sym <= XK_Z) return static_cast<std::uint32_t>('A' + (sym - XK_A));
  if (sym >= XK_0 && sym <= XK_9) return static_cast<std::uint32_t>('0' + (sym - XK_0));
  switch (sym) {
    case XK_BackSpace: return vk::kBack;
    case XK_Tab:
    case XK_ISO_Left_Tab: return vk::kTab;
    case XK_Return:
    case XK_KP_Enter: return vk::kReturn;
    case XK_Escape: return vk::kEscape;
    case XK_space: return vk::kSpace;
    case XK_Left: return vk::kLeft;
    case XK_Up: return vk::kUp;
    case XK_Right: return vk::kRight;
    case XK_Down: return vk::kDown;
    case XK_F4: return vk::kF4;
    case XK_Shift_L:
    case XK_Shift_R: return vk::kShift;
    case XK_Control_L:
    case XK_Control_R: return vk::kControl;
    case XK_Alt_L:
    case XK_Alt_R: return vk::kMenu;
    default: return 0;
  }
}

std::int64_t modifiers(unsigned state, KeySym sym) {
  std::int64_t m = 0;
  if ((state & ShiftMask) != 0 || sym == XK_ISO_Left_Tab) m |= kModShift;
  if ((state & ControlMask) != 0) m |= kModControl;
  if ((state & Mod1Mask) != 0) m |= kModAlt;
  return m;
}

// The plain push-button look for buttons without an owner drawer.
void draw_plain_button(Painter& p, const DrawItem& item) {
  const int dpi = p.dpi();
  Colour face = item.pressed ? 0xCCE4F7 : 0xE1E1E1;
  Colour edge = item.pressed ? 0x005499 : ((item.is_default || item.focused) ? 0x0078D7 : 0xADADAD);
  p.fill_rect(item.rect, face);
  int line = std::max(1, scale_px(1, dpi));
  Rect r = item.rect;
  p.fill_rect({r.left, r.top, r.right, r.top + line}, edge);
  p.fill_rect({r.left, r.bottom - line, r.right, r.bottom}, edge);
  p.fill_rect({r.left, r.top, r.left + line, r.bottom}, edge);
  p.fill_rect({r.right - line, r.top, r.right, r.bottom}, edge);
  if (item.is_default || item.focused) {
    Rect in = r.inset(line);
    p.fill_rect({in.left, in.top, in.right, in.top + line}, edge);
    p.fill_rect({in.left, in.bottom - line, in.right, in.bottom}, edge);
    p.fill_rect({in.left, in.top, in.left + line, in.bottom}, edge);
    p.fill_rect({in.right - line, in.top, in.right, in.bottom}, edge);
  }
  if (item.focused) p.focus_rect(r.inset(scale_px(3, dpi) + line), 0x000000);
  FontSpec font = item.font ? *item.font : FontSpec{};
  p.text(item.text, r, font, 0x000000, {TextAlign::Centre, true, true});
}

}  // namespace

struct Window::Impl {
  WindowSystem* system = nullptr;
  WindowId id = 0;
  WindowSpec spec;
  Size size;
  bool mapped = false;
  bool dirty = true;
  bool destroyed = false;
  bool activate_pending = false;
  bool has_focus = false;
  bool urgent = false;
  std::uint64_t paints = 0;
  std::function<void(Painter&)> painter;
  std::function<void(Painter&, const DrawItem&)> drawer;
  std::vector<LabelSpec> labels;
  std::vector<ButtonSpec> buttons;
  std::optional<int> focus;
  std::optional<int> pressed;
  std::optional<Bitmap> buffer;
};

struct WindowSystem::Impl {
  X11Connection conn;
  Display* d = nullptr;
  int screen = 0;
  ::Window root = 0;
  Visual* visual = nullptr;
  GC gc = nullptr;
  std::array<Atom, kAtomCount> atoms{};
  std::shared_ptr<PostQueue> queue;
  TimerTable timers;
  std::map<WindowId, std::unique_ptr<Window>> windows;
  std::vector<std::unique_ptr<Window>> graveyard;
  std::deque<Message> input;
  std::optional<int> quit;
  int dpi = kDefaultDpi;
  bool wm = false;
  int dispatch_depth = 0;

  explicit Impl(X11Connection c) : conn(std::move(c)), d(conn.get()) {}

  Atom atom(AtomIndex i) const { return atoms[i]; }
  int read_dpi();
  bool detect_wm();
  void translate(XEvent& ev);
  void paint(Window& w);
  void write_state(Window::Impl& w);
  void send_state_change(Window::Impl& w, bool add, Atom state);
  void begin_move(Window::Impl& w, int x, int y);
  Window* lookup(WindowId id) const {
    auto it = windows.find(id);
    return it == windows.end() ? nullptr : it->second.get();
  }
};

// ---- WindowHandle ----

bool WindowHandle::post(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) const {
  if (!queue_) return false;
  return queue_->post(Message{id_, message, wparam, lparam});
}

// ---- WindowSystem ----

WindowSystem::WindowSystem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowSystem::~WindowSystem() {
  // Windows go without their procedures being called: whatever those capture
  // may already be gone when the system is dropped.
  for (auto& [id, w] : impl_->windows) {
    if (!w->impl_->destroyed) {
      w->impl_->destroyed = true;
      if (!impl_->conn.lost()) XDestroyWindow(impl_->d, id);
    }
  }
  impl_->windows.clear();
  impl_->graveyard.clear();
  impl_->queue->close();
  if (!impl_->conn.lost()) {
    XFreeGC(impl_->d, impl_->gc);
    XSync(impl_->d, False);
  }
}

std::expected<std::unique_ptr<WindowSystem>, WsError> WindowSystem::open(const WindowSystemOptions& options) {
  std::optional<std::string_view> name;
  if (options.display) name = *options.display;
  auto conn = X11Connection::open(name);
  if (!conn) return std::unexpected(conn.error());
  auto impl = std::make_unique<Impl>(std::move(*conn));
  Display* d = impl->d;
  impl->screen = DefaultScreen(d);
  impl->root = RootWindow(d, impl->screen);
  impl->visual = DefaultVisual(d, impl->screen);
  if (impl->visual->c_class != TrueColor || DefaultDepth(d, impl->screen) != 24 || impl->visual->red_mask != 0xFF0000 ||
      impl->visual->green_mask != 0x00FF00 || impl->visual->blue_mask != 0x0000FF) {
    return std::unexpected(WsError{WsErrorKind::Unsupported, "é preciso cor verdadeira de 24 bits"});
  }
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
  bool bpp32 = false;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == 24 && formats[i].bits_per_pixel == 32) bpp32 = true;
  }
  if (formats) XFree(formats);
  if (!bpp32) return std::unexpected(WsError{WsErrorKind::Unsupported, "é preciso 32 bits por pixel"});

  std::array<char*, kAtomCount> names{};
  for (std::size_t i = 0; i < kAtomCount; ++i) names[i] = const_cast<char*>(kAtomNames[i]);
  XInternAtoms(d, names.data(), kAtomCount, False, impl->atoms.data());
  impl->gc = XCreateGC(d, impl->root, 0, nullptr);
  impl->queue = PostQueue::create();
  if (!impl->queue) return std::unexpected(WsError{WsErrorKind::Unsupported, "eventfd indisponível"});
  // DPI changes arrive as changes of the root's resources.
  XSelectInput(d, impl->root, PropertyChangeMask);
  impl->dpi = impl->read_dpi();
  impl->wm = impl->detect_wm();
  if (impl->conn.sync_and_take_error() && impl->conn.lost()) {
    return std::unexpected(WsError{WsErrorKind::ConnectionLost, {}});
  }
  return std::unique_ptr<WindowSystem>(new WindowSystem(std::move(impl)));
}

int WindowSystem::Impl::read_dpi() {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  int result = XGetWindowProperty(d, root, atom(kResourceManager), 0, 1 << 16, False, XA_STRING, &type, &format,
                                  &items, &after, &data);
  int value = kDefaultDpi;
  if (result == Success && data != nullptr && format == 8) {
    std::string_view text(reinterpret_cast<const char*>(data), items);
    value = parse_xft_dpi(text).value_or(kDefaultDpi);
  }
  if (data) XFree(data);
  return value;
}

bool WindowSystem::Impl::detect_wm() {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(d, root, atom(kNetSupportingWmCheck), 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr && items == 1) {
    found = true;
  }
  if (data) XFree(data);
  return found;
}

void WindowSystem::Impl::write_state(Window::Impl& w) {
  std::vector<Atom> states;
  if (w.spec.topmost) states.push_back(atom(kNetWmStateAbove));
  if (w.spec.modal) states.push_back(atom(kNetWmStateModal));
  if (w.spec.skip_taskbar) states.push_back(atom(kNetWmStateSkipTaskbar));
  if (w.urgent) states.push_back(atom(kNetWmStateDemandsAttention));
  XChangeProperty(d, w.id, atom(kNetWmState), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
}

void WindowSystem::Impl::send_state_change(Window::Impl& w, bool add, Atom state) {
  if (!w.mapped || !wm) {
    // Nobody manages the property: it is ours to write.
    write_state(w);
    return;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w.id;
  ev.xclient.message_type = atom(kNetWmState);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = add ? 1 : 0;
  ev.xclient.data.l[1] = static_cast<long>(state);
  ev.xclient.data.l[3] = 1;
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

void WindowSystem::Impl::begin_move(Window::Impl& w, int x, int y) {
  if (!wm || !w.mapped) return;
  int root_x = 0;
  int root_y = 0;
  ::Window child = 0;
  XTranslateCoordinates(d, w.id, root, x, y, &root_x, &root_y, &child);
  // The window manager takes the pointer from here on.
  XUngrabPointer(d, CurrentTime);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w.id;
  ev.xclient.message_type = atom(kNetWmMoveresize);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = root_x;
  ev.xclient.data.l[1] = root_y;
  ev.xclient.data.l[2] = 8;  // _NET_WM_MOVERESIZE_MOVE
  ev.xclient.data.l[3] = Button1;
  ev.xclient.data.l[4] = 1;  // from an application
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(d);
}

std::expected<Window*, WsError> WindowSystem::create_window(WindowSpec spec) {
  Impl& s = *impl_;
  if (s.conn.lost()) return std::unexpected(WsError{WsErrorKind::ConnectionLost, {}});
  int width = std::max(1, spec.width);
  int height = std::max(1, spec.height);
  XSetWindowAttributes attrs{};
  attrs.background_pixmap = None;  // painted whole on every paint: no flash of a background
  attrs.border_pixel = 0;
  attrs.bit_gravity = NorthWestGravity;
  attrs.event_mask = kEventMask;
  ::Window xw = XCreateWindow(s.d, s.root, spec.x, spec.y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              0, CopyFromParent, InputOutput, CopyFromParent,
                              CWBackPixmap | CWBorderPixel | CWBitGravity | CWEventMask, &attrs);
  if (auto err = s.conn.sync_and_take_error(); err || xw == 0 || s.conn.lost()) {
    if (s.conn.lost()) return std::unexpected(WsError{WsErrorKind::ConnectionLost, {}});
    return std::unexpected(
        WsError{WsErrorKind::CreateFailed, fmt::format("erro X {}", err ? err->error_code : 0)});
  }

  XClassHint class_hint{};
  class_hint.res_name = spec.class_name.data();
  class_hint.res_class = spec.class_name.data();
  XSetClassHint(s.d, xw, &class_hint);

  XSizeHints* size_hints = XAllocSizeHints();
  size_hints->flags = PPosition | USPosition | PSize;
  size_hints->x = spec.x;
  size_hints->y = spec.y;
  size_hints->width = width;
  size_hints->height = height;
  if (!spec.resizable) {
    size_hints->flags |= PMinSize | PMaxSize;
    size_hints->min_width = size_hints->max_width = width;
    size_hints->min_height = size_hints->max_height = height;
  }
  XSetWMNormalHints(s.d, xw, size_hints);
  XFree(size_hints);

  XWMHints* wm_hints = XAllocWMHints();
  wm_hints->flags = InputHint | StateHint;
  wm_hints->input = True;
  wm_hints->initial_state = NormalState;
  XSetWMHints(s.d, xw, wm_hints);
  XFree(wm_hints);

  Atom protocols[] = {s.atom(kWmDeleteWindow)};
  XSetWMProtocols(s.d, xw, protocols, 1);

  Atom type = s.atom(kNetWmWindowTypeNormal);
  if (spec.type == WindowType::Dialog) type = s.atom(kNetWmWindowTypeDialog);
  if (spec.type == WindowType::Utility) type = s.atom(kNetWmWindowTypeUtility);
  XChangeProperty(s.d, xw, s.atom(kNetWmWindowType), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&type), 1);

  if (!spec.decorated) {
    long motif[5] = {2, 0, 0, 0, 0};  // flags: decorations; decorations: none
    XChangeProperty(s.d, xw, s.atom(kMotifWmHints), s.atom(kMotifWmHints), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);
  }
  if (!spec.activate_on_show) {
    long zero = 0;  // a user time of 0 asks the window manager not to focus it
    XChangeProperty(s.d, xw, s.atom(kNetWmUserTime), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&zero), 1);
  }
  long pid = static_cast<long>(::getpid());
  XChangeProperty(s.d, xw, s.atom(kNetWmPid), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);

  auto wi = std::make_unique<Window::Impl>();
  wi->system = this;
  wi->id = xw;
  wi->size = {width, height};
  bool visible = spec.visible;
  wi->spec = std::move(spec);
  std::unique_ptr<Window> w(new Window(std::move(wi)));
  Window* raw = w.get();
  s.write_state(*raw->impl_);
  s.queue->add_window(xw);
  s.windows.emplace(xw, std::move(w));
  raw->set_title(raw->impl_->spec.title);
  if (visible) raw->show();
  return raw;
}

Window* WindowSystem::find(WindowId id) const noexcept { return impl_->lookup(id); }

void WindowSystem::Impl::translate(XEvent& ev) {
  if (ev.type == PropertyNotify && ev.xproperty.window == root) {
    if (ev.xproperty.atom == atom(kResourceManager)) {
      int now = read_dpi();
      if (now != dpi) {
        dpi = now;
        for (auto& [id, w] : windows) {
          if (!w->impl_->destroyed) input.push_back({id, wm::kDpiChanged, static_cast<std::uint64_t>(now), 0});
        }
      }
    }
    return;
  }
  Window* w = lookup(ev.xany.window);
  if (w == nullptr || w->impl_->destroyed) return;
  Window::Impl& wi = *w->impl_;
  const WindowId id = wi.id;
  switch (ev.type) {
    case Expose:
      if (ev.xexpose.count == 0) wi.dirty = true;
      break;
    case ConfigureNotify: {
      Size now{ev.xconfigure.width, ev.xconfigure.height};
      if (now != wi.size) {
        wi.size = now;
        wi.buffer.reset();
        wi.dirty = true;
        input.push_back({id, wm::kSize, 0, make_lparam(now.width, now.height)});
      }
      break;
    }
    case MapNotify:
      wi.mapped = true;
      wi.dirty = true;
      if (wi.spec.topmost) XRaiseWindow(d, id);
      if (wi.activate_pending) {
        wi.activate_pending = false;
        XSetInputFocus(d, id, RevertToParent, CurrentTime);
      }
      break;
    case UnmapNotify:
      wi.mapped = false;
      break;
    case FocusIn:
      if (ev.xfocus.detail != NotifyPointer && ev.xfocus.detail != NotifyInferior) {
        wi.has_focus = true;
        input.push_back({id, wm::kSetFocus, 0, 0});
      }
      break;
    case FocusOut:
      if (ev.xfocus.detail != NotifyPointer && ev.xfocus.detail != NotifyInferior) {
        wi.has_focus = false;
        input.push_back({id, wm::kKillFocus, 0, 0});
      }
      break;
    case KeyPress:
    case KeyRelease: {
      if (ev.xany.send_event && !wi.spec.accept_sent_input) break;
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      if ((ev.xkey.state & ShiftMask) != 0 && sym == XK_Tab) sym = XK_ISO_Left_Tab;
      std::uint32_t key = virtual_key(sym);
      if (key != 0) {
        input.push_back({id, ev.type == KeyPress ? wm::kKeyDown : wm::kKeyUp, key, modifiers(ev.xkey.state, sym)});
      }
      break;
    }
    case ButtonPress:
    case ButtonRelease: {
      if (ev.xany.send_event && !wi.spec.accept_sent_input) break;
      bool down = ev.type == ButtonPress;
      std::uint32_t m = 0;
      if (ev.xbutton.button == Button1) m = down ? wm::kLButtonDown : wm::kLButtonUp;
      if (ev.xbutton.button == Button3) m = down ? wm::kRButtonDown : wm::kRButtonUp;
      if (m != 0) input.push_back({id, m, 0, make_lparam(ev.xbutton.x, ev.xbutton.y)});
      break;
    }
    case MotionNotify:
      if (ev.xany.send_event && !wi.spec.accept_sent_input) break;
      input.push_back({id, wm::kMouseMove, 0, make_lparam(ev.xmotion.x, ev.xmotion.y)});
      break;
    case ClientMessage:
      if (ev.xclient.message_type == atom(kWmProtocols) &&
          static_cast<Atom>(ev.xclient.data.l[0]) == atom(kWmDeleteWindow)) {
        input.push_back({id, wm::kClose, 0, 0});
      }
      break;
    case DestroyNotify:
      // Destroyed from outside (a client killed by the user): clean up as our own.
      if (ev.xdestroywindow.window == id) {
        wi.mapped = false;
        w->destroy();
      }
      break;
    default:
      break;
  }
}

void WindowSystem::Impl::paint(Window& w) {
  Window::Impl& wi = *w.impl_;
  wi.dirty = false;
  if (wi.destroyed) return;
  if (!wi.buffer || wi.buffer->width() != wi.size.width || wi.buffer->height() != wi.size.height) {
    wi.buffer.emplace(wi.size.width, wi.size.height);
  }
  Bitmap& b = *wi.buffer;
  Painter p = b.painter(dpi);
  p.fill_rect({0, 0, b.width(), b.height()}, wi.spec.background);
  if (wi.painter) wi.painter(p);
  for (const auto& label : wi.labels) {
    p.fill_rect(label.rect, label.background);
    p.text(label.text, label.rect, label.font, label.text_colour,
           {label.centred ? TextAlign::Centre : TextAlign::Left, label.vcentre, !label.wrap});
  }
  for (const auto& button : wi.buttons) {
    DrawItem item{button.id,
                  button.rect,
                  button.text,
                  &button.font,
                  wi.pressed == button.id,
                  wi.focus == button.id,
                  button.is_default};
    if (wi.drawer) {
      wi.drawer(p, item);
    } else {
      draw_plain_button(p, item);
    }
  }
  ++wi.paints;
  XImage* image = XCreateImage(d, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(b.data()),
                               static_cast<unsigned>(b.width()), static_cast<unsigned>(b.height()), 32, b.stride());
  if (image == nullptr) return;
  image->byte_order = LSBFirst;  // the buffer is B, G, R, X in memory
  XPutImage(d, wi.id, gc, image, 0, 0, 0, 0, static_cast<unsigned>(b.width()), static_cast<unsigned>(b.height()));
  image->data = nullptr;  // the pixels belong to the bitmap
  XDestroyImage(image);
  XFlush(d);
  // The server keeps what was put; the buffer (a megabyte for the main
  // window) is made again for the next paint, which is rare.
  wi.buffer.reset();
}

std::expected<Message, WsError> WindowSystem::get_message() {
  Impl& s = *impl_;
  for (;;) {
    if (s.dispatch_depth == 0) s.graveyard.clear();
    if (s.conn.lost()) return std::unexpected(WsError{WsErrorKind::ConnectionLost, {}});
    while (XPending(s.d) > 0) {
      XEvent ev;
      XNextEvent(s.d, &ev);
      s.translate(ev);
    }
    if (s.conn.lost()) return std::unexpected(WsError{WsErrorKind::ConnectionLost, {}});
    s.conn.take_error();  // errors of requests on windows that went away meanwhile
    if (auto posted = s.queue->take()) return *posted;
    if (!s.input.empty()) {
      Message m = s.input.front();
      s.input.pop_front();
      return m;
    }
    if (s.quit) {
      Message m{0, wm::kQuit, static_cast<std::uint64_t>(*s.quit), 0};
      s.quit.reset();
      return m;
    }
    for (auto& [id, w] : s.windows) {
      if (w->impl_->dirty && w->impl_->mapped && !w->impl_->destroyed) {
        w->impl_->dirty = false;
        return Message{id, wm::kPaint, 0, 0};
      }
    }
    auto now = TimerTable::Clock::now();
    if (auto tick = s.timers.take_due(now)) return Message{tick->window, wm::kTimer, tick->id, 0};

    // Flushing can read events into Xlib's queue, where poll() cannot see
    // them: XPending flushes and looks at that queue.
    if (XPending(s.d) > 0) continue;
    int timeout = -1;
    if (auto next = s.timers.next_deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    std::array<pollfd, 2> fds{pollfd{s.conn.fd(), POLLIN, 0}, pollfd{s.queue->wake_fd(), POLLIN, 0}};
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return std::unexpected(WsError{WsErrorKind::ConnectionLost, "poll"});
    if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      // Let Xlib notice the broken connection (it calls our IO-error handler).
      XEventsQueued(s.d, QueuedAfterReading);
      if (!s.conn.lost()) return std::unexpected(WsError{WsErrorKind::ConnectionLost, {}});
    }
  }
}

void WindowSystem::dispatch(const Message& message) {
  Impl& s = *impl_;
  if (message.window == 0) return;
  Window* w = s.lookup(message.window);
  if (w == nullptr || w->impl_->destroyed) return;
  ++s.dispatch_depth;
  std::optional<std::int64_t> handled;
  if (w->impl_->spec.proc) handled = w->impl_->spec.proc(*w, message);
  if (!handled && !w->impl_->destroyed) w->default_proc(message);
  --s.dispatch_depth;
}

std::expected<int, WsError> WindowSystem::run() {
  for (;;) {
    auto m = get_message();
    if (!m) return std::unexpected(m.error());
    if (m->message == wm::kQuit) return static_cast<int>(m->wparam);
    dispatch(*m);
  }
}

void WindowSystem::post_quit(int code) { impl_->quit = code; }

WindowHandle WindowSystem::thread_handle() const { return WindowHandle(impl_->queue, 0); }
int WindowSystem::dpi() const noexcept { return impl_->dpi; }
bool WindowSystem::has_window_manager() const noexcept { return impl_->wm; }
bool WindowSystem::lost() const noexcept { return impl_->conn.lost(); }

void WindowSystem::sync() {
  if (!impl_->conn.lost()) XSync(impl_->d, False);
}

Size WindowSystem::screen_size() const noexcept {
  return {DisplayWidth(impl_->d, impl_->screen), DisplayHeight(impl_->d, impl_->screen)};
}

Rect WindowSystem::work_area() const {
  Size screen = screen_size();
  Rect area{0, 0, screen.width, screen.height};
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(impl_->d, impl_->root, impl_->atom(kNetWorkarea), 0, 4, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr && format == 32 && items >= 4) {
    const long* v = reinterpret_cast<const long*>(data);
    Rect wa{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[0] + v[2]),
            static_cast<int>(v[1] + v[3])};
    Rect both = intersect(wa, area);
    if (!both.empty()) area = both;
  }
  if (data) XFree(data);
  return area;
}

// ---- Window ----

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

WindowId Window::id() const noexcept { return impl_->id; }
WindowHandle Window::handle() const { return WindowHandle(impl_->system->impl_->queue, impl_->id); }
WindowSystem& Window::system() const noexcept { return *impl_->system; }
int Window::dpi() const noexcept { return impl_->system->impl_->dpi; }
Size Window::client_size() const noexcept { return impl_->size; }
bool Window::visible() const noexcept { return impl_->mapped; }
bool Window::destroyed() const noexcept { return impl_->destroyed; }
std::uint64_t Window::paint_count() const noexcept { return impl_->paints; }

void Window::show() {
  if (impl_->destroyed) return;
  auto& s = *impl_->system->impl_;
  impl_->activate_pending = impl_->spec.activate_on_show;
  XMapRaised(s.d, impl_->id);
  if (impl_->spec.activate_on_show && s.wm) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = impl_->id;
    ev.xclient.message_type = s.atom(kNetActiveWindow);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // from an application
    XSendEvent(s.d, s.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }
  XFlush(s.d);
}

void Window::hide() {
  if (impl_->destroyed) return;
  auto& s = *impl_->system->impl_;
  XWithdrawWindow(s.d, impl_->id, s.screen);
  XFlush(s.d);
}

void Window::destroy() {
  if (impl_->destroyed) return;
  auto& s = *impl_->system->impl_;
  // The procedure sees kDestroy while the window still exists.
  impl_->destroyed = true;
  if (impl_->spec.proc) impl_->spec.proc(*this, Message{impl_->id, wm::kDestroy, 0, 0});
  s.timers.kill_window(impl_->id);
  s.queue->remove_window(impl_->id);
  std::erase_if(s.input, [this](const Message& m) { return m.window == impl_->id; });
  if (!s.conn.lost()) {
    XDestroyWindow(s.d, impl_->id);
    XFlush(s.d);
  }
  auto it = s.windows.find(impl_->id);
  if (it != s.windows.end()) {
    s.graveyard.push_back(std::move(it->second));
    s.windows.erase(it);
  }
}

void Window::set_title(std::string_view title) {
  if (impl_->destroyed) return;
  auto& s = *impl_->system->impl_;
  impl_->spec.title = std::string(title);
  const auto* bytes = reinterpret_cast<const unsigned char*>(impl_->spec.title.data());
  int n = static_cast<int>(impl_->spec.title.size());
  XChangeProperty(s.d, impl_->id, s.atom(kNetWmName), s.atom(kUtf8String), 8, PropModeReplace, bytes, n);
  XChangeProperty(s.d, impl_->id, XA_WM_NAME, s.atom(kUtf8String), 8, PropModeReplace, bytes, n);
}

void Window::move(int x, int y) {
  if (impl_->destroyed) return;
  XMoveWindow(impl_->system->impl_->d, impl_->id, x, y);
}

void Window::resize_client(int width, int height) {
  if (impl_->destroyed) return;
  auto& s = *impl_->system->impl_;
  width = std::max(1, width);
  height = std::max(1, height);
  if (!impl_->spec.resizable) {
    XSizeHints* h = XAllocSizeHints();
    h->flags = PMinSize | PMaxSize;
    h->min_width = h->max_width = width;
    h->min_height = h->max_height = height;
    XSetWMNormalHints(s.d, impl_->id, h);
    XFree(h);
  }
  XResizeWindow(s.d, impl_->id, static_cast<unsigned>(width), static_cast<unsigned>(height));
  impl_->size = {width, height};
  impl_->buffer.reset();
  impl_->dirty = true;
}

void Window::set_topmost(bool on) {
  if (impl_->destroyed || impl_->spec.topmost == on) return;
  auto& s = *impl_->system->impl_;
  impl_->spec.topmost = on;
  s.send_state_change(*impl_, on, s.atom(kNetWmStateAbove));
  if (on && impl_->mapped) XRaiseWindow(s.d, impl_->id);
  XFlush(s.d);
}

void Window::flash(bool on) {
  if (impl_->destroyed || impl_->urgent == on) return;
  auto& s = *impl_->system->impl_;
  impl_->urgent = on;
  XWMHints* hints = XGetWMHints(s.d, impl_->id);
  if (hints == nullptr) hints = XAllocWMHints();
  if (on) {
    hints->flags |= XUrgencyHint;
  } else {
    hints->flags &= ~XUrgencyHint;
  }
  XSetWMHints(s.d, impl_->id, hints);
  XFree(hints);
  s.send_state_change(*impl_, on, s.atom(kNetWmStateDemandsAttention));
  XFlush(s.d);
}

void Window::invalidate() { impl_->dirty = true; }

void Window::update() {
  if (!impl_->dirty || impl_->destroyed || !impl_->mapped) return;
  impl_->dirty = false;
  impl_->system->dispatch(Message{impl_->id, wm::kPaint, 0, 0});
}

void Window::set_timer(std::uint64_t id, std::chrono::milliseconds interval) {
  if (impl_->destroyed) return;
  impl_->system->impl_->timers.set(impl_->id, id, interval, TimerTable::Clock::now());
}

void Window::kill_timer(std::uint64_t id) { impl_->system->impl_->timers.kill(impl_->id, id); }

void Window::set_painter(std::function<void(Painter&)> painter) {
  impl_->painter = std::move(painter);
  impl_->dirty = true;
}

void Window::set_button_drawer(std::function<void(Painter&, const DrawItem&)> drawer) {
  impl_->drawer = std::move(drawer);
  impl_->dirty = true;
}

int Window::add_label(LabelSpec label) {
  impl_->labels.push_back(std::move(label));
  impl_->dirty = true;
  return static_cast<int>(impl_->labels.size()) - 1;
}

void Window::add_button(ButtonSpec button) {
  impl_->buttons.push_back(std::move(button));
  impl_->dirty = true;
}

void Window::clear_controls() {
  impl_->labels.clear();
  impl_->buttons.clear();
  impl_->focus.reset();
  impl_->pressed.reset();
  impl_->dirty = true;
}

void Window::set_label_text(int label, std::string text) {
  if (label < 0 || label >= static_cast<int>(impl_->labels.size())) return;
  if (impl_->labels[static_cast<std::size_t>(label)].text == text) return;
  impl_->labels[static_cast<std::size_t>(label)].text = std::move(text);
  impl_->dirty = true;
}

std::optional<Rect> Window::button_rect(int id) const {
  for (const auto& b : impl_->buttons) {
    if (b.id == id) return b.rect;
  }
  return std::nullopt;
}

void Window::set_focus_button(int id) {
  if (!button_rect(id)) return;
  impl_->focus = id;
  impl_->dirty = true;
}

std::optional<int> Window::focused_button() const noexcept { return impl_->focus; }

std::int64_t Window::default_proc(const Message& m) {
  Impl& w = *impl_;
  auto command = [this](int id) { impl_->system->dispatch(Message{impl_->id, wm::kCommand, static_cast<std::uint64_t>(id), 0}); };
  auto hit = [&w](std::int64_t lparam) -> std::optional<int> {
    int x = lparam_x(lparam);
    int y = lparam_y(lparam);
    for (const auto& b : w.buttons) {
      if (b.rect.contains(x, y)) return b.id;
    }
    return std::nullopt;
  };
  switch (m.message) {
    case wm::kClose:
      destroy();
      return 0;
    case wm::kPaint:
      impl_->system->impl_->paint(*this);
      return 0;
    case wm::kSetFocus:
    case wm::kKillFocus:
    case wm::kDpiChanged:
      w.dirty = true;
      return 0;
    case wm::kKeyDown: {
      const bool alt = (m.lparam & kModAlt) != 0;
      if (m.wparam == vk::kF4 && alt) {
        impl_->system->dispatch(Message{w.id, wm::kClose, 0, 0});
        return 0;
      }
      if (m.wparam == vk::kSpace && w.focus) {
        command(*w.focus);
        return 0;
      }
      if (!w.spec.dialog_keys) return 0;
      if (m.wparam == vk::kTab) {
        std::vector<int> order;
        for (const auto& b : w.buttons) {
          if (b.tab_stop) order.push_back(b.id);
        }
        if (order.empty()) return 0;
        auto at = w.focus ? std::find(order.begin(), order.end(), *w.focus) : order.end();
        std::size_t i = at == order.end() ? 0 : static_cast<std::size_t>(at - order.begin());
        bool back = (m.lparam & kModShift) != 0;
        if (at != order.end()) i = back ? (i + order.size() - 1) % order.size() : (i + 1) % order.size();
        w.focus = order[i];
        w.dirty = true;
        return 0;
      }
      if (m.wparam == vk::kReturn) {
        if (w.focus) {
          command(*w.focus);
          return 0;
        }
        for (const auto& b : w.buttons) {
          if (b.is_default) {
            command(b.id);
            return 0;
          }
        }
        command(kIdOk);
        return 0;
      }
      if (m.wparam == vk::kEscape) {
        command(kIdCancel);
        return 0;
      }
      return 0;
    }
    case wm::kLButtonDown:
      if (auto id = hit(m.lparam)) {
        w.pressed = id;
        for (const auto& b : w.buttons) {
          if (b.id == *id && b.tab_stop) w.focus = id;
        }
        w.dirty = true;
      } else if (w.spec.drag_by_background) {
        impl_->system->impl_->begin_move(w, lparam_x(m.lparam), lparam_y(m.lparam));
      }
      return 0;
    case wm::kLButtonUp:
      if (w.pressed) {
        int pressed = *w.pressed;
        w.pressed.reset();
        w.dirty = true;
        if (hit(m.lparam) == pressed) command(pressed);
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace kz::platform
