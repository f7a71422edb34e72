// Window mode end to end on an X display: kovra-wz's own window-mode entry
// and run against the service double, the operator double playing the
// technician, doubles of the transport and the media below the session, and
// xdotool clicking and typing like a user at the positions the page model
// gives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kz/gui/shell.hpp"
#include "kz/gui/window_mode.hpp"
#include "kz/tools/media_double.hpp"
#include "kz/tools/operator_play.hpp"
#include "kz/tools/service_connections.hpp"
#include "kz/tools/service_double.hpp"
#include "kz/tools/signaling_double.hpp"
#include "kz/tools/transport_double.hpp"
#include "run.hpp"
#include "window_bridge.hpp"
#include "x11_test_support.hpp"

namespace kovra_wz {
namespace {

using namespace std::chrono_literals;
using kz::gui::Page;
using kz::gui::Which;

constexpr const char* kIssuedId = "987654321";

class DoubleLink final : public kz::tools::SignalingLink {
 public:
  explicit DoubleLink(std::shared_ptr<kz::tools::SignalingDouble> signaling) : signaling_(std::move(signaling)) {}
  std::optional<std::vector<std::string>> received() override {
    auto connections = signaling_->connections();
    for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
      if (it->opened) return it->texts;
    }
    return std::vector<std::string>{};
  }
  bool send(const std::string& text) override { return signaling_->send_text(text); }

 private:
  std::shared_ptr<kz::tools::SignalingDouble> signaling_;
};

std::string digits_of(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

// What the window thread applied and counted down, for the test thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<Which, Page>> pages;
  std::vector<std::string> countdown;
  std::uint64_t main_window = 0;
  std::uint64_t indicator_window = 0;
  std::shared_ptr<kz::gui::GuiBridge> bridge;

  std::optional<Page> last(Which w) {
    std::lock_guard lock(mutex);
    for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
      if (it->first == w) return it->second;
    }
    return std::nullopt;
  }
  std::vector<std::string> countdown_texts() {
    std::lock_guard lock(mutex);
    return countdown;
  }
};

class WindowModeOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    display = kz::test::shared_display();
    ASSERT_FALSE(display.empty()) << "no X display";
    ::setenv("DISPLAY", display.c_str(), 1);
    probe.emplace(display);
    ASSERT_TRUE(*probe);

    char tmpl[] = "/tmp/kz-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::chmod(dir.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    auto d = kz::tools::ServiceDouble::start({});
    ASSERT_TRUE(d.has_value()) << d.error();
    service = std::move(*d);
    kz::tools::PublicIdsRoute::install(*service)->set_default(kz::tools::valid_public_id_reply(kIssuedId));
    connections = kz::tools::install_service_connections(*service);
    config_path = dir / "kovra-wz.json";
    std::ofstream(config_path) << R"({"servers":{"api":")" << service->origin() << R"(","auth":")"
                               << service->origin() << R"("},"trust":{"authz_root_public_key":")"
                               << connections.root_key_text() << R"("}})";

    transport->connect_on_bind = true;
    settings.tls = {false, {service->ca_der()}};
    settings.front_end.print_line = [](std::string_view) {};
    settings.front_end.finish_pause = 0ms;
    settings.flow.end_pause = 10ms;
    settings.flow.transport = transport;
    settings.flow.media = media;
  }

  void TearDown() override {
    if (operator_thread.joinable()) operator_thread.join();
    if (window_thread.joinable()) {
      // A failed test may leave the window up: close it as its user would.
      if (seen.main_window != 0) probe->send_delete(seen.main_window);
      window_thread.join();
    }
    if (service) service->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Window mode on a thread of its own (the window thread), the run on its worker.
  void start() {
    kz::gui::WindowModeHooks hooks;
    hooks.display = display;
    hooks.shell.language = kz::gui::UiLanguage::Portuguese;
    hooks.shell.on_applied = [this](Which w, const Page& p) {
      std::lock_guard lock(seen.mutex);
      seen.pages.emplace_back(w, p);
    };
    hooks.shell.on_countdown = [this](std::string_view text) {
      std::lock_guard lock(seen.mutex);
      if (seen.countdown.empty() || seen.countdown.back() != text) seen.countdown.emplace_back(text);
    };
    hooks.on_created = [this](kz::gui::WindowShell& shell) {
      std::lock_guard lock(seen.mutex);
      seen.main_window = shell.main_window_id();
      seen.indicator_window = shell.indicator_window_id();
      seen.bridge = shell.state().bridge();
    };
    LaunchArgs args{config_path.string(), false};
    hooks.run_worker = [this, args](std::shared_ptr<kz::gui::GuiBridge> bridge) {
      run_code = run_with_runtime(args, std::make_shared<WindowBridge>(std::move(bridge)), settings, false,
                                  [](int) { ADD_FAILURE() << "the run left threads behind"; });
    };
    window_thread = std::thread([this, hooks = std::move(hooks)]() mutable {
      exit_code.set_value(kz::gui::run_gui_mode(std::move(hooks)));
    });
  }

  std::optional<Page> wait_page(Which w, const std::function<bool(const Page&)>& what, std::chrono::milliseconds limit = 20s) {
    std::optional<Page> found;
    kz::test::wait_until(
        [&] {
          auto p = seen.last(w);
          if (p && what(*p)) found = p;
          return found.has_value();
        },
        limit);
    return found;
  }
  static bool titled(const Page& p, std::string_view title) { return p.title == title; }
  static const kz::gui::PageLabel* label_with(const Page& p, std::string_view text) {
    for (const auto& l : p.labels) {
      if (l.text.find(text) != std::string::npos) return &l;
    }
    return nullptr;
  }

  std::string xdotool(const std::string& args) {
    std::string cmd = "DISPLAY='" + display + "' timeout 10 xdotool " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }
  // A real click (XTEST) at the middle of the page's button, on the screen.
  void click(std::uint64_t window, const Page& page, std::int32_t id) {
    const kz::gui::PageButton* button = nullptr;
    for (const auto& b : page.buttons) {
      if (b.id == id) button = &b;
    }
    ASSERT_NE(button, nullptr) << "no button " << id << " on " << page.title;
    ASSERT_TRUE(kz::test::wait_until([&] { return probe->viewable(window); }, 10s));
    auto [x, y] = probe->origin(window);
    x += (button->rect.left + button->rect.right) / 2;
    y += (button->rect.top + button->rect.bottom) / 2;
    xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  }

  // The operator double plays the technician with the code the window shows.
  void start_operator(std::string typed_code, kz::identity::OperatorDisplay who) {
    kz::tools::OperatorSettings op;
    op.audience = service->origin();
    op.public_id = kIssuedId;
    op.agent_pk = *agent_key();
    op.typed_code = std::move(typed_code);
    op.display = std::move(who);
    kz::tools::PlayScript script;
    script.timeout = 60s;
    script.poll = 10ms;
    script.end_when = [](const kz::tools::OperatorProgress&) { return false; };
    script.say = [this](const std::string& line) {
      std::lock_guard lock(said_mutex);
      said.push_back(line);
    };
    kz::tools::ControlPlaneKeys keys;
    keys.root = connections.keys->root_key().clone();
    keys.signer = connections.keys->control_key().clone();
    operator_thread = std::thread([this, op, script, keys = std::move(keys)] {
      DoubleLink link(connections.signaling);
      operator_result = kz::tools::play_engagement(link, keys, op, script);
    });
  }
  bool operator_said(std::string_view text, std::chrono::milliseconds limit = 30s) {
    return kz::test::wait_until(
        [&] {
          std::lock_guard lock(said_mutex);
          for (const auto& s : said) {
            if (s.find(text) != std::string::npos) return true;
          }
          return false;
        },
        limit);
  }
  std::string said_text() {
    std::lock_guard lock(said_mutex);
    std::string out;
    for (const auto& s : said) out += s + "\n";
    return out;
  }
  std::optional<kz::identity::PublicKey> agent_key() {
    for (const auto& r : service->requests()) {
      if (r.method == "POST" && r.path == "/v1/wz/public-ids") return kz::tools::agent_key_from_request(r.body);
    }
    return std::nullopt;
  }

  // The offer card with the ID the service issued; the code it shows.
  std::string offer_code() {
    auto offer = wait_page(Which::Main, [](const Page& p) { return label_with(p, "987 654 321") != nullptr; });
    EXPECT_TRUE(offer) << "no offer card with the issued ID";
    if (!offer) return {};
    EXPECT_EQ(offer->title, "KOVRA ZOLT — Nimbrel");
    EXPECT_TRUE(kz::test::wait_until([&] { return probe->viewable(seen.main_window) && agent_key(); }, 10s));
    // The code is the label after the "CÓDIGO DE ACESSO" caption.
    for (std::size_t i = 0; i + 1 < offer->labels.size(); ++i) {
      if (offer->labels[i].text == "CÓDIGO DE ACESSO") return digits_of(offer->labels[i + 1].text);
    }
    return {};
  }

  std::optional<Page> consent_card() {
    auto consent = wait_page(Which::Main, [](const Page& p) { return titled(p, "KOVRA ZOLT — Pedido de acesso"); });
    EXPECT_TRUE(consent) << said_text();
    return consent;
  }

  int finish() {
    auto f = exit_code.get_future();
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the window did not end";
      return -1;
    }
    window_thread.join();
    operator_thread.join();
    return f.get();
  }

  std::string display;
  std::optional<kz::test::Probe> probe;
  std::filesystem::path dir, config_path;
  std::unique_ptr<kz::tools::ServiceDouble> service;
  kz::tools::ServiceConnections connections;
  std::shared_ptr<kz::tools::TransportDouble> transport = std::make_shared<kz::tools::TransportDouble>();
  std::shared_ptr<kz::tools::MediaDouble> media = std::make_shared<kz::tools::MediaDouble>();
  RunSettings settings;
  Seen seen;
  std::thread window_thread, operator_thread;
  std::promise<int> exit_code;
  std::atomic<int> run_code{-1};
  int operator_result = -1;
  std::mutex said_mutex;
  std::vector<std::string> said;
};

