#include "client/cli/headerless/table.h"

#include "client/cli/headerless/width.h"

namespace client::cli::headerless {

TabWriter& TabWriter::Write(std::string_view text) {
  for (char c : text) {
    Cell& cur = lines_.back().back();
    if (c == '\t') {
      cur.width = displayWidth(cur.text);
      lines_.back().push_back(Cell{});
    } else if (c == '\n') {
      cur.width = displayWidth(cur.text);
      lines_.push_back(Line{Cell{}});
    } else {
      cur.text += c;
    }
  }
  return *this;
}

void TabWriter::Flush() {
  Cell& last = lines_.back().back();
  last.width = displayWidth(last.text);
  widths_.clear();
  format(0, lines_.size());
  lines_.assign(1, Line{Cell{}});
  out_.flush();
}

// A column starts at the first line that has a cell in it and runs over the
// consecutive lines that have one; the columns to its right are formatted
// within that run only.
void TabWriter::format(size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t cur = line0; cur < line1; ++cur) {
    if (column + 1 >= lines_[cur].size()) continue;
    writeLines(line0, cur);
    line0 = cur;
    size_t width = minWidth_;
    for (; cur < line1 && column + 1 < lines_[cur].size(); ++cur) {
      width = std::max(width, lines_[cur][column].width + padding_);
    }
    widths_.push_back(width);
    format(line0, cur);
    widths_.pop_back();
    line0 = cur;
    if (cur == line1) return;
  }
  writeLines(line0, line1);
}

void TabWriter::writeLines(size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out_ << line[j].text;
      if (j < widths_.size() && line[j].width < widths_[j]) {
        out_ << std::string(widths_[j] - line[j].width, padChar_);
      }
    }
    // The line after the last newline is still open.
    if (i + 1 < lines_.size()) out_ << '\n';
  }
}

}  // namespace client::cli::headerless
