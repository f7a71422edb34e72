// The operator double as a program: plays the technician against an agent
// through the service double's test control channel (another process), one
// line on standard output per step.
//   operator-double --origin URL --ca-file PATH --control-key-file PATH (--code CODE | --code-file PATH)
//                   [--public-id ID] [--audience URL] [--attempts N] [--permissions a,b,...]
//                   [--end-after pake|consent|context|PAGE --end REASON] [--timeout-ms N] [--poll-ms N]
//                   [--browser [--page-do PAGE:COMMAND]... [--foreign-fingerprint]
//                    [--page-turn URL --page-turn-user U --page-turn-credential P]]
// With --browser the operator's WebRTC peer is the peer page in headless
// Chromium (kz/tools/browser_operator.hpp says what PAGE and COMMAND can be);
// the caller provides the private network namespace. Exits 0 once the session has ended (the agent's session_end or its own),
// 1 on an error or when the time-out passes first, 2 on a bad command line
// (with the reason and the usage); --help prints the options and exits 0.
#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "kz/proto/json.hpp"
#include "kz/browser/browser_peer.hpp"
#include "kz/tools/browser_operator.hpp"
#include "kz/tools/control_channel.hpp"
#include "kz/tools/operator_link.hpp"
#include "kz/tools/operator_play.hpp"

