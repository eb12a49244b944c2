/*
 * Serves one page of the display table, filtered by a case-folded substring and sorted by a chosen
 * column. Read lowers the filter. With no filter and id order, it takes the page straight from the
 * table's positions; otherwise it walks the whole table in steps through ReadAfter, keeping only
 * the best offset+limit matches in a heap. Compare breaks every tie by id, so both paths give a
 * total order. Read clears rows_, total_ and matched_ first, so a refused query leaves an empty
 * page.
 */
#include "DisplayPage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

namespace quorvel::halvoren::server {
namespace {

// True when lowerPart occurs in text ignoring case; only text is folded, so lowerPart must already
// be lower case, as Read makes the filter.
bool HoldsFolded(std::string_view text, std::string_view lowerPart) {
  return std::search(text.begin(), text.end(), lowerPart.begin(), lowerPart.end(),
                     [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == b;
                     }) != text.end();
}

// The id's text form, lower case, without allocating.
std::string_view IdText(const UUID& id, std::array<char, 36>& buffer) {
  // Writes 8-4-4-4-12 groups: Data4's top 16 bits form the fourth group and its low 48 bits the
  // fifth, 36 characters, filling the buffer exactly.
  static constexpr char kHex[] = "0123456789abcdef";
  size_t at = 0;
  const auto put = [&](uint64_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) buffer[at++] = kHex[(value >> shift) & 0xF];
  };
  const uint64_t data4 = id.Data4Value();
  put(id.Data1(), 8);
  buffer[at++] = '-';
  put(id.Data2(), 4);
  buffer[at++] = '-';
  put(id.Data3(), 4);
  buffer[at++] = '-';
  put(data4 >> 48, 4);
  buffer[at++] = '-';
  put(data4 & 0xFFFFFFFFFFFFull, 12);
  return {buffer.data(), at};
}

std::string_view AddressText(uint32_t address, std::array<char, 16>& buffer) {
  size_t at = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned part = (address >> shift) & 0xFF;
    if (part >= 100) buffer[at++] = static_cast<char>('0' + part / 100);
    if (part >= 10) buffer[at++] = static_cast<char>('0' + part / 10 % 10);
    buffer[at++] = static_cast<char>('0' + part % 10);
    if (shift != 0) buffer[at++] = '.';
  }
  return {buffer.data(), at};
}

std::string_view NumberText(uint32_t value, std::array<char, 16>& buffer) {
  char* const end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
  return {buffer.data(), static_cast<size_t>(end - buffer.data())};
}

// Three-way comparison of two entries by the column; ties go by id, so the order is total.
int Compare(DisplayPage::Column column, const UUID& aId, const DisplayTable::Record& a,
            const UUID& bId, const DisplayTable::Record& b) {
  const auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  int order = 0;
  switch (column) {
    case DisplayPage::Column::Id: break;
    case DisplayPage::Column::PrimaryName: order = a.primaryName.compare(b.primaryName); break;
    case DisplayPage::Column::SecondaryName: order = a.secondaryName.compare(b.secondaryName); break;
    case DisplayPage::Column::Address: order = three(a.address, b.address); break;
    case DisplayPage::Column::Port: order = three(a.port, b.port); break;
    case DisplayPage::Column::Tag: order = three(a.tag, b.tag); break;
    case DisplayPage::Column::LastUpdate: order = three(a.lastUpdateTime, b.lastUpdateTime); break;
  }
  // Only the sign of a string comparison is kept, so results are -1, 0 or 1, and 0 remains only
  // for equal ids.
  if (order != 0) return order < 0 ? -1 : 1;
  return three(aId, bId);
}

}  // namespace

// Names match exactly, case included; on no match column is left unchanged.
bool DisplayPage::ColumnNamed(std::string_view name, Column& column) {
  static constexpr std::pair<std::string_view, Column> kNames[] = {
      {"id", Column::Id},           {"primaryName", Column::PrimaryName},
      {"secondaryName", Column::SecondaryName}, {"address", Column::Address},
      {"port", Column::Port},       {"tag", Column::Tag},
      {"lastUpdate", Column::LastUpdate}};
  for (const auto& [text, value] : kNames) {
    if (text == name) {
      column = value;
      return true;
    }
  }
  return false;
}

