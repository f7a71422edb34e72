// The one text form of an https origin that the system compares, signs and
// binds: "https://" + lower-case host [+ ":" port unless 443].
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kz/identity/errors.hpp"

namespace kz::identity {

// Only InvalidAudience ("audiência inválida") on failure.
[[nodiscard]] std::expected<std::string, IdentityError> canonical_origin(std::string_view text);

}  // namespace kz::identity