namespace {

namespace proto = kz::proto;

struct Options {
  std::string origin;
  std::string ca_file;
  std::string control_key_file;
  std::string code;
  std::string code_file;
  std::string public_id = "123456789";
  std::string audience;  // the origin when empty
  unsigned attempts = 1;
  std::vector<std::string> permissions{"keyboard", "mouse", "view"};
  std::optional<std::string> end_after;
  proto::SessionEndReason end_reason = proto::SessionEndReason::EndedByOperator;
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds poll{50};
  bool browser = false;
  std::vector<kz::tools::PageAction> page_actions;
  bool foreign_fingerprint = false;
  std::string page_turn;  // with its user and credential: the page relays only
  std::string page_turn_user;
  std::string page_turn_credential;
};

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// A test tool: only the service double on this machine.
bool loopback_origin(const std::string& origin) {
  for (std::string_view prefix : {"https://127.0.0.1:", "https://[::1]:"}) {
    if (origin.starts_with(prefix) && origin.size() > prefix.size() &&
        origin.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      return true;
    }
  }
  return false;
}

constexpr std::string_view kUsage =
    "uso: operator-double --origin URL --ca-file ARQUIVO --control-key-file ARQUIVO\n"
    "                     (--code CÓDIGO | --code-file ARQUIVO)\n"
    "                     [--public-id ID] [--audience URL] [--attempts N] [--permissions a,b,...]\n"
    "                     [--end-after pake|consent|context|PÁGINA --end MOTIVO] [--timeout-ms N] [--poll-ms N]\n"
    "                     [--browser [--page-do PÁGINA:COMANDO]... [--foreign-fingerprint]\n"
    "                      [--page-turn URL --page-turn-user USUÁRIO --page-turn-credential SENHA]]\n";

constexpr std::string_view kHelp =
    "O técnico de teste: digita o código, pede acesso a um agente pelo canal de controle do service-double\n"
    "e escreve uma linha por passo. Sai com 0 quando a sessão termina, 1 num erro ou no fim do prazo.\n"
    "  --origin URL                o service-double, https://127.0.0.1:PORTA ou https://[::1]:PORTA\n"
    "  --ca-file ARQUIVO           a CA de teste que o service-double gravou\n"
    "  --control-key-file ARQUIVO  a semente que o service-double gravou (assina as autorizações)\n"
    "  --code CÓDIGO               o código mostrado pelo agente\n"
    "  --code-file ARQUIVO         o mesmo, lido de um arquivo (fora da lista de processos)\n"
    "  --public-id ID              o ID mostrado pelo agente (padrão: 123456789)\n"
    "  --audience URL              a audiência das autorizações (padrão: a origem)\n"
    "  --attempts N                tentativas do código, pelo menos 1 (padrão: 1)\n"
    "  --permissions a,b,...       as permissões pedidas (padrão: keyboard,mouse,view)\n"
    "  --end-after MARCO           encerra a sessão depois de pake, consent ou context, ou quando a página\n"
    "                              chega a um estado (open, connected, frames:N, keyframes:N, keyframe-answered;\n"
    "                              juntos: open,frames:30)\n"
    "  --end MOTIVO                o motivo do fim, por exemplo ended_by_operator (padrão)\n"
    "  --timeout-ms N              prazo de tudo (padrão: 60000)\n"
    "  --poll-ms N                 intervalo de consulta ao canal de controle (padrão: 50)\n"
    "  --browser                   a conexão WebRTC do técnico é uma página no Chromium headless\n"
    "  --page-do ESTADO:COMANDO    quando a página chega ao estado, ela executa o comando (em ordem):\n"
    "                              send CANAL text TEXTO | send CANAL bytes N | open CANAL | keyframe | close\n"
    "  --foreign-fingerprint       assina no contexto um fingerprint DTLS diferente do da página\n"
    "  --page-turn URL             a página só usa candidatos retransmitidos por este servidor TURN,\n"
    "                              com --page-turn-user USUÁRIO e --page-turn-credential SENHA\n"
    "  -h, --help                  mostra este texto\n";

// What the command line asks for: a run, the help text, or a refusal and its reason.
struct ShowHelp {};
struct Refusal {
  std::string why;
};
using Parsed = std::variant<Options, ShowHelp, Refusal>;

std::optional<unsigned long> parse_number(std::string_view text) {
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

Parsed parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") return ShowHelp{};
    if (a == "--browser" || a == "--foreign-fingerprint") {
      (a == "--browser" ? o.browser : o.foreign_fingerprint) = true;
      continue;
    }
    static constexpr std::string_view kWithValue[] = {
        "--origin",   "--ca-file",     "--control-key-file", "--code",      "--code-file",
        "--public-id", "--audience",   "--attempts",         "--permissions", "--end-after",
        "--end",      "--timeout-ms", "--poll-ms", "--page-do",
        "--page-turn", "--page-turn-user", "--page-turn-credential"};
    if (std::find(std::begin(kWithValue), std::end(kWithValue), a) == std::end(kWithValue)) {
      return Refusal{"argumento inesperado: " + a};
    }
    if (i + 1 >= argc) return Refusal{"falta o valor de " + a};
    const std::string v = argv[++i];
    if (a == "--origin") o.origin = v;
    else if (a == "--ca-file") o.ca_file = v;
    else if (a == "--control-key-file") o.control_key_file = v;
    else if (a == "--code") o.code = v;
    else if (a == "--code-file") o.code_file = v;
    else if (a == "--public-id") o.public_id = v;
    else if (a == "--audience") o.audience = v;
    else if (a == "--permissions") o.permissions = split_commas(v);
    else if (a == "--end-after") o.end_after = v;
    else if (a == "--page-turn") o.page_turn = v;
    else if (a == "--page-turn-user") o.page_turn_user = v;
    else if (a == "--page-turn-credential") o.page_turn_credential = v;
    else if (a == "--page-do") {
      auto action = kz::tools::parse_page_action(v);
      if (!action) return Refusal{"--page-do espera ESTADO:COMANDO: " + v};
      o.page_actions.push_back(std::move(*action));
    }
    else if (a == "--attempts") {
      auto n = parse_number(v);
      if (!n || *n == 0) return Refusal{"--attempts tem de ser um número de 1 em diante: " + v};
      o.attempts = static_cast<unsigned>(*n);
    } else if (a == "--timeout-ms" || a == "--poll-ms") {
      auto n = parse_number(v);
      if (!n) return Refusal{"valor inválido para " + a + ": " + v};
      (a == "--timeout-ms" ? o.timeout : o.poll) = std::chrono::milliseconds(*n);
    } else {
      auto r = proto::enum_from_string<proto::SessionEndReason>(v);
      if (!r) return Refusal{"motivo de fim desconhecido: " + v};
      o.end_reason = *r;
    }
  }
  // The code comes either way, not both: a file keeps it off the process list.
  if (o.code.empty() == o.code_file.empty()) {
    return Refusal{"informe o código por --code ou por --code-file, um dos dois"};
  }
  for (auto [value, name] : {std::pair{&o.origin, "--origin"}, std::pair{&o.ca_file, "--ca-file"},
                             std::pair{&o.control_key_file, "--control-key-file"}}) {
    if (value->empty()) return Refusal{std::string("falta ") + name};
  }
  const bool page_milestone = o.end_after && kz::tools::parse_page_conditions(*o.end_after).has_value();
  if (o.end_after && *o.end_after != "pake" && *o.end_after != "consent" && *o.end_after != "context" &&
      !page_milestone) {
    return Refusal{"--end-after aceita pake, consent, context ou um estado da página: " + *o.end_after};
  }
  if (!o.browser && (page_milestone || !o.page_actions.empty() || o.foreign_fingerprint || !o.page_turn.empty())) {
    return Refusal{"estados e comandos da página e --foreign-fingerprint pedem --browser"};
  }
  if (o.audience.empty()) o.audience = o.origin;
  return o;
}

