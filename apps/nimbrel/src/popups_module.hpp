// The contract between the agent and its pop-up module: one entry point that
// makes the desktop pop-ups. The module is built with the agent, by the same
// compiler, and is never unloaded, so C++ types may cross.
#pragma once

#include "front_end.hpp"
#include "kz/base/thread_owner.hpp"

extern "C" {
// The caller owns the result; the pop-ups' own threads (notice box,
// indicator) run on `threads`, which must outlive it.
using KovraWzNewDesktopPopups = kovra_wz::ConsolePopups* (*)(kz::base::ThreadOwner* threads);
}

namespace kovra_wz {

inline constexpr const char* kPopupsModuleName = "kovra-wz-popups.so";
inline constexpr const char* kPopupsEntryPoint = "kovra_wz_new_desktop_popups";

}  // namespace kovra_wz
