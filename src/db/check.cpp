#include "db/check.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "catalog/table_page.h"
#include "common/byte_order.h"
#include "index/btree/check.h"
#include "index/btree/node.h"
#include "index/btree/primary.h"
#include "index/btree/secondary.h"
#include "index/chain_page.h"
#include "index/composite_entry_page.h"
#include "index/composite_handler.h"
#include "index/data_page.h"
#include "index/time_placement.h"
#include "rows/row_codec.h"
#include "storage/page_store.h"

namespace vorn::inspect {

namespace {

using core::IndexMeta;
using core::TableState;
using page::HandleDb;

constexpr uint32_t kNoOwner = UINT32_MAX;
constexpr uint32_t kCompositeMinEntryLen = composite::pkIDLen + 1;

bool Holds(IndexType kind) { return kind == IndexTypeTime || kind == IndexTypePrimary; }

std::string Hex(ByteView key) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : key) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// The rows one holding index stores: their ids and bytes (row bytes after the id) side by
// side in one arena, so a million rows cost little more than their bytes.
struct RowSet {
  std::unordered_map<uint64_t, uint32_t> ordinal;  // id -> position
  std::vector<uint64_t> ids;
  std::vector<uint64_t> at;  // start of row i in arena (row i ends at at[i + 1] or the arena's end)
  Bytes arena;

  ByteView Row(uint32_t i) const {
    const size_t end = i + 1 < at.size() ? at[i + 1] : arena.size();
    return ByteView(arena).subspan(at[i], end - at[i]);
  }
  // False when the id is there already.
  bool Add(uint64_t id, ByteView row) {
    if (!ordinal.emplace(id, static_cast<uint32_t>(ids.size())).second) return false;
    ids.push_back(id);
    at.push_back(arena.size());
    arena.insert(arena.end(), row.begin(), row.end());
    return true;
  }
  std::optional<uint32_t> Find(uint64_t id) const {
    auto it = ordinal.find(id);
    if (it == ordinal.end()) return std::nullopt;
    return it->second;
  }
};

// Byte strings packed into one buffer: the entries of a tree's leaves or of a chain, a
// million of which would otherwise cost a million allocations.
class Flat {
 public:
  void push_back(ByteView b) {
    off_.push_back(data_.size());
    data_.insert(data_.end(), b.begin(), b.end());
  }
  size_t size() const { return off_.size(); }
  ByteView operator[](size_t i) const {
    const size_t end = i + 1 < off_.size() ? off_[i + 1] : data_.size();
    return ByteView(data_).subspan(off_[i], end - off_[i]);
  }

 private:
  Bytes data_;
  std::vector<size_t> off_;
};

// One index entry that maps a key to a row id (secondary trees, composite chains); the key
// lies in the walk's Flat.
struct KeyEntry {
  ByteView key;
  uint64_t id;
  ByteView holdingKey;  // a composite entry of the holding-key form: the one it carries
};

class Walker {
 public:
  Walker(internal::DBImpl& db, const SurveyOptions& opts) : db_(db), opts_(opts), h_(db.store->Handle()) {}

  std::pair<Survey, Error> Run() {
    const core::HeaderPage& hdr = db_.store->Header();
    nfp_ = hdr.NextFreePage;
    out_.nextFreePage = nfp_;
    out_.report.pages = nfp_ > 2 ? nfp_ - 2 : 0;
    owner_.assign(nfp_, kNoOwner);
    if (opts_.expectNoLog) checkLog();
    if (!fatal_) walkFreeList(hdr);
    if (!fatal_) walkTableCatalog();
    std::unordered_set<std::string> names;
    for (const auto& t : db_.tables->Tables()) {
      if (fatal_) break;
      // No writer makes two tables of one name; the second is out of reach by its name.
      if (!names.insert(t->Name()).second) {
        problem(t->tablePageID, "table " + t->Name() + ": a second live table of this name (the record at offset " +
                                    std::to_string(t->tableStartOffset) + ")");
      }
      walkTable(*t);
    }
    if (!fatal_) {
      for (uint32_t p = core::FirstAllocatablePage; p < nfp_; p++) {
        if (owner_[p] == kNoOwner) problem(p, "not used by any structure and not on the free list (lost)");
      }
    }
    out_.report.tables = static_cast<uint32_t>(db_.tables->Tables().size());
    if (fatal_) return {Survey{}, fatal_};
    return {std::move(out_), Error()};
  }

