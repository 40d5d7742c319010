// Tab-aligned tables: cells end at a tab, lines at a newline; each column
// of consecutive lines that have a cell there is as wide as its widest cell
// plus the padding. The last cell of a line is not part of a column.
// Widths are display widths (see width.h), so wide and combining
// characters keep the columns aligned.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace client::cli::headerless {

class TabWriter {
 public:
  TabWriter(std::ostream& out, size_t minWidth, size_t padding, char padChar)
      : out_(out), minWidth_(minWidth), padding_(padding), padChar_(padChar) {}

  // Buffers text until Flush.
  TabWriter& Write(std::string_view text);
  // Writes every buffered line, aligned.
  void Flush();

 private:
  struct Cell {
    std::string text;
    size_t width = 0;
  };
  using Line = std::vector<Cell>;

  void format(size_t line0, size_t line1);
  void writeLines(size_t line0, size_t line1);

  std::ostream& out_;
  size_t minWidth_, padding_;
  char padChar_;
  std::vector<Line> lines_{Line{Cell{}}};
  std::vector<size_t> widths_;  // the widths of the columns being formatted
};

}  // namespace client::cli::headerless
