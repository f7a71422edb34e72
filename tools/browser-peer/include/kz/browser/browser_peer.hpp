// Headless Chromium as a real WebRTC peer, for tests and the test doubles.
//
//   auto skip = browser_unavailable();          // a reason, or nothing
//   if (skip) GTEST_SKIP() << *skip;
//   BrowserPeer browser;                        // relay + page + Chromium
//   ASSERT_TRUE(browser.start());
//   auto offer = browser.wait_offer(deadline);  // SDP text from the page
//   browser.post_answer(answer_sdp);
//   browser.add_remote_candidate("0", "candidate:...");
//   auto stats = browser.wait_stats(deadline, [](const BrowserStats& s) {
//     return s.get("dtlsState") == "connected"; });
//   browser.send_text("kz-ctl", "{...}");       // the page acts on commands
//
// The page (page/peer.html, built into the library) offers receive-only video
// and the data channels "kz-ctl" and "kz-bulk", trickles its candidates,
// applies the answer and the candidates it is handed, reports its state,
// getStats() and the traffic of every data channel, and carries out the
// commands it is sent (see `command`).
//
// The caller runs inside its own network namespace with only `lo`
// (private_netns.hpp), so the page, the relay and any peer under test share
// one loopback and nothing the browser does leaves the machine. The relay is
// a small HTTP server on 127.0.0.1 with a port of its own choosing; Chromium
// is a child in its own process group, killed when the BrowserPeer goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kz::browser {

using SteadyTime = std::chrono::steady_clock::time_point;

// Why browser tests cannot run here (no chromium, no private network
// namespace), or nothing when they can.
std::optional<std::string> browser_unavailable();
// Where chromium is (KZ_CHROMIUM, else the PATH), or nothing.
std::optional<std::string> find_chromium();

// The built-in peer page.
std::string_view peer_page();

// One `key=value` report of the page (its state and getStats()).
struct BrowserStats {
  std::map<std::string, std::string> values;
  std::string get(std::string_view key) const;
  // The value as a number; 0 when absent or not a number.
  std::uint64_t number(std::string_view key) const;
  static BrowserStats parse(std::string_view text);
};

struct BrowserCandidate {
  std::string mid;
  int mline_index = 0;
  std::string candidate;  // "candidate:..."
};

struct BrowserOptions {
  std::string page{peer_page()};
  // Added to the page's address: "stats_ms=100&ice=turn:127.0.0.1:3478"...
  std::string query;
  std::vector<std::string> extra_flags;
};

class BrowserPeer {
 public:
  explicit BrowserPeer(BrowserOptions options = {});
  ~BrowserPeer();
  BrowserPeer(const BrowserPeer&) = delete;
  BrowserPeer& operator=(const BrowserPeer&) = delete;

  // Binds the relay and launches Chromium on the page. False, with
  // `failure()` saying why, when either cannot start.
  bool start();
  const std::string& failure() const { return failure_; }

  std::optional<std::string> wait_offer(SteadyTime deadline);
  void post_answer(std::string sdp);
  void add_remote_candidate(std::string mid, std::string candidate);

  // Candidates the page trickled so far (without the end marker).
  std::vector<BrowserCandidate> candidates() const;
  bool candidates_complete() const;
  // Waits until the page's candidates include one matching `pred`.
  bool wait_candidate(SteadyTime deadline, const std::function<bool(const BrowserCandidate&)>& pred);
  // Waits for a log line of the page starting with `prefix`; returns it.
  std::optional<std::string> wait_log(SteadyTime deadline, std::string_view prefix);
  // Waits for a stats report that satisfies `pred`; returns the last report
  // seen either way (or nothing if none came).
  std::optional<BrowserStats> wait_stats(SteadyTime deadline, const std::function<bool(const BrowserStats&)>& pred);
  std::optional<BrowserStats> last_stats() const;
  // Every log line of the page, in order (channel openings, messages, errors).
  std::vector<std::string> logs() const;
  // Chromium's own output, for failure messages.
  std::string browser_output() const;

  // One command line for the page, carried out in order:
  //   send LABEL text TEXT     a text message on the open channel LABEL
  //   send LABEL bytes N       a binary message of N bytes
  //   open LABEL               a new data channel (ordered, reliable)
  //   keyframe                 a key-frame request through the video receiver
  //   close                    close the peer connection
  // Each command is answered by a log line "done=<command>" or "failed=<command> <why>".
  void command(std::string line);
  void send_text(std::string_view label, std::string_view text);
  void send_bytes(std::string_view label, std::size_t n);
  void open_channel(std::string_view label);
  void request_key_frame();

  std::uint16_t relay_port() const { return port_; }

 private:
  struct Shared;
  void serve(std::stop_token stop);
  void stop_browser();

  BrowserOptions options_;
  std::shared_ptr<Shared> shared_;
  std::string failure_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int browser_pid_ = -1;
  std::string profile_dir_;
  std::jthread server_;
};

}  // namespace kz::browser
