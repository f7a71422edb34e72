// The transport's own STUN Binding codec, with which the driver discovers
// server-reflexive addresses: the 20-byte request it sends to STUN servers,
// and the recognition of their success responses among received datagrams.
// Deliberately lenient and small, unlike the engine's general STUN codec:
// it reads only what a Binding success needs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace kz::transport {

using StunTransactionId = std::array<std::uint8_t, 12>;

struct BindingSuccess {
  StunTransactionId transaction_id{};
  boost::asio::ip::udp::endpoint mapped;
};

// The transaction id and the XOR-MAPPED-ADDRESS (or else the last
// MAPPED-ADDRESS) of a well-formed Binding success response; nothing for
// any other datagram.
std::optional<BindingSuccess> parse_binding_success(std::span<const std::uint8_t> datagram);

std::vector<std::uint8_t> build_binding_request(const StunTransactionId& transaction_id);
// The transaction id of anything with a Binding request header.
std::optional<StunTransactionId> parse_binding_request(std::span<const std::uint8_t> datagram);
// A success response with one XOR-MAPPED-ADDRESS.
std::vector<std::uint8_t> build_binding_success(const StunTransactionId& transaction_id,
                                                const boost::asio::ip::udp::endpoint& mapped);

}  // namespace kz::transport
