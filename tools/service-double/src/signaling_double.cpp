#include "kz/tools/signaling_double.hpp"

#include <sys/socket.h>

#include <cctype>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "signaling_conn.hpp"

namespace kz::tools {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string hello_ack_text(std::uint64_t version) {
  return fmt::format(R"({{"type":"hello_ack","protocol_version":{}}})", version);
}

std::optional<std::string> SignalingConnection::header(std::string_view name) const {
  for (const auto& [k, v] : request_headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

void SignalingDouble::Conn::note_close() {
  if (!close_seen) return;
  const auto code = static_cast<std::uint16_t>(socket.reason().code);
  record([&](SignalingConnection& c) {
    if (!c.close_code) c.close_code = code == 0 ? std::uint16_t{1005} : code;
  });
}

void SignalingDouble::Conn::end() {
  if (finished) return;
  finished = true;
  note_close();
  record([](SignalingConnection& c) { c.ended = true; });
  std::lock_guard lock(owner->mutex_);
  std::erase_if(owner->live_, [this](const std::weak_ptr<Conn>& p) {
    auto conn = p.lock();
    return !conn || conn.get() == this;
  });
}

void SignalingDouble::Conn::drop_tcp(bool reset) {
  auto& sock = beast::get_lowest_layer(socket).socket();
  boost::system::error_code ec;
  if (reset) {
    ::linger lg{1, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else {
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
  sock.close(ec);
}

std::shared_ptr<SignalingDouble> SignalingDouble::install(ServiceDouble& service, std::string path) {
  std::shared_ptr<SignalingDouble> self(new SignalingDouble());
  std::weak_ptr<SignalingDouble> weak = self;
  service.add_upgrade_hook(std::move(path), [weak](TlsStream stream, BeastRequest request, beast::flat_buffer) {
    if (auto s = weak.lock()) s->accept(std::move(stream), std::move(request));
  });
  return self;
}

void SignalingDouble::accept(TlsStream stream, BeastRequest request) {
  SignalingScript script;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    } else {
      script = default_;
    }
    SignalingConnection c;
    c.target = std::string(request.target());
    for (const auto& f : request) c.request_headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    index = log_.size();
    log_.push_back(std::move(c));
  }
  changed();
  auto conn = std::make_shared<Conn>(shared_from_this(), index, std::move(stream));
  asio::co_spawn(conn->strand, conn->serve(std::move(request), std::move(script)),
                 [](std::exception_ptr) {});
}

void SignalingDouble::changed() { cv_.notify_all(); }

void SignalingDouble::push_script(SignalingScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

void SignalingDouble::set_default_script(SignalingScript script) {
  std::lock_guard lock(mutex_);
  default_ = std::move(script);
}

bool SignalingDouble::send_text(std::string text) { return run_actions({SignalingAction::text(std::move(text))}); }

bool SignalingDouble::run_actions(std::vector<SignalingAction> actions) {
  std::shared_ptr<Conn> target;
  {
    std::lock_guard lock(mutex_);
    for (auto it = live_.rbegin(); it != live_.rend() && !target; ++it) target = it->lock();
    if (!target) return false;
  }
  target->enqueue(std::move(actions));
  return true;
}

std::vector<SignalingConnection> SignalingDouble::connections() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool SignalingDouble::wait_for(const std::function<bool(const std::vector<SignalingConnection>&)>& done,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return done(log_); });
}

}  // namespace kz::tools