 private:
  void problem(uint32_t page, std::string what) { out_.report.problems.push_back({page, std::move(what)}); }
  // Damage becomes a problem (prefixed with where it was met); any other error ends the walk.
  void note(const Error& err, uint32_t where, const std::string& context) {
    if (!err) return;
    if (!err.IsCorrupt()) {
      if (!fatal_) fatal_ = err;
      return;
    }
    uint32_t p = PageInMessage(err.Message());
    problem(p != 0 ? p : where, context + ": " + err.Message());
  }

  // Records that structure `who` uses page p; false (with a problem) when p is outside the
  // allocated pages or already used by another.
  bool claim(uint32_t p, const std::string& who) {
    if (p < core::FirstAllocatablePage || p >= nfp_) {
      problem(p, who + " names a page outside the allocated pages 2.." + std::to_string(nfp_ - 1));
      return false;
    }
    if (owner_[p] != kNoOwner) {
      problem(p, "used twice: by " + owners_[owner_[p]] + " and by " + who);
      return false;
    }
    if (owners_.empty() || owners_.back() != who) owners_.push_back(who);
    owner_[p] = static_cast<uint32_t>(owners_.size() - 1);
    return true;
  }

  void checkLog() {
    core::PageFile& f = db_.store->file();
    std::optional<core::HeaderPage> newest;
    for (int slot = 0; slot < core::HeaderSlots; slot++) {
      auto [img, err] = f.ReadSlot(slot);
      if (err) {
        fatal_ = err;
        return;
      }
      if (!img.present) continue;
      core::HeaderPage h = core::HeaderPage::Unmarshal(img.bytes);
      const bool checked = core::SlotChecksumOK(img.bytes);
      if (!checked && !(slot == 0 && h.SlotFormat == 0 && h.Validate().ok())) continue;
      if (!newest || (checked && h.SlotSequence > newest->SlotSequence)) newest = h;
    }
    if (newest && newest->FirstWALPage != 0) {
      problem(0, "the header names a pending log (pages " + std::to_string(newest->FirstWALPage) + ".." +
                     std::to_string(newest->LastWALPage) + "): the file was not closed cleanly");
    }
  }

  // Every trunk and every leaf of the free list is claimed once: a page on the list twice,
  // or also used by a structure, is reported.
  void walkFreeList(const core::HeaderPage& hdr) {
    uint64_t n = 0;
    page::PageBuf buf;
    for (uint32_t p = hdr.FreePageStart; p != 0;) {
      if (!claim(p, "the free list")) break;
      n++;
      if (Error err = db_.store->ReadTrunk(p, buf)) {
        note(err, p, "free list");
        break;
      }
      auto [t, terr] = core::ParseFreeTrunk(buf, p, nfp_);
      if (terr) {
        // The link alone may still be sound: the walk goes on as an older reader would.
        problem(p, terr.Message());
        p = util::LoadBE32(buf, 0);
        continue;
      }
      for (uint32_t i = 0; i < t.count; i++) {
        if (claim(t.Leaf(buf, i), "the free list")) n++;
      }
      p = t.link;
    }
    out_.freePages = n;
    if (n != hdr.FreePageCount) {
      problem(0, "the header counts " + std::to_string(hdr.FreePageCount) + " free pages, the free list holds " +
                     std::to_string(n));
    }
  }

  // Follows a catalog page chain (table or index catalog) by NextPage, claiming each page.
  uint64_t walkCatalogChain(uint32_t first, uint8_t kind, const std::string& who) {
    uint64_t n = 0;
    page::PageBuf buf;
    for (uint32_t p = first; p != 0;) {
      if (!claim(p, who)) break;
      n++;
      if (Error err = h_.ReadPage(p, buf)) {
        note(err, p, who);
        break;
      }
      page::ConstPageHdr ph{std::span<const uint8_t>(buf)};
      if (ph.Type() != kind) {
        problem(p, who + ": page of kind " + std::to_string(ph.Type()));
        break;
      }
      p = ph.NextPage();
    }
    return n;
  }

