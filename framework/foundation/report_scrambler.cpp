/*
 * Scrambles text by writing it row by row into a grid as wide as the column order, then reading
 * the columns in rank order. Unscrambling fills the same columns in the same order and reads the
 * rows back. Both directions check their input through checkedGrid and build the grid from the
 * same length, so a text and its scrambled form always give the same grid shape and the same empty
 * cells.
 */
#include "foundation/report_scrambler.h"

#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "log/ZWNLog.h"

KX_PROTOCOL_DEFAULT(reportColumnOrder, "reportColumnOrder", "52071463",
                    "Column order of the usage reports' scrambled query: 8 decimal digits, a "
                    "permutation of 0 to 7, shared with the report service.");

namespace {

// Column j whose rank is i, or -1. Ranks are the characters' codes minus '0'.
long columnOfRank(const char* order, size_t len, size_t rank) {
  for (size_t j = 0; j < len; ++j)
    if (static_cast<long>(static_cast<unsigned char>(order[j])) - '0' == static_cast<long>(rank)) return static_cast<long>(j);
  return -1;
}

// The grid holds the text row by row, one row more than the full rows, so
// there is always a zero cell after the text.
char* makeGrid(const char* text, size_t n, size_t len, size_t& rows) {
  // Example: "abcdefgh" in 3 columns gives 8/3+1 = 3 rows, and the last row holds "gh" followed by
  // one zero cell.
  rows = n / len + 1;
  char* grid = static_cast<char*>(std::calloc(rows, len));
  if (grid) std::memcpy(grid, text, n);
  return grid;
}

// The checks both directions share: the column order, the text, then the grid.
// Each failure is logged under the calling function's name.
char* checkedGrid(const char* fn, const char* text, const char* columnOrder, size_t& len, size_t& n, size_t& rows) {
  if (!columnOrder || !*columnOrder) {
    ZWNLog::logLevel(ZWNLogLevelError, __FILE__, __LINE__, fn, "列数为空");
    return nullptr;
  }
  len = std::strlen(columnOrder);
  if (!text || !*text) {
    ZWNLog::logLevel(ZWNLogLevelError, __FILE__, __LINE__, fn, "被加密字符串为空");
    return nullptr;
  }
  n = std::strlen(text);
  char* grid = makeGrid(text, n, len, rows);
  if (!grid) ZWNLog::logLevel(ZWNLogLevelError, __FILE__, __LINE__, fn, "分配内存空间失败");
  return grid;
}

}  // namespace

extern "C" int cylindricalDisplacementEncrypt(const char* text, const char* columnOrder, char** out) {
  static const char* fn = "cylindricalDisplacementEncrypt";
  size_t len = 0, n = 0, rows = 0;
  char* grid = checkedGrid(fn, text, columnOrder, len, n, rows);
  if (!grid) return -1;
  char* result = static_cast<char*>(std::calloc(n + 1, 1));
  if (!result) {
    ZWNLog::logLevel(ZWNLogLevelError, __FILE__, __LINE__, fn, "encrypted分配空间失败");
    std::free(grid);
    return -1;
  }
  size_t pos = 0;
  for (size_t rank = 0; rank < len; ++rank) {
    long j = columnOfRank(columnOrder, len, rank);
    if (j < 0) {
      ZWNLog::logLevel(ZWNLogLevelError, __FILE__, __LINE__, fn, "columOrder列序不是可排序为自然数序列");
      std::free(grid);
      std::free(result);
      return -1;
    }
    for (size_t r = 0; r < rows; ++r) {
      char c = grid[r * len + static_cast<size_t>(j)];
      // A zero cell means the text ended in this column; lower rows of the same column lie further
      // on and are zero too.
      if (!c) break;
      if (pos < n) result[pos++] = c;
    }
  }
  std::free(grid);
  *out = result;
  return 0;
}

extern "C" int cylindricalDisplacementDecrypt(const char* text, const char* columnOrder, char** out) {
  static const char* fn = "cylindricalDisplacementDecrypt";
  size_t len = 0, n = 0, rows = 0;
  char* grid = checkedGrid(fn, text, columnOrder, len, n, rows);
  if (!grid) return -1;
  // Every rank is checked before the grid is overwritten; a missing rank fails here with no log
  // line.
  for (size_t rank = 0; rank < len; ++rank) {
    if (columnOfRank(columnOrder, len, rank) < 0) {
      std::free(grid);
      return -1;
    }
  }
  size_t pos = 0;
  for (size_t rank = 0; rank < len; ++rank) {
    size_t j = static_cast<size_t>(columnOfRank(columnOrder, len, rank));
    for (size_t r = 0; r < rows && pos < n; ++r) {
      // The grid still holds the scrambled bytes that makeGrid copied in; they only mark which
      // cells the text occupies and are overwritten in column order.
      char& cell = grid[r * len + j];
      if (!cell) break;
      cell = text[pos++];
    }
  }
  char* result = static_cast<char*>(std::calloc(n + 1, 1));
  if (!result) {
    ZWNLog::logLevel(ZWNLogLevelError, __FILE__, __LINE__, fn, "temDecrypt分配空间失败");
    std::free(grid);
    return -1;
  }
  for (size_t i = 0; i < n && grid[i]; ++i) result[i] = grid[i];
  std::free(grid);
  *out = result;
  return 0;
}