using kz::tools::ControlChannel;
using kz::tools::ControlChannelLink;

std::function<bool(const kz::tools::OperatorProgress&)> end_after(const std::optional<std::string>& milestone) {
  if (!milestone) return {};
  if (*milestone == "pake") return [](const kz::tools::OperatorProgress& p) { return p.pake_ok; };
  if (*milestone == "consent") return [](const kz::tools::OperatorProgress& p) { return p.consent_accepted; };
  return [](const kz::tools::OperatorProgress& p) { return p.context_verified; };
}

int play(const Options& o, ControlChannel& channel, const kz::tools::ControlPlaneKeys& keys) {
  // The agent's key comes with its support-ID request, before its signalling opens.
  auto deadline = std::chrono::steady_clock::now() + o.timeout;
  std::optional<kz::identity::PublicKey> pk;
  while (!(pk = kz::tools::requesting_agent_key(channel))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      say("erro: o agente não apareceu a tempo");
      return 1;
    }
    std::this_thread::sleep_for(o.poll);
  }
  kz::tools::OperatorSettings settings;
  settings.audience = o.audience;
  settings.public_id = o.public_id;
  settings.agent_pk = *pk;
  settings.typed_code = o.code;
  settings.permissions = o.permissions;
  kz::tools::PlayScript script;
  script.attempts = o.attempts;
  script.end_when = end_after(o.end_after);
  script.end_reason = o.end_reason;
  script.poll = o.poll;
  script.say = say;

  // The page is up with its offer before the technician asks for the session.
  std::optional<kz::browser::BrowserPeer> page;
  std::optional<kz::tools::BrowserOperator> peer;
  if (o.browser) {
    kz::browser::BrowserOptions browser;
    if (!o.page_turn.empty()) {
      browser.query = "turn=" + o.page_turn + "&turn_user=" + o.page_turn_user +
                      "&turn_credential=" + o.page_turn_credential;
    }
    page.emplace(std::move(browser));
    if (!page->start()) {
      say("erro: página: " + page->failure());
      return 1;
    }
    auto offer = page->wait_offer(deadline);
    if (!offer) {
      say("erro: a página não fez a oferta a tempo");
      return 1;
    }
    auto fingerprint = kz::tools::announced_fingerprint(*offer);
    if (!fingerprint) {
      say("erro: a oferta da página não tem fingerprint sha-256");
      return 1;
    }
    say("página: oferta feita");
    settings.offer_sdp = *offer;
    if (o.foreign_fingerprint) {
      // Another certificate's value: the page's with its first byte changed.
      auto other = *fingerprint;
      other[0] ^= 0xFF;
      settings.signed_fingerprint = other;
    }
    peer.emplace(*page, o.page_actions, say);
    script.peer = &*peer;
    if (o.end_after) {
      if (auto conditions = kz::tools::parse_page_conditions(*o.end_after)) {
        auto* p = &*peer;
        script.end_when = [p, conditions = *conditions](const kz::tools::OperatorProgress&) {
          return p->holds(conditions);
        };
      }
    }
  }
  script.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  ControlChannelLink link(channel);
  int rc = kz::tools::play_engagement(link, keys, settings, script);
  if (peer) peer->tell_final_report();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_options(argc, argv);
  if (std::holds_alternative<ShowHelp>(parsed)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  if (const auto* refused = std::get_if<Refusal>(&parsed)) {
    std::fprintf(stderr, "operator-double: %s\n%.*s", refused->why.c_str(), static_cast<int>(kUsage.size()),
                 kUsage.data());
    return 2;
  }
  auto* options = &std::get<Options>(parsed);
  if (!loopback_origin(options->origin)) {
    std::fputs("operator-double: só fala com um serviço em 127.0.0.1 ou ::1\n", stderr);
    return 2;
  }
  if (sodium_init() < 0 || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  if (!options->code_file.empty()) {
    std::ifstream in(options->code_file);
    if (!std::getline(in, options->code) || options->code.empty()) {
      std::fprintf(stderr, "operator-double: %s não contém um código\n", options->code_file.c_str());
      return 1;
    }
  }
  auto signer = kz::tools::read_control_key_file(options->control_key_file);
  if (!signer) {
    std::fprintf(stderr, "operator-double: %s\n", signer.error().c_str());
    return 1;
  }
  kz::tools::ControlPlaneKeys keys;
  keys.signer = std::move(*signer);
  int rc = 0;
  {
    ControlChannel channel(options->origin, options->ca_file);
    rc = play(*options, channel, keys);
  }
  curl_global_cleanup();
  return rc;
}
