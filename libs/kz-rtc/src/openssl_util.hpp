// Small helpers shared by the OpenSSL-backed parts of the engine.
#pragma once

#include <string>
#include <string_view>

#include <openssl/err.h>

namespace kz::rtc::detail {

// Drains OpenSSL's error queue of this thread into one line, so that an
// error in one endpoint never leaks into the next call of another.
inline std::string take_openssl_errors(std::string_view context) {
  std::string text(context);
  unsigned long code = 0;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return text;
}

}  // namespace kz::rtc::detail
