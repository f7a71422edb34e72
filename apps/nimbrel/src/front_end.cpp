#include "front_end.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "kz/base/log.hpp"
#include "kz/base/utf8.hpp"
#include "kz/platform/readable.hpp"
#include "log_file.hpp"

namespace kovra_wz {

namespace {

constexpr std::string_view kWarning =
    "ATENÇÃO: a KOVRA nunca liga pedindo acesso ao seu computador. Só informe o ID e o código a quem VOCÊ "
    "chamou para atendê-lo.";

using kz::base::decode_utf8;
constexpr bool is_white_space(char32_t c) noexcept { return kz::base::is_unicode_white_space(c); }

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::string sanitize_display_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < max_chars;) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      ++i;  // not UTF-8: dropped
      continue;
    }
    bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control && !is_bidi_control(cp)) {
      out.append(text.substr(i, n));
      ++chars;
    }
    i += n;
  }
  return out;
}

std::string group_support_id(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); i += 3) {
    if (i) out += ' ';
    out.append(id.substr(i, 3));
  }
  return out;
}

std::string normalize_command(std::string_view line) {
  // Trim Unicode white space from both ends.
  std::size_t start = 0;
  while (start < line.size()) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(line, start, cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  std::size_t end = line.size();
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(line[k]) & 0xC0) == 0x80) --k;
    char32_t cp = 0;
    std::size_t n = decode_utf8(line, k, cp);
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  std::string out(line.substr(start, end - start));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> read_console_line(std::FILE* in) {
  std::string line;
  bool any = false;
  bool overlong = false;
  for (;;) {
    int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in) || !any) return std::nullopt;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line.size() < kConsoleLineLimit + 1) {
      line.push_back(static_cast<char>(c));
    } else {
      overlong = true;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (overlong || line.size() > kConsoleLineLimit) return std::string();
  for (std::size_t i = 0; i < line.size();) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(line, i, cp);
    if (n == 0) return std::nullopt;
    i += n;
  }
  return line;
}

FrontEnd::FrontEnd(CommandSender s, std::shared_ptr<GuiBridge> b, FrontEndOptions o)
    : end_sender_(std::move(s)), bridge_(std::move(b)), options_(std::move(o)), use_popups_(!bridge_) {
  if (!options_.print_line) options_.print_line = print_stdout;
  if (!options_.popups) options_.popups = std::make_shared<NoDisplayPopups>("sem tela disponível");
}

std::shared_ptr<FrontEnd> FrontEnd::create(CommandSender end_sender, std::shared_ptr<GuiBridge> bridge,
                                           FrontEndOptions options) {
  return std::shared_ptr<FrontEnd>(new FrontEnd(std::move(end_sender), std::move(bridge), std::move(options)));
}

void FrontEnd::print_line(std::string_view text) const { options_.print_line(text); }

void FrontEnd::front_end_notice(std::string_view kind, std::optional<std::string_view> value) const {
  if (bridge_) bridge_->post_notice(kind, value);
}

void FrontEnd::print_offer_screen(std::string_view public_id, std::string_view code_display,
                                  std::uint64_t minutes) const {
  print_line("");
  print_line("================ KOVRA ZOLT — Nimbrel ================");
  print_line(fmt::format("  ID:      {}", group_support_id(public_id)));
  print_line(fmt::format("  Código:  {}", code_display));
  print_line(fmt::format("  Válidos por até {} min e para um único atendimento.", minutes));
  print_line(std::string(60, '='));
  print_line(kWarning);
  print_line("Digite  e + Enter  a qualquer momento para encerrar.");
  print_line("");
  if (bridge_) bridge_->show_offer(public_id, code_display, minutes);
}

void FrontEnd::present_finish(std::string_view reason_name, std::uint8_t exit_code, std::string_view user_message,
                              std::optional<std::string_view> error_code) const {
  print_line(user_message);
  std::string line = fmt::format("fim {} saída={}", reason_name, exit_code);
  if (error_code) line += fmt::format(" código={}", *error_code);
  write_log_line(line);
  if (bridge_) bridge_->show_finish(reason_name, exit_code, error_code);
  if (use_popups_) {
    // The notice must not come up over a consent box that is still open.
    {
      std::unique_lock lock(questions_mutex_);
      for (auto& [session, closer] : questions_) closer->close();
      questions_done_.wait_for(lock, options_.question_close_wait, [this] { return questions_.empty(); });
    }
    auto shown = options_.popups->show_notice_box(user_message);
    if (!shown) {
      kz::base::logger("kovra_wz::ui")->info("caixa de aviso omitida: {}", shown.error());
      return;
    }
    std::this_thread::sleep_for(options_.finish_pause);
  }
}

void FrontEnd::on_consent_rejected() {
  print_line("Acesso recusado.");
  front_end_notice("consent_rejected");
}

void FrontEnd::on_consent_timeout() {
  print_line("Pedido de acesso expirou sem resposta.");
  front_end_notice("consent_timeout");
}

void FrontEnd::on_revoked() {
  print_line("Acesso revogado pelo servidor.");
  front_end_notice("revoked");
}

void FrontEnd::on_pake_succeeded(ExchangeFlags& flags) {
  flags.code_confirmed.store(true);
  print_line("Código confirmado pelo técnico. Aguardando o pedido de acesso...");
  front_end_notice("pake_ok");
}

