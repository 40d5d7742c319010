// Reading back a QR code that kelmarc drew in the terminal: the half-block
// text becomes an image as a terminal would show it (blocks light on a dark
// background), and zbarimg decodes that image.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/lib/testlib.h"

namespace logintest {

// One drawn module row pair per text line; each cell is the light/dark pair
// (upper, lower) of one column.
struct Cells {
  std::vector<std::vector<std::pair<bool, bool>>> lines;
};

// The lines of half blocks (and blanks) in text, up to the first line that
// has none; nothing when a line holds another character or the widths differ.
inline std::optional<Cells> ParseHalfBlocks(const std::string& text) {
  Cells c;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    std::vector<std::pair<bool, bool>> row;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        row.push_back({false, false});
        ++i;
      } else if (line.compare(i, 3, "\u2588") == 0) {
        row.push_back({true, true});
        i += 3;
      } else if (line.compare(i, 3, "\u2580") == 0) {
        row.push_back({true, false});
        i += 3;
      } else if (line.compare(i, 3, "\u2584") == 0) {
        row.push_back({false, true});
        i += 3;
      } else {
        return std::nullopt;
      }
    }
    if (!c.lines.empty() && row.size() != c.lines[0].size()) return std::nullopt;
    c.lines.push_back(std::move(row));
  }
  if (c.lines.empty()) return std::nullopt;
  return c;
}

// The block that starts at the first full block (its top quiet zone): in a
// terminal the answer typed before it ends the prompt's line, from a pipe
// it follows the prompt.
inline std::optional<Cells> FindHalfBlocks(const std::string& output) {
  const size_t at = output.find("\u2588");
  if (at == std::string::npos) return std::nullopt;
  return ParseHalfBlocks(output.substr(at));
}

// Light module at (x, y) of the drawn area (quiet zone included).
inline bool Light(const Cells& c, size_t x, size_t y) {
  const auto& cell = c.lines.at(y / 2).at(x);
  return y % 2 == 0 ? cell.first : cell.second;
}

// What zbarimg reads from the cells drawn at `scale` pixels per module;
// empty when it finds no code.
inline std::string Decode(const Cells& c, const std::string& dir, int scale = 4) {
  const size_t w = c.lines[0].size(), h = c.lines.size() * 2;
  const std::string path = dir + "/qr.pgm";
  {
    std::ofstream f(path, std::ios::binary);
    f << "P5\n" << w * scale << " " << h * scale << "\n255\n";
    for (size_t y = 0; y < h; ++y) {
      std::string row;
      for (size_t x = 0; x < w; ++x) row.append(static_cast<size_t>(scale), Light(c, x, y) ? '\xff' : '\0');
      for (int i = 0; i < scale; ++i) f << row;
    }
  }
  auto r = testlib::Exec({"zbarimg", "--nodbus", "--raw", "-q", path});
  if (r.status != 0) return "";
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace logintest