  // Claims one of the pages a table gets at its creation (its heap page, its first data
  // page), which nothing else reads, and reads it: its checksum holds and it is of its kind.
  // False when the claim fails.
  bool claimOwnPage(uint32_t p, uint8_t kind, const std::string& who) {
    if (!claim(p, who)) return false;
    page::PageBuf buf;
    if (Error err = h_.ReadPage(p, buf)) {
      note(err, p, who);
      return true;
    }
    const uint8_t got = page::ConstPageHdr{std::span<const uint8_t>(buf)}.Type();
    if (got != kind) problem(p, who + ": page of kind " + std::to_string(got));
    return true;
  }

  void walkTableCatalog() {
    out_.catalogPages = walkCatalogChain(db_.store->Header().TablePage, page::TableIndex, "the table catalog");
  }

  // ---- trees ----

  struct TreeWalk {
    std::vector<uint32_t> nodes;  // every node reached, each once
    Flat leafEntries;
    uint64_t bytes = 0;
    int depth = 0;
  };

  // Collects the nodes and leaf entries of a tree in key order. Damage is left to the
  // tree checker, which reports it; this walk just stops where it meets it. Every node
  // below the root must have the root's entry length (entryLen 0: the root, any length);
  // the leaf entries of a secondary tree whose entries are too short to hold a key and an
  // id are not collected.
  void collectTree(uint32_t pid, bool secondary, uint32_t entryLen, int depth, TreeWalk& w,
                   std::unordered_set<uint32_t>& seen) {
    if (depth > btree::btMaxDepth || !seen.insert(pid).second) return;
    auto [n, err] = btree::btLoad(h_, pid, secondary ? entryLen : btree::btPKEntryLen,
                                  secondary ? IndexTypeBTree : IndexTypePrimary);
    if (err) {
      if (!err.IsCorrupt() && !fatal_) fatal_ = err;
      return;
    }
    w.nodes.push_back(pid);
    w.bytes += n->info().UseSize();
    w.depth = std::max(w.depth, depth);
    const bool keyed = !secondary || n->entryLen() > 8;
    for (uint32_t i = 0; i < n->count(); i++) {
      ByteView e = n->entry(i);
      if (n->isLeaf()) {
        if (keyed) w.leafEntries.push_back(e);
      } else {
        collectTree(util::LoadBE32(e, e.size() - 4), secondary, n->entryLen(), depth + 1, w, seen);
      }
    }
  }

  TreeWalk walkTree(uint32_t root, bool secondary, const std::string& who, IndexSpace& space) {
    TreeWalk w;
    if (root == 0) return w;
    btree::TreeReport rep = secondary ? btree::CheckSecondaryTree(h_, root) : btree::CheckPrimaryTree(h_, root);
    if (rep.err) {
      note(rep.err, root, who);
      return w;
    }
    for (const std::string& p : rep.problems) {
      problem(PageInMessage(p) != 0 ? PageInMessage(p) : root, who + ": " + p);
    }
    std::unordered_set<uint32_t> seen;
    collectTree(root, secondary, 0, 1, w, seen);
    for (uint32_t n : w.nodes) claim(n, who);
    space.indexPages = w.nodes.size();
    space.indexBytes = w.bytes;
    space.entries = w.leafEntries.size();
    space.depth = w.depth;
    return w;
  }

  // ---- chains ----

  struct ChainEntries {
    Flat entries;
    bool whole = true;  // false when damage cut the walk short
  };

  ChainEntries walkChain(uint32_t entryPage, uint32_t minEntryLen, uint8_t kind, const std::string& who,
                         IndexSpace& space) {
    ChainEntries out;
    if (entryPage == 0) return out;
    index::ChainWalk walk(h_, entryPage, minEntryLen, false, kind);
    for (;;) {
      auto [p, err] = walk.Next();
      if (err) {
        note(err, walk.Last(), who);
        out.whole = false;
        break;
      }
      if (p.id == 0) break;
      if (!claim(p.id, who)) {
        out.whole = false;
        break;
      }
      space.indexPages++;
      space.indexBytes += page::IndexHeadSize + p.count * p.entryLen;
      for (uint32_t i = 0; i < p.count; i++) {
        ByteView e = p.EntryAt(i);
        out.entries.push_back(e);
      }
    }
    space.entries = out.entries.size();
    return out;
  }

