#include "kz/tools/operator_link.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "kz/base/secret.hpp"
#include "kz/proto/base64url.hpp"

namespace kz::tools {

namespace {
constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kSeedText = kz::proto::base64url_encoded_len(kSeedSize);
}  // namespace

std::expected<kz::identity::SigningKey, std::string> make_control_key_file(const std::filesystem::path& path) {
  kz::base::Secret seed(kSeedSize);
  randombytes_buf(seed.data(), seed.size());
  auto text = kz::proto::encode_base64url_secret(seed.bytes());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("não foi possível criar " + path.string());
  ::fchmod(fd, 0600);  // an older file may have had wider rights
  auto view = text.view();
  bool ok = ::write(fd, view.data(), view.size()) == static_cast<ssize_t>(view.size()) && ::write(fd, "\n", 1) == 1;
  ::close(fd);
  if (!ok) return std::unexpected("falha ao gravar " + path.string());
  return kz::identity::SigningKey::from_seed(std::span<const std::uint8_t, kSeedSize>(seed.data(), kSeedSize));
}

std::expected<kz::identity::SigningKey, std::string> read_control_key_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected("não foi possível abrir " + path.string());
  std::array<char, kSeedText + 2> buf{};
  auto n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) --len;
  kz::base::Secret seed(kSeedSize);
  auto decoded = kz::proto::decode_base64url_exact(std::string_view(buf.data(), len), seed.bytes());
  sodium_memzero(buf.data(), buf.size());
  if (!decoded) return std::unexpected(path.string() + " não contém uma semente de chave");
  return kz::identity::SigningKey::from_seed(std::span<const std::uint8_t, kSeedSize>(seed.data(), kSeedSize));
}

void install_agent_key_route(ServiceDouble& service) {
  // The route lives in the service's own table, so the service outlives it.
  ServiceDouble* owner = &service;
  service.add_route("GET", "/test/agent", [owner](const HttpRequest&) {
    auto requests = owner->requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->method == "POST" && it->path == "/v1/wz/public-ids") {
        return ScriptedReply{200, {{"Content-Type", "application/json"}}, it->body};
      }
    }
    return ScriptedReply{404, {}, "nenhum pedido de código ainda"};
  });
}

}  // namespace kz::tools
