#include "kz/base/log.hpp"

#include <mutex>
#include <string>

namespace kz::base {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string name(target);
  if (auto found = spdlog::get(name)) return found;
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return created;
}

}  // namespace kz::base