  // ---- rows ----

  // The key the row (bytes after the id) gives an index keyed by field fid; nullopt when
  // the row's version lacks the field. Damage is returned as Error::Corrupt(where).
  std::pair<std::optional<Bytes>, Error> keyOf(const TableState& t, ByteView row, uint8_t fid, uint32_t where) {
    if (row.empty()) return {std::nullopt, Error::Corrupt(where, "stored row without a schema version")};
    const core::SchemaVersion* ver = t.getVersion(row[0]);
    if (ver == nullptr) return {std::nullopt, Error::Corrupt(where, "stored row of an unknown schema version")};
    size_t off = 1;
    for (uint8_t id : ver->FieldIndices) {
      if (id >= t.Field.size()) return {std::nullopt, Error::Corrupt(where, "schema version names a missing field")};
      const size_t width = core::getFieldSize(t.Field[id].FieldType);
      if (id == fid) {
        if (off + width > row.size()) return {std::nullopt, Error::Corrupt(where, "stored row shorter than its schema version")};
        return {Bytes(row.begin() + off, row.begin() + off + width), Error()};
      }
      off += width;
    }
    return {std::nullopt, Error()};
  }

  // Damage when the row (bytes after the id) is shorter than its schema version's fields,
  // as Error::Corrupt(where): such a row keeps its key but cannot be read.
  Error checkRowLength(const TableState& t, ByteView row, uint32_t where) {
    const core::SchemaVersion* ver = row.empty() ? nullptr : t.getVersion(row[0]);
    if (ver == nullptr) return Error::Corrupt(where, "stored row of an unknown schema version");
    size_t need = 1;
    for (uint8_t id : ver->FieldIndices) {
      if (id >= t.Field.size()) return Error::Corrupt(where, "schema version names a missing field");
      need += core::getFieldSize(t.Field[id].FieldType);
    }
    if (row.size() < need) return Error::Corrupt(where, "stored row shorter than its schema version");
    return Error();
  }

  // The key a row's entry carries in a key-to-id index m: the field's key, then in a tree
  // of the holding-key form the row's holding key (docs/btree.md).
  std::pair<std::optional<Bytes>, Error> entryKeyOf(const TableState& t, const IndexMeta& m, ByteView row) {
    auto keyed = keyOf(t, row, m.FieldIDs[0], m.EntryPage);
    if (keyed.second || !keyed.first || !m.HoldingKeyForm()) return keyed;
    auto [first, err] = keyOf(t, row, 0, m.EntryPage);
    if (err) return {std::nullopt, err};
    const Bytes hk = btree::SBTHoldingKey(first ? ByteView(*first) : ByteView());
    keyed.first->insert(keyed.first->end(), hk.begin(), hk.end());
    return keyed;
  }

  // Reads data page dp of a holding index and adds its live rows to rows. check(key) says
  // whether a row's key belongs on this page (its entry's range).
  void readDataPage(const TableState& t, const IndexMeta& m, uint32_t dp, const std::string& who, RowSet& rows,
                    IndexSpace& space, const std::function<std::optional<std::string>(ByteView)>& check) {
    if (!claim(dp, "data page of " + who)) return;
    auto [page, err] = datapage::DataPage::Load(h_, dp);
    if (err) {
      note(err, dp, who);
      return;
    }
    space.dataPages++;
    space.dataBytes += page->DataEnd();
    page->ForEachRow([&](ByteView stored) {
      if (stored.size() < 9) {
        problem(dp, who + ": stored row shorter than its id and version");
        return true;
      }
      const uint64_t id = util::LoadBE64(stored, 0);
      ByteView row = stored.subspan(8);
      space.rows++;
      auto [key, kerr] = keyOf(t, row, m.FieldIDs[0], dp);
      if (kerr) {
        problem(dp, who + ": row id " + std::to_string(id) + ": " + kerr.Message());
        return true;
      }
      if (!key) {
        problem(dp, who + ": row id " + std::to_string(id) + " has no key field");
        return true;
      }
      if (Error lerr = checkRowLength(t, row, dp)) {
        problem(dp, who + ": row id " + std::to_string(id) + ": " + lerr.Message());
      }
      if (auto bad = check(*key)) problem(dp, who + ": row id " + std::to_string(id) + " " + *bad);
      if (id == 0 || id >= t.NextRowID()) {
        problem(t.tablePageID, "table " + t.Name() + ": row id " + std::to_string(id) + " on page " +
                                   std::to_string(dp) + " is not below the next row id " +
                                   std::to_string(t.NextRowID()));
      }
      if (!rows.Add(id, row)) problem(dp, who + ": row id " + std::to_string(id) + " stored twice");
      return true;
    });
  }