void FrontEnd::on_pake_failed(ExchangeFlags& flags, bool code_locked) {
  if (code_locked) flags.code_locked.store(true);
}

void FrontEnd::on_session_active(const std::vector<std::string>& permissions) {
  if (session_shown_.exchange(true)) return;  // a renewal of the running session
  OperatorIdentity who{"?", "?", "?"};
  {
    std::lock_guard lock(identity_mutex_);
    if (identity_) who = *identity_;
  }
  std::string label = fmt::format("SESSÃO EM ANDAMENTO\nOperador: {} <{}> — {}\nPermissões: {}", who.name,
                                  who.email, who.company, join(permissions, ", "));
  std::string one_line = label;
  for (std::size_t p = one_line.find('\n'); p != std::string::npos; p = one_line.find('\n', p)) {
    one_line.replace(p, 1, " | ");
  }
  print_line("");
  print_line(fmt::format("*** {} ***", one_line));
  print_line("Digite  e + Enter  para ENCERRAR a sessão.");
  if (bridge_) bridge_->show_session_active(permissions);
  if (use_popups_) {
    auto sender = end_sender_;
    auto shown = options_.popups->show_session_indicator(label, [sender] { sender.send(RunCommand::Close); });
    std::lock_guard lock(indicator_mutex_);
    if (shown) {
      indicator_ = std::move(*shown);
    } else {
      indicator_.reset();
      kz::base::logger("kovra_wz::ui")->warn("indicador de sessão indisponível: {}", shown.error());
    }
  }
}

void FrontEnd::on_session_ended(SessionEndReason reason, std::string_view session_id) {
  {
    // Its consent box, if still up, is answered by no one any more. A session
    // without an id closes every box.
    std::lock_guard lock(questions_mutex_);
    if (!session_id.empty()) ended_sessions_.emplace_back(session_id);
    for (auto& [session, closer] : questions_) {
      if (session_id.empty() || session == session_id) closer->close();
    }
  }
  bool was_shown = session_shown_.exchange(false);
  {
    std::lock_guard lock(indicator_mutex_);
    if (indicator_) {
      auto indicator = std::move(indicator_);
      indicator->hide();
    }
  }
  if (bridge_) bridge_->show_session_ended();
  if (was_shown) print_line(fmt::format("Sessão encerrada ({}).", session_end_label(reason)));
}

std::optional<std::vector<std::string>> FrontEnd::prompt_consent(const ConsentQuestion& q,
                                                                 std::chrono::milliseconds wait_limit,
                                                                 std::stop_token stop) {
  OperatorIdentity who{sanitize_display_text(q.name), sanitize_display_text(q.email),
                       sanitize_display_text(q.company)};
  {
    std::lock_guard lock(identity_mutex_);
    identity_ = who;
  }
  if (bridge_) {
    ConsentQuestion shown{who.name, who.email, who.company, q.permissions, q.unattended, q.session_id,
                          q.shown_timeout};
    return bridge_->request_consent(shown, wait_limit);
  }
  std::string text = fmt::format(
      "Pedido de acesso remoto a este computador (Nimbrel).\n\nOperador: {}\nE-mail: {}\nEmpresa: {}\n\n"
      "Permissões solicitadas: {}\n\n{}\n\nPermitir o acesso?",
      who.name, who.email, who.company, join(q.permissions, ", "), kWarning);
  auto closer = std::make_shared<QuestionCloser>();
  {
    std::lock_guard lock(questions_mutex_);
    // The session may have ended before its question got here.
    if (std::find(ended_sessions_.begin(), ended_sessions_.end(), q.session_id) != ended_sessions_.end()) {
      return std::nullopt;
    }
    questions_.emplace_back(q.session_id, closer);
  }
  std::stop_callback give_up(stop, [closer] { closer->close(); });
  auto answer = options_.popups->ask_closable_yes_no(text, closer);
  {
    std::lock_guard lock(questions_mutex_);
    std::erase_if(questions_, [&](const auto& open) { return open.second == closer; });
  }
  questions_done_.notify_all();
  if (!answer) {
    kz::base::logger("kovra_wz::ui")->warn("consentimento recusado: {}", answer.error());
    return std::nullopt;
  }
  if (!*answer) return std::nullopt;
  return q.permissions;
}

bool FrontEnd::handle_console_line(std::string_view line) {
  auto command = normalize_command(line);
  if (command == "e" || command == "sair" || command == "encerrar") {
    print_line("Encerrando o atendimento...");
    end_sender_.send(RunCommand::Close);
    return true;
  }
  return false;
}

void FrontEnd::console_command_loop(std::FILE* in, std::stop_token stop) {
  const int fd = ::fileno(in);
  // Unbuffered, so that the wait on the descriptor sees every byte not read yet.
  if (fd >= 0) std::setvbuf(in, nullptr, _IONBF, 0);
  for (;;) {
    if (fd >= 0 && !kz::platform::wait_readable(fd, stop)) return;
    auto line = read_console_line(in);
    if (!line) return;
    handle_console_line(*line);
  }
}

void start_console_command_thread(kz::base::ThreadOwner& threads, const std::shared_ptr<FrontEnd>& front_end) {
  auto started = threads.start([fe = front_end](std::stop_token stop) { fe->console_command_loop(stdin, stop); });
  if (!started) kz::base::logger("kovra_wz::ui")->warn("comandos do console indisponíveis");
}

}  // namespace kovra_wz
