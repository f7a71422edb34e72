// The agent's consent box on the test display, found and clicked from
// outside as a user would (xdotool, XTEST).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "engagement.hpp"
#include "../../../libs/kz-platform-x11/tests/x11_test_support.hpp"

namespace kz::tools::e2e {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The output of a bounded xdotool run on the test display.
inline std::string xdotool(const std::string& args) {
  std::string cmd = "DISPLAY='" + kz::test::shared_display() + "' timeout 10 xdotool " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

inline std::optional<Geometry> consent_box() {
  std::optional<Geometry> g;
  wait_until(
      [&] {
        std::istringstream ids(xdotool("search --onlyvisible --class KovraWzPergunta"));
        std::string id;
        if (!(ids >> id)) return false;
        // "WINDOW=..\nX=..\nY=..\nWIDTH=..\nHEIGHT=..\nSCREEN=.."
        std::istringstream lines(xdotool("getwindowgeometry --shell " + id));
        Geometry r;
        int found = 0;
        for (std::string line; std::getline(lines, line);) {
          auto eq = line.find('=');
          if (eq == std::string::npos) continue;
          auto key = line.substr(0, eq);
          int v = std::atoi(line.c_str() + eq + 1);
          if (key == "X") r.x = v, ++found;
          if (key == "Y") r.y = v, ++found;
          if (key == "WIDTH") r.width = v, ++found;
          if (key == "HEIGHT") r.height = v, ++found;
        }
        if (found != 4 || r.width <= 0) return false;
        g = r;
        return true;
      },
      30s);
  return g;
}

inline bool visible(const std::string& window_class) {
  return !xdotool("search --onlyvisible --class " + window_class).empty();
}

// The box's buttons at 96 DPI: "Sim" then "Não", 88 x 26 each, 8 apart,
// 12 from the right and bottom edges.
inline std::pair<int, int> button_centre(const Geometry& g, bool sim) {
  int right = g.x + g.width - 12 - (sim ? 96 : 0);
  return {right - 44, g.y + g.height - 12 - 13};
}

inline void click(const Geometry& g, bool sim) {
  auto [x, y] = button_centre(g, sim);
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

}  // namespace kz::tools::e2e