  // A time index orders entries and rows by their timestamp, a key's first 8 bytes; a wider
  // key's later bytes take no part, so rows of one timestamp may lie on either side of an
  // entry of that timestamp.
  static int timeCmp(ByteView a, ByteView b) {
    return btree::btCmp(a.first(std::min<size_t>(a.size(), 8)), b.first(std::min<size_t>(b.size(), 8)));
  }

  void walkTimeIndex(const TableState& t, const IndexMeta& m, const std::string& who, RowSet& rows,
                     IndexSpace& space) {
    ChainEntries ch = walkChain(m.EntryPage, timeindex::MinEntryLen, IndexTypeTime, who, space);
    for (size_t i = 0; i < ch.entries.size(); i++) {
      ByteView e = ch.entries[i];
      ByteView begin = ByteView(e).first(e.size() - 4);
      if (i + 1 < ch.entries.size()) {
        ByteView n = ch.entries[i + 1];
        if (timeCmp(begin, ByteView(n).first(n.size() - 4)) > 0) {
          problem(m.EntryPage, who + ": chain entries out of order at entry " + std::to_string(i + 1));
        }
      }
    }
    for (size_t i = 0; i < ch.entries.size(); i++) {
      ByteView e = ch.entries[i];
      ByteView begin = ByteView(e).first(e.size() - 4);
      std::optional<ByteView> end;
      if (i + 1 < ch.entries.size()) end = ch.entries[i + 1].first(ch.entries[i + 1].size() - 4);
      const uint32_t dp = util::LoadBE32(e, e.size() - 4);
      readDataPage(t, m, dp, who, rows, space, [&](ByteView key) -> std::optional<std::string> {
        if (timeCmp(key, begin) < 0 || (end && timeCmp(key, *end) > 0)) {
          return "with key " + Hex(key) + " outside its chain entry's range";
        }
        return std::nullopt;
      });
    }
  }

  void walkPrimaryIndex(const TableState& t, const IndexMeta& m, const std::string& who, RowSet& rows,
                        IndexSpace& space) {
    TreeWalk w = walkTree(m.EntryPage, false, who, space);
    // Each leaf entry names the data page of the keys from its own up to the next entry's
    // (one row per page in older files, many in newer ones): a row must lie on the page
    // of the last entry whose key is not above its own.
    for (size_t i = 0; i < w.leafEntries.size(); i++) {
      ByteView lo = btree::btKey(w.leafEntries[i]);
      std::optional<ByteView> hi;
      if (i + 1 < w.leafEntries.size()) hi = btree::btKey(w.leafEntries[i + 1]);
      readDataPage(t, m, btree::btPID(w.leafEntries[i]), who, rows, space,
                   [&](ByteView key) -> std::optional<std::string> {
                     if (btree::btCmp(key, lo) < 0 || (hi && btree::btCmp(key, *hi) >= 0)) {
                       return "with key " + Hex(key) + " on a page its tree entry does not lead to";
                     }
                     return std::nullopt;
                   });
    }
  }

