// The technician's page and its local server on 127.0.0.1. The page makes
// the offer and sends the technician's input; the server plays the operator
// against the agent through the service double's test control channel (the
// support ID and code the page posts, the page's offer and candidates in,
// the agent's answer and candidates out) and relays commands to the page.
//   GET  /                               the page
//   POST /connect                        "ID\nCODE\nSDP": a session; its number, 409 while one runs
//   GET  /answer?session=N               the agent's answer (204 until it came)
//   GET  /remote-candidates?session=N&from=K   the agent's candidates from the K-th on, one "mid\tcandidate" a line
//   POST /candidate?session=N            "mid\tindex\tcandidate" of the page
//   POST /end?session=N                  the technician ends the session (ended_by_operator)
//   GET  /events?from=K                  the operator's steps from the K-th on ("fim: ended_by_agent"...)
//   POST /stats, GET /stats              the page's latest report (key=value lines)
//   POST /log                            a line of the page, passed to `say` as "página: ..."
//   POST /drive, GET /drive?from=K       commands for the page, carried out in order
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kz/tools/operator_double.hpp"

namespace kz::tools {

std::string_view technician_page();

struct TechnicianOptions {
  std::string origin;  // the service double
  std::string ca_file;
  kz::identity::SigningKey signer = kz::identity::SigningKey::generate();
  std::string audience;  // the origin when empty
  std::vector<std::string> permissions{"keyboard", "mouse", "view"};
  std::chrono::milliseconds session_timeout{600'000};
  std::chrono::milliseconds poll{20};
  std::uint16_t port = 0;  // 0: one of the system's choosing
  std::function<void(const std::string&)> say;  // one line per step and page event
};

class TechnicianServer {
 public:
  explicit TechnicianServer(TechnicianOptions options);
  ~TechnicianServer();
  TechnicianServer(const TechnicianServer&) = delete;
  TechnicianServer& operator=(const TechnicianServer&) = delete;

  // Binds 127.0.0.1 and serves; the reason when it cannot.
  std::optional<std::string> start();
  std::uint16_t port() const;
  std::string url() const;

  // A command for the page (as POST /drive).
  void drive(std::string line);
  // The page's latest report.
  std::optional<std::string> stats() const;
  // Every step told so far.
  std::vector<std::string> events() const;
  // Sessions that have ended (the play returned).
  unsigned sessions_done() const;
  // Waits until `pred` holds over the events, or the deadline.
  bool wait_events(std::chrono::steady_clock::time_point deadline,
                   const std::function<bool(const std::vector<std::string>&)>& pred) const;

  struct State;  // the server's own

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kz::tools