bool DisplayPage::Matches(const UUID& id, const DisplayTable::Record& record,
                          std::string_view filter) {
  if (filter.empty()) return true;
  if (HoldsFolded(record.primaryName, filter) || HoldsFolded(record.secondaryName, filter)) {
    return true;
  }
  // One buffer serves address, port and tag: each view is searched before the next call rewrites
  // it.
  std::array<char, 36> idBuffer;
  std::array<char, 16> buffer;
  return HoldsFolded(IdText(id, idBuffer), filter) ||
         HoldsFolded(AddressText(record.address, buffer), filter) ||
         HoldsFolded(NumberText(record.port, buffer), filter) ||
         HoldsFolded(NumberText(record.tag, buffer), filter);
}

bool DisplayPage::Read(DisplayTable& table, Query query) {
  rows_.clear();
  total_ = matched_ = 0;
  if (query.limit > kMaxLimit) return false;
  // query is taken by value, so lowering the filter changes only this copy.
  std::transform(query.filter.begin(), query.filter.end(), query.filter.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  // With nothing to filter and id order, table positions are the page, so no walk and no depth
  // bound are needed.
  if (query.filter.empty() && query.column == Column::Id) return ReadPositions(table, query);
  // offset is tested alone first, so a huge offset is refused before it is added to limit.
  if (query.offset > kMaxDepth || query.offset + query.limit > kMaxDepth) return false;
  ReadByWalking(table, query);
  return true;
}

bool DisplayPage::ReadPositions(DisplayTable& table, const Query& query) {
  const auto copy = [&](const DisplayTable::Entry& entry) {
    rows_.push_back(Row{entry.first, entry.second});
  };
  rows_.reserve(query.limit);
  if (!query.descending) {
    total_ = table.ReadPositions(query.offset, query.limit, copy);
  } else {
    // The page counts from the end; its size is known only under the table's lock, so the
    // first try reads where the size last seen puts it and reads again if it moved.
    size_t size = table.Size();
    for (int attempt = 0; attempt < 3; ++attempt) {
      rows_.clear();
      // The page counts from the end: size 10, offset 2, limit 3 gives end 8 and first 5,
      // positions 5 to 7, reversed below into 7, 6, 5.
      const size_t end = size > query.offset ? size - query.offset : 0;
      const size_t first = end > query.limit ? end - query.limit : 0;
      total_ = table.ReadPositions(first, end - first, copy);
      // A total unlike the size used means the table changed meanwhile, so the page is placed
      // again by the new size; after three tries the last read stands.
      if (total_ == size) break;
      size = total_;
    }
    std::reverse(rows_.begin(), rows_.end());
  }
  matched_ = total_;
  return true;
}

void DisplayPage::ReadByWalking(DisplayTable& table, const Query& query) {
  // Rows before offset are kept too, since they decide where the page starts: offset 2, limit 3
  // keeps the best five matches and returns the last three.
  const size_t keep = query.offset + query.limit;
  // A heap whose top is the kept row that comes last in the page's order.
  const auto before = [&](const Row& a, const Row& b) {
    const int order = Compare(query.column, a.id, a.record, b.id, b.record);
    return query.descending ? order > 0 : order < 0;
  };
  std::vector<Row> kept;
  kept.reserve(std::min(keep, kStepEntries));
  std::optional<UUID> after;
  do {
    after = table.ReadAfter(after ? &*after : nullptr, kStepEntries,
                            [&](const DisplayTable::Entry& entry) {
                              if (!Matches(entry.first, entry.second, query.filter)) return;
                              ++matched_;
                              if (keep == 0) return;
                              if (kept.size() == keep) {
                                const Row& last = kept.front();
                                const int order = Compare(query.column, entry.first, entry.second,
                                                          last.id, last.record);
                                // Ties go by id, so only an entry strictly before the current last
                                // row displaces it.
                                if (query.descending ? order <= 0 : order >= 0) return;
                                std::pop_heap(kept.begin(), kept.end(), before);
                                kept.pop_back();
                              }
                              kept.push_back(Row{entry.first, entry.second});
                              std::push_heap(kept.begin(), kept.end(), before);
                            });
  } while (after);
  // Read after the walk, so it may differ from what the walk saw if the table changed between
  // steps.
  total_ = table.Size();
  // sort_heap orders by before, which is the page's own order, descending included.
  std::sort_heap(kept.begin(), kept.end(), before);
  if (kept.size() > query.offset) {
    rows_.assign(std::make_move_iterator(kept.begin() + static_cast<ptrdiff_t>(query.offset)),
                 std::make_move_iterator(kept.end()));
  }
}

}  // namespace quorvel::halvoren::server