  // Checks a key-to-id index against the table's rows: every entry names a row that gives
  // it its key, and every row the index must hold has an entry.
  void crossCheck(const TableState& t, const IndexMeta& m, const std::string& who, const std::vector<KeyEntry>& ents,
                  const RowSet* rows, const IndexMeta* holder, bool composite) {
    if (rows == nullptr) return;  // no holding index: ids resolve nowhere
    std::vector<uint8_t> held(rows->ids.size(), 0);
    for (const KeyEntry& e : ents) {
      std::optional<uint32_t> at = rows->Find(e.id);
      if (!at) {
        if (holder->MustHold(e.id) || e.id >= t.NextRowID()) {
          problem(m.EntryPage, who + ": entry with key " + Hex(e.key) + " names row id " + std::to_string(e.id) +
                                   ", which the table does not hold");
        }
        continue;
      }
      // A composite entry carries its holding key apart from its key part.
      auto [key, kerr] = composite ? keyOf(t, rows->Row(*at), m.FieldIDs[0], m.EntryPage)
                                   : entryKeyOf(t, m, rows->Row(*at));
      if (kerr) continue;  // reported with the row
      if (!key) {
        // A row of a version without the field gives the index no entry.
        const uint8_t fid = m.FieldIDs[0];
        problem(m.EntryPage, who + ": entry with key " + Hex(e.key) + " names row id " + std::to_string(e.id) +
                                 ", whose schema version has no field " +
                                 (fid < t.Field.size() ? t.Field[fid].FieldName : std::to_string(fid)));
        continue;
      }
      if (composite && m.HoldingKeyForm()) {
        auto [first, ferr] = keyOf(t, rows->Row(*at), 0, m.EntryPage);
        if (ferr) continue;  // reported with the row
        const Bytes hk = btree::SBTHoldingKey(first ? ByteView(*first) : ByteView());
        if (!std::equal(hk.begin(), hk.end(), e.holdingKey.begin(), e.holdingKey.end())) {
          problem(m.EntryPage, who + ": entry with key " + Hex(e.key) + " names row id " + std::to_string(e.id) +
                                   " with holding key " + Hex(e.holdingKey) + ", whose holding key is " + Hex(hk));
          continue;
        }
      }
      Bytes want = composite ? composite::padKey(*key, static_cast<uint32_t>(e.key.size()))
                             : composite::padKey(*key, std::max<uint32_t>(static_cast<uint32_t>(e.key.size()),
                                                                          static_cast<uint32_t>(key->size())));
      // Every byte: the order of composite keys goes by whole 8-byte words, but a lookup by
      // the row's key matches the bytes after them too (a dynamic slot's last 4).
      const bool same = composite ? std::equal(e.key.begin(), e.key.end(), want.begin(), want.end())
                                  : (key->size() <= e.key.size() &&
                                     std::equal(e.key.begin(), e.key.end(), want.begin(), want.end()));
      if (!same) {
        problem(m.EntryPage, who + ": entry with key " + Hex(e.key) + " names row id " + std::to_string(e.id) +
                                 ", whose key is " + Hex(*key));
        continue;
      }
      // A row has one key, so one entry: a second one makes every read through the index
      // meet the row twice.
      if (held[*at]) {
        problem(m.EntryPage, who + ": row id " + std::to_string(e.id) + " is named by a second entry (key " +
                                 Hex(e.key) + ")");
        continue;
      }
      held[*at] = 1;
    }
    for (uint32_t i = 0; i < rows->ids.size(); i++) {
      if (held[i] || !m.MustHold(rows->ids[i])) continue;
      auto [key, kerr] = keyOf(t, rows->Row(i), m.FieldIDs[0], m.EntryPage);
      if (kerr || !key) continue;
      problem(m.EntryPage, who + ": row id " + std::to_string(rows->ids[i]) + " is missing from the index");
    }
  }