// "Permitir" grants; the session card and the indicator come up; the
// indicator's "Encerrar" ends it as the agent's; the finish card closes with
// the run's exit code.
TEST_F(WindowModeOnTheDesktop, AllowThenEndFromTheIndicator) {
  start();
  auto code = offer_code();
  ASSERT_EQ(code.size(), 10u);
  // Names from the service arrive with a bidirectional override and a control character.
  start_operator(code, {"Técnico\u202E de Teste\x07", "tecnico@example.com", "Suporte\u200F Exemplo"});
  ASSERT_TRUE(operator_said("pake")) << said_text();
  auto consent = consent_card();
  ASSERT_TRUE(consent);
  EXPECT_NE(label_with(*consent, "Técnico de Teste"), nullptr) << "display texts are sanitised";
  EXPECT_NE(label_with(*consent, "Suporte Exemplo"), nullptr);
  EXPECT_NE(label_with(*consent, "Ver a tela"), nullptr);
  EXPECT_NE(label_with(*consent, "Sem resposta em 60 s"), nullptr);
  // It counts down the session's own time-out.
  ASSERT_TRUE(kz::test::wait_until([&] { return seen.countdown_texts().size() >= 2; }, 5s));
  auto texts = seen.countdown_texts();
  EXPECT_EQ(texts[0], "Sem resposta em 60 s, o acesso é recusado.");
  // The next line shows fewer seconds (59, unless the window thread was held up).
  int next = std::atoi(texts[1].c_str() + std::string_view("Sem resposta em ").size());
  EXPECT_TRUE(texts[1].starts_with("Sem resposta em ") && next < 60 && next >= 50) << texts[1];
  EXPECT_TRUE(probe->has_state(seen.main_window, "_NET_WM_STATE_ABOVE")) << "raised for the request";

  click(seen.main_window, *consent, kz::gui::kCmdAllow);
  ASSERT_TRUE(operator_said("consentimento aceito: keyboard,mouse,view")) << said_text();
  auto session = wait_page(Which::Main, [](const Page& p) { return titled(p, "KOVRA ZOLT — Sessão em andamento"); });
  ASSERT_TRUE(session) << said_text();
  EXPECT_NE(label_with(*session, "Técnico de Teste · Suporte Exemplo"), nullptr);
  auto indicator = wait_page(Which::Indicator, [](const Page&) { return true; });
  ASSERT_TRUE(indicator);
  ASSERT_TRUE(kz::test::wait_until([&] { return probe->viewable(seen.indicator_window); }, 10s));
  EXPECT_TRUE(kz::test::wait_until([&] { return !probe->viewable(seen.main_window); }, 10s))
      << "the indicator stands for the session";
  EXPECT_TRUE(probe->has_state(seen.indicator_window, "_NET_WM_STATE_ABOVE"));
  EXPECT_EQ(probe->origin(seen.indicator_window).second, 12);

  click(seen.indicator_window, *indicator, kz::gui::kCmdEndSession);
  ASSERT_TRUE(operator_said("fim: ended_by_agent")) << said_text();
  auto finish_card = wait_page(Which::Main, [](const Page& p) { return label_with(p, "Atendimento encerrado.") != nullptr; });
  ASSERT_TRUE(finish_card);
  EXPECT_TRUE(kz::test::wait_until([&] { return !probe->viewable(seen.indicator_window); }, 10s));
  ASSERT_TRUE(kz::test::wait_until([&] { return probe->viewable(seen.main_window); }, 10s));
  click(seen.main_window, *finish_card, kz::gui::kCmdClose);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(run_code.load(), 0);
  EXPECT_EQ(operator_result, 0);
}

