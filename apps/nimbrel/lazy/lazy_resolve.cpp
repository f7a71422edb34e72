// The other half of the generated stubs: opens a library on the first call
// into it and fills the caller's slot. The session's libraries (capture,
// encoder, SRTP, SCTP) are needed only once a session starts, and loading
// them at start cost as much as the rest of the way to the offer.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

extern "C" {
extern const char* const kz_lazy_libraries[];
extern const char* const kz_lazy_names[];
extern const std::uint8_t kz_lazy_owner[];
extern void* kz_lazy_slots[];
extern const std::uint32_t kz_lazy_library_count;

void* kz_lazy_resolve(std::uint32_t index) noexcept;
}

namespace {

constexpr std::size_t kMaxLibraries = 32;

[[noreturn]] void unavailable(const char* what) {
  // What the dynamic loader would have said at start.
  std::fprintf(stderr, "kovra-wz: error while loading shared libraries: %s\n", what != nullptr ? what : "?");
  std::fflush(stderr);
  _exit(127);
}

}  // namespace

extern "C" void* kz_lazy_resolve(std::uint32_t index) noexcept {
  static std::mutex mutex;
  static void* handles[kMaxLibraries] = {};
  std::lock_guard lock(mutex);
  void* address = __atomic_load_n(&kz_lazy_slots[index], __ATOMIC_ACQUIRE);
  if (address != nullptr) return address;
  const auto lib = kz_lazy_owner[index];
  if (lib >= kz_lazy_library_count || lib >= kMaxLibraries) unavailable("lazy binding table");
  if (handles[lib] == nullptr) {
    handles[lib] = dlopen(kz_lazy_libraries[lib], RTLD_NOW | RTLD_LOCAL);
    if (handles[lib] == nullptr) unavailable(dlerror());
  }
  address = dlsym(handles[lib], kz_lazy_names[index]);
  if (address == nullptr) unavailable(dlerror());
  __atomic_store_n(&kz_lazy_slots[index], address, __ATOMIC_RELEASE);
  return address;
}
