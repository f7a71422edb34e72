// Browser tests run inside a private network namespace that has only `lo`, so
// that nothing Chromium (or anything else the test starts) does leaves the
// machine: other interfaces, mDNS, STUN. A test binary's main calls
// `enter_private_netns` first; it re-executes the binary under `unshare -n`
// (as root) or `unshare -rn` (a user namespace otherwise) with `lo` up, and
// returns only when the binary is already inside, when it lists its tests
// (no namespace needed), or when no namespace can be made here (then
// `browser_unavailable()` says why and the tests skip).
#pragma once

namespace kz::browser {

void enter_private_netns(int argc, char** argv);

}  // namespace kz::browser
