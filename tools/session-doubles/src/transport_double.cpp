#include "kz/tools/transport_double.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace kz::tools {

namespace asio = boost::asio;
namespace tr = kz::transport;

std::size_t TransportDoubleLog::bound_count() const {
  std::lock_guard lock(mutex);
  return bound.size();
}

std::size_t TransportDoubleLog::video_count() const {
  std::lock_guard lock(mutex);
  return video.size();
}

int TransportDoubleLog::close_count() const {
  std::lock_guard lock(mutex);
  return closes;
}

std::vector<std::string> TransportDoubleLog::command_names() const {
  std::lock_guard lock(mutex);
  return commands;
}

namespace {

struct Script {
  std::optional<tr::TransportError> accept_error;
  std::optional<tr::TransportError> bind_error;
  std::optional<tr::TransportError> video_error;
  std::optional<std::array<std::uint8_t, 32>> announced;
  std::string answer;
  tr::DtlsFingerprint local;
  bool connect_on_bind = false;
};

asio::awaitable<void> drive(kz::base::Receiver<tr::TransportCommand> commands,
                            kz::base::Sender<tr::TransportEvent> events, std::shared_ptr<TransportDoubleLog> log,
                            Script script) {
  using C = tr::TransportCommand;
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) co_return;
    std::lock_guard lock(log->mutex);
    if (auto* accept = std::get_if<C::AcceptOffer>(&command->value)) {
      log->commands.push_back("AcceptOffer");
      if (script.accept_error) accept->reply.try_send(std::unexpected(*script.accept_error));
      else accept->reply.try_send(script.answer);
    } else if (auto* add = std::get_if<C::AddRemoteCandidate>(&command->value)) {
      log->commands.push_back("AddRemoteCandidate");
      log->candidates.push_back(add->candidate);
      add->reply.try_send({});
    } else if (auto* bind = std::get_if<C::BindRemoteFingerprint>(&command->value)) {
      log->commands.push_back("BindRemoteFingerprint");
      log->bound.push_back(bind->fingerprint);
      if (script.bind_error) {
        bind->reply.try_send(std::unexpected(*script.bind_error));
      } else {
        bind->reply.try_send({});
        if (script.connect_on_bind) events.try_send(tr::TransportEvent::Connected{script.local});
      }
    } else if (auto* fp = std::get_if<C::SdpFingerprint>(&command->value)) {
      log->commands.push_back("SdpFingerprint");
      fp->reply.try_send(script.announced);
    } else if (auto* video = std::get_if<C::WriteVideo>(&command->value)) {
      log->video.push_back(video->data);
      if (script.video_error) video->reply.try_send(std::unexpected(*script.video_error));
      else video->reply.try_send({});
    } else if (auto* close = std::get_if<C::Close>(&command->value)) {
      log->commands.push_back("Close");
      ++log->closes;
      close->reply.try_send({});
      co_return;
    } else {
      log->commands.push_back("Other");
    }
  }
}

}  // namespace

tr::TransportResult<tr::TransportHandle> TransportDouble::start_transport(asio::any_io_executor ex,
                                                                           tr::TransportConfig config) {
  {
    std::lock_guard lock(log->mutex);
    ++log->starts;
    log->configs.push_back(config);
  }
  if (start_error) return std::unexpected(*start_error);
  auto [cmd_tx, cmd_rx] = kz::base::make_queue<tr::TransportCommand>(tr::kCommandQueueCapacity);
  auto [ev_tx, ev_rx] = kz::base::make_queue<tr::TransportEvent>(config.limits.event_queue);
  {
    std::lock_guard lock(mutex_);
    events_ = ev_tx;
  }
  Script script{accept_error, bind_error, video_error, announced, answer, local, connect_on_bind};
  asio::co_spawn(ex, drive(std::move(cmd_rx), std::move(ev_tx), log, std::move(script)), asio::detached);
  return tr::TransportHandle(std::move(cmd_tx), std::move(ev_rx), config.limits, local);
}

bool TransportDouble::push(tr::TransportEvent event) {
  std::lock_guard lock(mutex_);
  if (!events_) return false;
  events_->try_send(std::move(event));
  return true;
}

}  // namespace kz::tools
