#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DisplayTable.h"
#include "Uuid.h"

namespace quorvel::halvoren::server {

// One page of the display table for the status page: the entries that match a filter text,
// in the order of one column, from an offset. The table is never copied and its lock is held
// only briefly at a time, so that display calls go on while a page is made:
// - in key order with no filter, the page is read at its position, under one short hold;
// - otherwise the table is walked in steps of kStepEntries, keeping the best offset + limit
//   entries so far, so offset + limit is bounded (kMaxDepth).
//
// Thread-safety: a DisplayPage is used by one thread; the table is shared.
class DisplayPage {
 public:
  enum class Column { Id, PrimaryName, SecondaryName, Address, Port, Tag, LastUpdate };

  struct Query {
    size_t offset = 0;
    size_t limit = 100;
    // Matched against the id, both names, the address (dotted), the port and the tag, in
    // any letter case; empty matches every entry.
    std::string filter;
    Column column = Column::Id;
    bool descending = false;
  };

  struct Row {
    UUID id;
    DisplayTable::Record record;
  };

  static constexpr size_t kMaxLimit = 1000;
  static constexpr size_t kMaxDepth = 100000;
  static constexpr size_t kStepEntries = 1024;

  // A column's name as the page's query names it ("id", "primaryName", ...); false when
  // unknown.
  static bool ColumnNamed(std::string_view name, Column& column);
  // Whether the entry's texts hold filter (lower case) in any letter case.
  static bool Matches(const UUID& id, const DisplayTable::Record& record, std::string_view filter);

  // Reads the page; false (nothing read) when limit exceeds kMaxLimit, or offset + limit
  // exceeds kMaxDepth for a filtered page or one in another order than the ids'.
  bool Read(DisplayTable& table, Query query);

  // The table's size when the page was read (the last step's, for a walk).
  size_t total() const { return total_; }
  // How many entries matched the filter (total without one).
  size_t matched() const { return matched_; }
  const std::vector<Row>& rows() const { return rows_; }

 private:
  bool ReadPositions(DisplayTable& table, const Query& query);
  void ReadByWalking(DisplayTable& table, const Query& query);

  size_t total_ = 0;
  size_t matched_ = 0;
  std::vector<Row> rows_;
};

}  // namespace quorvel::halvoren::server