  void walkTable(const TableState& t) {
    const std::string tname = "table " + t.Name();
    TableSpace ts;
    ts.name = t.Name();
    ts.totalRows = t.info.TotalRows;
    if (claimOwnPage(t.info.FirstHeap, page::HeapIndex, tname + "'s heap page")) ts.catalogPages++;
    if (t.info.LastHeap != t.info.FirstHeap && claimOwnPage(t.info.LastHeap, page::HeapIndex, tname + "'s heap page")) {
      ts.catalogPages++;
    }
    if (claimOwnPage(t.info.FirstData, page::DataIndex, tname + "'s first data page")) ts.catalogPages++;
    if (t.info.LastData != t.info.FirstData &&
        claimOwnPage(t.info.LastData, page::DataIndex, tname + "'s last data page")) {
      ts.catalogPages++;
    }
    ts.catalogPages += walkCatalogChain(t.info.FirstIndexID, page::IndexMetaIndex, tname + "'s index catalog");

    auto whoOf = [&](const IndexMeta& m) {
      static const char* kinds[] = {"", "time index", "primary index", "string index", "composite index",
                                    "B+tree index"};
      return std::string(m.IndexType <= 5 ? kinds[m.IndexType] : "index") + " " + m.Name() + " of " + tname;
    };
    // The holding indexes first: the table's rows are those of the first of them.
    std::vector<std::pair<const IndexMeta*, RowSet>> holding;
    std::vector<const IndexMeta*> others;
    for (const IndexMeta& m : t.indexMeta.Metas()) {
      if (!m.Live()) continue;
      // An index's FirstRowID is the table's next row id at its definition or below, and a
      // recorded next row id never comes down: one above it expects no row of the index.
      if (t.info.NextRowID != 0 && m.FirstRowID > t.info.NextRowID) {
        problem(m.EntryPage != 0 ? m.EntryPage : t.info.FirstIndexID,
                whoOf(m) + ": defined from row id " + std::to_string(m.FirstRowID) +
                    ", above the table's next row id " + std::to_string(t.info.NextRowID));
      }
      if (Holds(m.IndexType)) {
        holding.emplace_back(&m, RowSet{});
      } else {
        others.push_back(&m);
      }
    }
    for (auto& [m, rows] : holding) {
      if (fatal_) return;
      // The record's count is only a hint here (it may be damaged): capped at what the
      // file's pages could hold, so that the row bytes reserved stay within the file's size.
      const uint64_t perPage = std::min<uint64_t>(512, page::PageSize / (t.info.RowSize + 1u + 8u));
      const uint64_t hint = std::min<uint64_t>(t.info.TotalRows, uint64_t{nfp_} * std::max<uint64_t>(perPage, 1));
      rows.ids.reserve(hint);
      rows.at.reserve(hint);
      rows.ordinal.reserve(hint);
      rows.arena.reserve(hint * (t.info.RowSize + 1u));
      IndexSpace sp{m->Name(), m->IndexType, m->EntryPage};
      if (m->IndexType == IndexTypeTime) {
        walkTimeIndex(t, *m, whoOf(*m), rows, sp);
      } else {
        walkPrimaryIndex(t, *m, whoOf(*m), rows, sp);
      }
      ts.indexes.push_back(sp);
    }
    const RowSet* rows = holding.empty() ? nullptr : &holding.front().second;
    const IndexMeta* holder = holding.empty() ? nullptr : holding.front().first;
    // Every other holding index holds the same rows, byte for byte.
    for (size_t k = 1; k < holding.size(); k++) {
      const auto& [m, other] = holding[k];
      for (uint32_t i = 0; i < other.ids.size(); i++) {
        std::optional<uint32_t> at = rows->Find(other.ids[i]);
        if (!at) {
          if (holder->MustHold(other.ids[i])) {
            problem(m->EntryPage, whoOf(*m) + ": row id " + std::to_string(other.ids[i]) + " is missing from " +
                                      whoOf(*holder));
          }
          continue;
        }
        ByteView a = rows->Row(*at), b = other.Row(i);
        if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) {
          problem(m->EntryPage, whoOf(*m) + ": row id " + std::to_string(other.ids[i]) + " differs from " +
                                    whoOf(*holder) + "'s copy");
        }
      }
      for (uint32_t i = 0; i < rows->ids.size(); i++) {
        if (m->MustHold(rows->ids[i]) && !other.Find(rows->ids[i])) {
          problem(m->EntryPage, whoOf(*m) + ": row id " + std::to_string(rows->ids[i]) + " is missing from the index");
        }
      }
    }
    for (const IndexMeta* m : others) {
      if (fatal_) return;
      IndexSpace sp{m->Name(), m->IndexType, m->EntryPage};
      std::vector<KeyEntry> ents;
      ChainEntries ch;
      TreeWalk w;
      if (m->IndexType == IndexTypeCompose) {
        ch = walkChain(m->EntryPage, kCompositeMinEntryLen, IndexTypeCompose, whoOf(*m), sp);
        // Key order within each page; across pages only chains of this version keep it
        // (index/composite_handler.h), and the file does not say which wrote a chain of the
        // old form. One of the holding-key form was written by this version: in order.
        const bool held = m->HoldingKeyForm();
        if (ch.whole) {
          index::CompositeChainReport rep = index::CheckCompositeChain(h_, m->EntryPage, held);
          note(rep.err, m->EntryPage, whoOf(*m));
          if (!rep.err && held && !rep.ordered) {
            problem(m->EntryPage, whoOf(*m) + ": entries out of (key, id) order across the chain");
          }
        }
        const size_t tail = held ? composite::holdingKeyLen : 0;
        for (size_t i = 0; i < ch.entries.size(); i++) {
          ByteView e = ch.entries[i];
          if (e.size() < composite::minEntryLen(static_cast<uint32_t>(tail))) {
            problem(m->EntryPage, whoOf(*m) + ": entries of " + std::to_string(e.size()) +
                                      " bytes, too short for the index's form");
            break;
          }
          const size_t k = e.size() - 8 - tail;
          ents.push_back({e.first(k), util::LoadBE64(e, k), e.subspan(k + 8)});
        }
      } else {
        w = walkTree(m->EntryPage, true, whoOf(*m), sp);
        for (size_t i = 0; i < w.leafEntries.size(); i++) {
          ByteView e = w.leafEntries[i];
          ents.push_back({e.first(e.size() - 8), util::LoadBE64(e, e.size() - 8), ByteView()});
        }
      }
      crossCheck(t, *m, whoOf(*m), ents, rows, holder, m->IndexType == IndexTypeCompose);
      ts.indexes.push_back(sp);
    }