// Esc on the consent card refuses; the finish shows why and Esc closes it
// with the run's exit code.
TEST_F(WindowModeOnTheDesktop, EscRefuses) {
  start();
  auto code = offer_code();
  start_operator(code, {"Técnico de Teste", "tecnico@example.com", "Suporte Exemplo"});
  auto consent = consent_card();
  ASSERT_TRUE(consent);
  ASSERT_TRUE(kz::test::wait_until([&] { return probe->focus() == seen.main_window; }, 10s));
  xdotool("key Escape");
  ASSERT_TRUE(operator_said("fim: consent_rejected")) << said_text();
  auto finish_card = wait_page(Which::Main, [](const Page& p) {
    return label_with(p, "Acesso não permitido. Nada foi transmitido.") != nullptr;
  });
  ASSERT_TRUE(finish_card);
  EXPECT_EQ(finish_card->title, "KOVRA ZOLT — Nimbrel");
  ASSERT_TRUE(kz::test::wait_until([&] { return probe->focus() == seen.main_window; }, 10s));
  xdotool("key Escape");
  EXPECT_EQ(finish(), 10);
  EXPECT_EQ(run_code.load(), 10);
}

// Nobody answers: the session's own time-out refuses, and the consent_timeout
// notice stays under the finish.
TEST_F(WindowModeOnTheDesktop, TimeOutRefuses) {
  settings.flow.adjust_session = [](kz::core::SessionSettings& s) { s.policy.consent_timeout_secs = 5; };
  start();
  auto code = offer_code();
  start_operator(code, {"Técnico de Teste", "tecnico@example.com", "Suporte Exemplo"});
  auto consent = consent_card();
  ASSERT_TRUE(consent);
  EXPECT_NE(label_with(*consent, "Sem resposta em 5 s"), nullptr);
  ASSERT_TRUE(operator_said("fim: consent_timeout", 20s)) << said_text();
  auto finish_card = wait_page(Which::Main, [](const Page& p) {
    return label_with(p, "Acesso não permitido. Nada foi transmitido.") != nullptr;
  });
  ASSERT_TRUE(finish_card);
  auto snap = seen.bridge->snapshot();
  ASSERT_TRUE(snap.notice);
  EXPECT_EQ(snap.notice->kind, "consent_timeout");
  auto texts = seen.countdown_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Sem resposta em 0 s, o acesso é recusado.");
  click(seen.main_window, *finish_card, kz::gui::kCmdClose);
  EXPECT_EQ(finish(), 10);
}

// Closing the main window while the session runs ends the session; the window
// goes when the finish arrives.
TEST_F(WindowModeOnTheDesktop, ClosingTheWindowDuringASessionEndsIt) {
  start();
  auto code = offer_code();
  start_operator(code, {"Técnico de Teste", "tecnico@example.com", "Suporte Exemplo"});
  auto consent = consent_card();
  ASSERT_TRUE(consent);
  click(seen.main_window, *consent, kz::gui::kCmdAllow);
  ASSERT_TRUE(wait_page(Which::Indicator, [](const Page&) { return true; })) << said_text();
  ASSERT_TRUE(kz::test::wait_until([&] { return probe->viewable(seen.indicator_window); }, 10s));
  probe->send_delete(seen.main_window);
  ASSERT_TRUE(operator_said("fim: ended_by_agent")) << said_text();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(run_code.load(), 0);
  auto snap = seen.bridge->snapshot();
  ASSERT_TRUE(snap.finish);
  EXPECT_EQ(snap.finish->reason, "ended");
}

}  // namespace
}  // namespace kovra_wz
