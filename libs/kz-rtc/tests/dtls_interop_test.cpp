// Our DTLS server against OpenSSL's own `openssl s_client` over loopback UDP:
// an independent reading of the DTLS-SRTP export, so that a key layout that is
// wrong in the same way on both of our sides cannot pass.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kz/rtc/dtls.hpp"

namespace kz::rtc {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

bool write_pem(const DtlsCertificate& cert, const std::string& cert_path, const std::string& key_path) {
  FILE* c = std::fopen(cert_path.c_str(), "w");
  FILE* k = std::fopen(key_path.c_str(), "w");
  const bool ok = c != nullptr && k != nullptr && PEM_write_X509(c, cert.x509()) == 1 &&
                  PEM_write_PrivateKey(k, cert.key(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c != nullptr) std::fclose(c);
  if (k != nullptr) std::fclose(k);
  return ok;
}

struct Case {
  const char* name;
  SrtpProfile profile;
};

class DtlsAgainstOpensslCli : public ::testing::TestWithParam<Case> {};

TEST_P(DtlsAgainstOpensslCli, ExportedKeysFollowRfc5764Order) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl command not installed";
  const SrtpProfile profile = GetParam().profile;
  const std::size_t key_len = srtp_key_length(profile);
  const std::size_t salt_len = srtp_salt_length(profile);
  const std::size_t total = 2 * (key_len + salt_len);

  char dir_template[] = "/tmp/kz-dtls-cli-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  auto client_cert = DtlsCertificate::generate().value();
  ASSERT_TRUE(write_pem(client_cert, dir + "/c.pem", dir + "/k.pem"));

  auto server_cert = DtlsCertificate::generate().value();
  DtlsOptions options;
  options.srtp_profiles = {profile};
  auto server = DtlsEndpoint::create(server_cert, DtlsRole::Server, options).value();
  server.expect_peer_fingerprint(client_cert.fingerprint());

  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const std::string srtp_name(srtp_profile_name(profile));
  const std::string export_len = std::to_string(total);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::dup2(from_child[1], 2);
    const std::string cert = dir + "/c.pem", key = dir + "/k.pem";
    ::execl("/usr/bin/openssl", "openssl", "s_client", "-dtls1_2", "-connect", target.c_str(), "-cert", cert.c_str(),
            "-key", key.c_str(), "-use_srtp", srtp_name.c_str(), "-keymatexport", "EXTRACTOR-dtls_srtp",
            "-keymatexportlen", export_len.c_str(), "-mtu", "1200", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  // Drive both until s_client prints the keying material, within 20 s.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string output;
  std::optional<sockaddr_in> peer;
  const std::string marker = "Keying material: ";
  while (Clock::now() < deadline && output.find(marker) == std::string::npos) {
    std::optional<Instant> due = server.timeout();
    const auto now = Clock::now();
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    if (due) {
      wait_ms = std::min<int>(wait_ms, static_cast<int>(std::max<long>(
                                           0, std::chrono::duration_cast<std::chrono::milliseconds>(*due - now).count())));
    }
    pollfd fds[2] = {{sock, POLLIN, 0}, {from_child[0], POLLIN, 0}};
    if (::poll(fds, 2, std::max(wait_ms, 0)) < 0) break;
    if (fds[0].revents & POLLIN) {
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n > 0) {
        peer = from;
        (void)server.handle_datagram(Clock::now(), {buf, static_cast<std::size_t>(n)});
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      const ssize_t n = ::read(from_child[0], buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
    server.handle_timeout(Clock::now());
    while (auto d = server.poll_datagram()) {
      if (peer) (void)::sendto(sock, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&*peer), sizeof *peer);
    }
  }
  ::close(to_child[1]);  // s_client ends at the end of its input
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(from_child[0]);
  ::close(sock);

  ASSERT_EQ(server.state(), DtlsState::Connected) << output;
  const std::size_t at = output.find(marker);
  ASSERT_NE(at, std::string::npos) << output;
  const auto material = from_hex(std::string_view(output).substr(at + marker.size(), total * 2));
  ASSERT_EQ(material.size(), total);

  // client key | server key | client salt | server salt
  auto part = [&](std::size_t off, std::size_t n) {
    return std::vector<std::uint8_t>(material.begin() + static_cast<long>(off),
                                     material.begin() + static_cast<long>(off + n));
  };
  std::vector<std::uint8_t> client = part(0, key_len), server_part = part(key_len, key_len);
  auto cs = part(2 * key_len, salt_len), ss = part(2 * key_len + salt_len, salt_len);
  client.insert(client.end(), cs.begin(), cs.end());
  server_part.insert(server_part.end(), ss.begin(), ss.end());

  auto keys = server.srtp_keys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->profile, profile);
  EXPECT_EQ(std::vector<std::uint8_t>(keys->local.bytes().begin(), keys->local.bytes().end()), server_part);
  EXPECT_EQ(std::vector<std::uint8_t>(keys->remote.bytes().begin(), keys->remote.bytes().end()), client);
  EXPECT_EQ(server.peer_fingerprint(), client_cert.fingerprint());
}

INSTANTIATE_TEST_SUITE_P(Profiles, DtlsAgainstOpensslCli,
                         ::testing::Values(Case{"Gcm", SrtpProfile::AeadAes128Gcm},
                                           Case{"CmSha1_80", SrtpProfile::Aes128CmSha1_80}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kz::rtc
