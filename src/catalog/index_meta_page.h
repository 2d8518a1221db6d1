// The index catalog of one table: a chain of IndexMetaIndex pages holding one 60-byte
// IndexMeta record per index definition, and its in-memory form IndexMetaPage.
//
// Index catalog page: PageHdr (20 bytes), then records back to back from byte 20; a
// record at offset o exists while UseSize >= o + 60, so a page holds at most 272.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/errors.h"
#include "storage/page.h"
#include "catalog/schema.h"
#include "common/field_types.h"

namespace vorn::core {


inline constexpr uint32_t IndexNameSize = 24;
inline constexpr uint32_t IndexMetaSize = 60;
inline constexpr uint32_t MaxIndexFields = 16;

// An index kind without a handler (kinds are 1..5): such a definition could never hold a
// row, and a file naming one is damaged.
inline const Error ErrUnknownIndexKind = Error::Named("index kind is not one of 1..5", ErrorKind::InvalidArgument);

// One index definition; the 60-byte record, little-endian:
//   0 IndexName[24] | 24 IndexType | 25 FieldCnt | 26 FieldIDs[16] | 42 FirstRowID bits 24..39
//   | 44 EntryPage | 48 PrevMetaID | 52 NextMetaID | 56 Flag | 57 FirstRowID bits 0..23
// FirstRowID is the table's next row id when the index was defined: every row from that id
// on went through the index. 0 (older files) says nothing.
// Flag bit 0: a secondary tree (kinds 3 and 5) of the holding-key form, whose entries are
// (field key, holding key, id) (docs/btree.md), or a composite index (kind 4) of that form,
// whose entries are (key part, id, holding key) (docs/composite-index.md). Set for every
// such index defined since the form exists; clear in older files, whose entries name their
// rows by id alone.
inline constexpr uint8_t IndexFlagHoldingKey = 0x01;

struct IndexMeta {
  std::array<uint8_t, IndexNameSize> IndexName{};
  vorn::IndexType IndexType = 0;
  uint8_t FieldCnt = 0;  // 1..16 in every record that loads
  std::array<uint8_t, MaxIndexFields> FieldIDs{};
  uint32_t EntryPage = 0;  // the index's first page; 0 until its handler creates it
  uint32_t PrevMetaID = 0;
  uint32_t NextMetaID = 0;
  uint8_t Flag = 0;  // bit 7 set: the record is absent; bit 0: IndexFlagHoldingKey
  uint64_t FirstRowID = 0;  // 40 bits; 0 = not recorded

  // True when the row of id pkID must have an entry in this index (it was inserted after
  // the index was defined); false when that is unknown.
  bool MustHold(uint64_t pkID) const { return FirstRowID != 0 && pkID >= FirstRowID; }

  // The name as text (up to the first zero byte).
  std::string Name() const;
  // The first FieldCnt field ids (FieldCnt is clamped to 16).
  std::span<const uint8_t> Fields() const;
  bool Live() const { return (Flag & 0x80) == 0; }
  // Only kinds 3, 4 and 5 have the form; the bit means nothing in other records.
  bool HoldingKeyForm() const {
    return (Flag & IndexFlagHoldingKey) != 0 &&
           (IndexType == IndexTypeStr || IndexType == IndexTypeBTree || IndexType == IndexTypeCompose);
  }

  static IndexMeta Load(std::span<const uint8_t> rec);  // rec: at least 60 bytes
  void Store(std::span<uint8_t> rec) const;             // writes all 60 bytes
};

class IndexMetaPage {
 public:
  explicit IndexMetaPage(page::HandleDb h) : handle_(std::move(h)) {}

  // Where CreateIndex learns the table's next row id (its FirstRowID); unset: 0.
  void SetNextRowID(std::function<uint64_t()> next) { nextRowID_ = std::move(next); }

  // Loads the catalog chain that starts at pageID (0: an empty catalog without a page).
  // Errors: a failed page read (unchanged), and Error::Corrupt for a page that is not an
  // index catalog page, a UseSize outside the page, a live record of a kind outside 1..5
  // or with a field count outside 1..16, a second live record of a name, or a chain that
  // loops. On error the whole catalog is refused.
  Error Init(uint32_t pageID);

  // Fills `out` with an empty index catalog page (Type 4, PageID, UseSize 20) and saves it.
  Error InitHeader(uint32_t pageID, page::PageSpan out);

  // Starts a new, empty catalog on the freshly allocated page `pageID` and saves that page.
  Error InitNew(uint32_t pageID);

  // Adds an index definition and writes it to the catalog. Errors, checked in this order
  // before anything is written: ErrUnknownIndexKind, ErrIndexFieldCount,
  // ErrIndexNameTooLong, ErrNameHasZeroByte, ErrIndexExists, then a failed read or a
  // damaged last page. The field ids are not checked.
  // Returns a copy of the new record; the catalog keeps its own.
  std::pair<IndexMeta, Error> CreateIndex(std::string_view name, IndexType typ,
                                          std::span<const uint8_t> fields);

  // Writes `meta` over the first live on-disk record of the same name (the one Init
  // loaded for it); absent records are left as they are.
  // Nothing is written when no record matches. Read and save errors are returned.
  Error saveMeta(const IndexMeta& meta);

  // The first live definition with this name, or nullptr. The pointer stays valid for the
  // life of this object; a change made through it is seen by later lookups.
  IndexMeta* findIndexMetaByName(std::string_view name);

  // Where the catalog stood, for undo: how many definitions it held and its pages. A
  // statement or transaction that is undone puts it back with RollbackTo (the pages
  // themselves come back through the page store's undo; the definitions that stay keep
  // their addresses).
  struct Mark {
    size_t count = 0;
    uint32_t pageID = 0, lastPageID = 0;
  };
  Mark GetMark() const { return Mark{metas_.size(), pageID_, lastPageID_}; }
  void RollbackTo(const Mark& m) {
    while (metas_.size() > m.count) metas_.pop_back();
    pageID_ = m.pageID;
    lastPageID_ = m.lastPageID;
  }

  // Live definitions in catalog order, then those created since.
  std::deque<IndexMeta>& Metas() { return metas_; }
  const std::deque<IndexMeta>& Metas() const { return metas_; }
  uint32_t PageID() const { return pageID_; }
  uint32_t LastPageID() const { return lastPageID_; }
  const page::HandleDb& Handle() const { return handle_; }

 private:
  page::HandleDb handle_;
  uint32_t pageID_ = 0;  // first catalog page, 0 = none yet
  uint32_t lastPageID_ = 0;
  std::deque<IndexMeta> metas_;  // a deque, so pointers survive appends
  std::function<uint64_t()> nextRowID_;
};

}  // namespace vorn::core