    // The counters: the row count is what the holding index stores (when it was there
    // from the first row on), and no stored id reaches the next id.
    if (rows != nullptr) {
      out_.report.rows += rows->ids.size();
      if (holder->FirstRowID <= 1 && t.info.TotalRows != rows->ids.size()) {
        problem(t.tablePageID, tname + ": its record counts " + std::to_string(t.info.TotalRows) + " rows, " +
                                   whoOf(*holder) + " stores " + std::to_string(rows->ids.size()));
      }
    }
    out_.tables.push_back(std::move(ts));
  }

  internal::DBImpl& db_;
  SurveyOptions opts_;
  const HandleDb& h_;
  uint32_t nfp_ = 0;
  std::vector<uint32_t> owner_;      // per page: index into owners_, or kNoOwner
  std::vector<std::string> owners_;  // structure names
  Survey out_;
  Error fatal_;
};

}  // namespace

uint32_t PageInMessage(const std::string& msg) {
  size_t at = msg.find("page ");
  if (at == std::string::npos) return 0;
  at += 5;
  uint64_t n = 0;
  size_t digits = 0;
  while (at < msg.size() && std::isdigit(static_cast<unsigned char>(msg[at])) && digits < 10) {
    n = n * 10 + static_cast<uint64_t>(msg[at] - '0');
    at++;
    digits++;
  }
  return digits == 0 || n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
}

std::pair<Survey, Error> Inspect(internal::DBImpl& db, const SurveyOptions& opts) {
  if (!db.store || !db.tables) return {Survey{}, ErrClosed};
  return Walker(db, opts).Run();
}

}  // namespace vorn::inspect

namespace vorn {

std::pair<CheckReport, Error> CheckFile(const std::string& path, const Options& opts) {
  Options ro = opts;
  ro.readOnly = true;
  auto [db, err] = DB::Open(path, ro);
  if (err) {
    // A file that is not a database at all is the call's error; a database too damaged
    // to open is the report's one problem.
    if (!err.IsCorrupt() || err == ErrNotVornFile || err == ErrShortFile) return {CheckReport{}, err};
    CheckReport rep;
    rep.problems.push_back({inspect::PageInMessage(err.Message()), "the file does not open: " + err.Message()});
    return {std::move(rep), Error()};
  }
  return db->Check();
}

}  // namespace vorn
