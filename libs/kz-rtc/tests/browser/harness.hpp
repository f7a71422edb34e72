// Headless Chromium as a real WebRTC peer for tests.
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
//
// The test binary runs inside its own network namespace with only `lo` (see
// main.cpp), so the page, the relay and any engine under test share one
// loopback and nothing the browser does leaves the machine. The relay is a
// small HTTP server on 127.0.0.1 with a port of its own choosing; Chromium is
// a child in its own process group, killed when the BrowserPeer goes.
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

namespace kz::rtc::browser {

using SteadyTime = std::chrono::steady_clock::time_point;

// Why browser tests cannot run here (no chromium, no private network
// namespace), or nothing when they can.
std::optional<std::string> browser_unavailable();

// One `key=value` report of the page (its state and getStats()).
struct BrowserStats {
  std::map<std::string, std::string> values;
  std::string get(std::string_view key) const;
  static BrowserStats parse(std::string_view text);
};

struct BrowserCandidate {
  std::string mid;
  int mline_index = 0;
  std::string candidate;  // "candidate:..."
};

class BrowserPeer {
 public:
  BrowserPeer();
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
  std::vector<std::string> logs() const;
  // Chromium's own output, for failure messages.
  std::string browser_output() const;

  std::uint16_t relay_port() const { return port_; }

 private:
  struct Shared;
  void serve(std::stop_token stop);
  void stop_browser();

  std::shared_ptr<Shared> shared_;
  std::string failure_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int browser_pid_ = -1;
  std::string profile_dir_;
  std::jthread server_;
};

}  // namespace kz::rtc::browser
