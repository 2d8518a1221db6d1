// The table catalog: a chain of TableIndex pages holding one record per table, an
// 80-byte TableInfo followed by the table's schema area (FieldAllocateSize bytes), and its
// in-memory form TablePage, which owns the tables' states.
//
// Catalog page: PageHdr (20 bytes), then records back to back from byte 20; a record at
// offset o exists while UseSize >= o + 80. A record whose schema area would run past the
// page is placed alone at offset 20 of a fresh page; its UseSize may then exceed the page
// size, and its schema area ends at byte 16378 with its link.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/table_state.h"
#include "vorn/errors.h"
#include "storage/page.h"
#include "common/field_types.h"

namespace vorn::core {

// A field whose type byte (bit 7 aside) is not a registered type: its slot would have no
// width, so no row of the table could be read back.
inline const Error ErrUnknownFieldType =
    Error::Named("field type is not a registered type", ErrorKind::InvalidArgument);


inline constexpr uint32_t MaxFieldCount = 254;
inline constexpr uint32_t MaxFieldNameSize = 255;

class TablePage {
 public:
  explicit TablePage(page::HandleDb h) : handle_(std::move(h)) {}

  // Drops the loaded tables and loads every live record of the chain that starts at
  // pageID (0: no catalog page). Errors: a failed page read (unchanged); Error::Corrupt
  // for a page that is not a catalog page, a UseSize outside the page, a record or schema
  // area that runs off its page or past UseSize, a schema area size outside 256..16384, a
  // live record without an index catalog page, a loop in the page chain or in a schema's
  // continuation links, and any damaged index catalog of a table. On error the whole
  // catalog is refused and no table is kept.
  Error Init(uint32_t pageID);

  // Fills `out` with an empty catalog page (Type 1, PageID, UseSize 20) and saves it.
  Error InitHeader(uint32_t pageID, page::PageSpan out);

  // Creates a table: validates, allocates its data, heap and index catalog pages, writes
  // its record and schema (version 1 = all fields in order) and returns it; the catalog
  // owns it. Errors, before anything is written, in this order: ErrTableNameTooLong
  // (over 24 bytes), ErrNameHasZeroByte, ErrTableExists, ErrInvalidFieldCount (0 or over
  // 254), ErrFieldNameTooLong, ErrUnknownFieldType, ErrRowWiderThanPage (a stored row, id
  // included, longer than an empty data page takes), ErrFieldAllocateTooLarge, then a
  // failed read or a damaged last catalog page.
  std::pair<TableState*, Error> Create(std::string_view name, std::span<const FieldInfo> fields);
  // The same, for a braced list of fields.
  std::pair<TableState*, Error> Create(std::string_view name, const std::vector<FieldInfo>& fields) {
    return Create(name, std::span<const FieldInfo>(fields));
  }

  // The live table with this name, or nullptr.
  TableState* Find(std::string_view name) const;
  // Every loaded or created table, in catalog order.
  const std::vector<std::unique_ptr<TableState>>& Tables() const { return tables_; }

  uint32_t PageID() const { return pageID_; }
  uint32_t LastPageID() const { return lastPageID_; }

 private:
  Error loadPage(uint32_t id, const page::PageBuf& buf);

  page::HandleDb handle_;
  uint32_t pageID_ = 0;  // first catalog page, 0 = none yet
  uint32_t lastPageID_ = 0;
  std::vector<std::unique_ptr<TableState>> tables_;
};

}  // namespace vorn::core
