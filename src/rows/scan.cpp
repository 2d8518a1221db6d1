// Reading a table back: scans over every index kind, first and last rows, counts and
// time-bucket aggregates (vorn/scan.h, docs/reading.md).
//
// Every read takes the database's lock for one batch only: it seeks from the last pair it
// returned, copies a batch of rows into its own buffer and lets the lock go.
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/byte_order.h"
#include "index/btree/primary.h"
#include "index/btree/secondary.h"
#include "index/composite_handler.h"
#include "index/data_page.h"
#include "index/range_scan.h"
#include "rows/row_codec.h"
#include "rows/table_impl.h"
#include "storage/page_store.h"
#include "vorn/scan.h"
#include "vorn/table.h"

namespace vorn {

namespace internal {

// How the rows of one schema version are laid out: the visible fields in slot order, and
// the slot of every field id the version has.
struct RowLayout {
  struct Field {
    std::string name;
    FieldType type;
    uint32_t off;
    uint32_t width;
  };
  std::vector<Field> fields;
  std::vector<std::pair<uint32_t, uint32_t>> slotOf;  // by field id: (offset, width); width 0: absent
  uint32_t minLen = 1;
};

namespace {

// Where a range read over the time index starting at entry begins its walk for timestamp
// ts: the page the handler's chain directory names (docs/time-index.md).
index::StartFor timeStartFor(TableImpl& t, const page::HandleDb& h, uint32_t entry) {
  return [&t, &h, entry](uint64_t ts) { return t.router.Registry().Time().StartPage(h, entry, ts); };
}

bool isHolding(IndexType t) { return t == IndexTypeTime || t == IndexTypePrimary; }
bool isTree(IndexType t) { return t == IndexTypeBTree || t == IndexTypeStr; }

// A key as a number: its first 8 bytes, zero-padded on the right (the holding indexes' order).
uint64_t keyNumber(ByteView b) {
  uint64_t k = 0;
  for (size_t i = 0; i < 8; i++) k = (k << 8) | (i < b.size() ? b[i] : 0);
  return k;
}

// Bytewise, a shorter key counting as zero-padded.
int cmpPadded(ByteView a, ByteView b) {
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    const uint8_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Bytes padTo(ByteView b, size_t n, uint8_t fill) {
  Bytes out(b.begin(), b.end());
  if (out.size() < n) out.resize(n, fill);
  return out;
}

// Holds the database's lock for one batch; reports a closed database.
struct BatchLock {
  explicit BatchLock(TableImpl& t) {
    if (t.ctx != nullptr) {
      lk = std::unique_lock<std::recursive_mutex>(t.ctx->mu);
      if (t.ctx->closed) err = ErrClosed;
    }
  }
  std::unique_lock<std::recursive_mutex> lk;
  Error err;
};

int64_t intOf(ByteView slot, FieldType type) {
  switch (type) {
    case FieldType_1byte: return slot[0];
    case FieldType_2byte: return static_cast<int16_t>(util::LoadBE16(slot, 0));
    case FieldType_4byte: return static_cast<int32_t>(util::LoadBE32(slot, 0));
    case FieldType_8byte: return static_cast<int64_t>(util::LoadBE64(slot, 0));
    default: return 0;
  }
}

bool isIntType(FieldType t) { return t >= FieldType_1byte && t <= FieldType_8byte; }

}  // namespace

// The layouts of a table's versions, built on first use (under the database's lock).
class Layouts {
 public:
  explicit Layouts(const core::TableState& s) : s_(s) {}
  std::pair<const RowLayout*, Error> Of(uint8_t version, uint32_t pageForErrors) {
    if (!built_[version]) {
      const core::SchemaVersion* v = s_.getVersion(version);
      if (v == nullptr) return {nullptr, Error::Corrupt(pageForErrors, "stored row of an unknown schema version")};
      auto l = std::make_unique<RowLayout>();
      l->slotOf.assign(s_.Field.size(), {0, 0});
      uint32_t off = 1;
      for (uint8_t id : v->FieldIndices) {
        if (id >= s_.Field.size()) return {nullptr, ErrCorruptSchema};
        const FieldInfo& f = s_.Field[id];
        const uint32_t w = core::getFieldSize(f.FieldType);
        if ((f.FieldType & 0x80) == 0) l->fields.push_back({f.FieldName, f.FieldType, off, w});
        l->slotOf[id] = {off, w};
        off += w;
      }
      l->minLen = off;
      built_[version] = std::move(l);
    }
    return {built_[version].get(), Error()};
  }
  // The layout of a stored row (id, then row bytes), checked to cover the row's slots.
  std::pair<const RowLayout*, Error> OfStored(ByteView stored, uint32_t pageForErrors) {
    if (stored.size() < 9) return {nullptr, Error::Corrupt(pageForErrors, "stored row shorter than its id and version")};
    auto [l, err] = Of(stored[8], pageForErrors);
    if (err) return {nullptr, err};
    if (stored.size() - 8 < l->minLen) return {nullptr, Error::Corrupt(pageForErrors, "stored row shorter than its schema version")};
    return {l, Error()};
  }

 private:
  const core::TableState& s_;
  std::array<std::unique_ptr<RowLayout>, 256> built_;
};

struct ScanImpl {
  struct Item {
    uint64_t k;  // holding kinds: the key as a number
    uint64_t id;
    uint32_t keyOff, keyLen;  // entry kinds: the key bytes in the arena
    uint32_t rowOff, rowLen;  // the stored row (id, then row bytes) in the arena
  };

  ScanImpl(TableImpl& t, std::string name, bool all) : t(t), idxName(std::move(name)), all(all), layouts(t.state) {}

  TableImpl& t;
  std::string idxName;
  bool all;
  std::optional<Key> from, to, eq, prefix;
  bool desc = false;
  uint64_t limit = 0;

  bool started = false, finished = false;
  Error err;

  IndexType kind = 0;
  uint32_t keyWidth = 8;
  // Holding kinds: the range as (key, id) pairs.
  index::KeyID lo;
  std::optional<index::KeyID> hi;
  // Entry kinds: the range as (key bytes, id) pairs; a composite prefix.
  Bytes loKey;
  uint64_t loID = 0;
  std::optional<std::pair<Bytes, uint64_t>> hiKey;
  std::optional<Bytes> prefixBytes;

  bool haveLast = false;
  index::KeyID last;
  Bytes lastKey;
  uint64_t returned = 0;

  Bytes arena;
  std::vector<Item> items;
  size_t pos = 0;
  bool rangeDone = false;
  RowView cur;
  Layouts layouts;

  static constexpr uint64_t kBatch = 1024;

  core::IndexMeta* meta() {
    if (all) {
      for (core::IndexMeta& m : t.state.indexMeta.Metas())
        if (m.Live() && isHolding(m.IndexType)) return &m;
      return nullptr;
    }
    core::IndexMeta* m = t.state.indexMeta.findIndexMetaByName(idxName);
    return (m != nullptr && m->Live()) ? m : nullptr;
  }

  // Checks the request against the index and encodes its bounds.
  Error start() {
    core::IndexMeta* m = meta();
    if (m == nullptr) return all ? ErrNoRowIndex : ErrIndexNotFound;
    kind = m->IndexType;
    if (!isHolding(kind) && !isTree(kind) && kind != IndexTypeCompose) return ErrScanKind;
    const uint8_t fid = m->FieldIDs[0];
    if (fid >= t.state.Field.size()) return ErrCorruptSchema;
    const FieldType type = t.state.Field[fid].FieldType & 0x7F;
    keyWidth = core::getFieldSize(type);
    if (eq && (from || to || prefix)) return ErrScanKind;
    if (prefix && (from || to)) return ErrScanKind;
    if (kind == IndexTypeCompose && (from || to || eq)) return ErrScanKind;
    if (prefix && (isHolding(kind) || (isTree(kind) && isIntType(type)))) return ErrScanKind;
    if (!isHolding(kind) && !all && firstHolding() == nullptr) return ErrNoRowIndex;

    std::optional<Bytes> f, tt, e;
    auto enc = [&](const std::optional<Key>& k, std::optional<Bytes>& out) -> Error {
      if (!k) return Error();
      auto [b, kerr] = k->Encode(type);
      if (kerr) return kerr;
      out = std::move(b);
      return Error();
    };
    if (Error x = enc(from, f)) return x;
    if (Error x = enc(to, tt)) return x;
    if (Error x = enc(eq, e)) return x;
    // A bound is a whole key of the field's width, as a search takes it: an encoded key
    // (Key::Raw) of another length would be cut or padded below, and a tree of the
    // holding-key form would read its extra bytes as the holding key.
    for (const std::optional<Bytes>* b : {&f, &tt, &e}) {
      if (*b && (*b)->size() != keyWidth) return ErrKeyWrongLength;
    }
    if (f && tt && cmpPadded(*f, *tt) > 0) return ErrBoundsOrder;
    if (prefix) {
      auto [p, perr] = prefix->Encode(type, /*asPrefix=*/true);
      if (perr) return perr;
      // A B+tree's keys are the field alone: a longer prefix matches none of them, and
      // padded to the tree's entries it would reach into their holding keys.
      if (isTree(kind) && p.size() > keyWidth) return ErrFieldValueRange;
      prefixBytes = std::move(p);
    }

    if (isHolding(kind)) {
      if (e) {
        const uint64_t k = keyNumber(*e);
        lo = {k, 0};
        if (k != UINT64_MAX) hi = index::KeyID{k + 1, 0};
      } else {
        if (f) lo = {keyNumber(*f), 0};
        if (tt) hi = index::KeyID{keyNumber(*tt), 0};
      }
      return Error();
    }
    if (e) {
      loKey = *e;
      hiKey = std::make_pair(*e, UINT64_MAX);
    } else if (prefixBytes) {
      loKey = padTo(*prefixBytes, keyWidth, 0);
      hiKey = std::make_pair(padTo(*prefixBytes, keyWidth, 0xFF), UINT64_MAX);
    } else {
      if (f) loKey = *f;
      if (tt) hiKey = std::make_pair(*tt, uint64_t{0});
    }
    return Error();
  }

  core::IndexMeta* firstHolding() {
    for (core::IndexMeta& m : t.state.indexMeta.Metas())
      if (m.Live() && isHolding(m.IndexType)) return &m;
    return nullptr;
  }

  uint64_t target() const {
    if (limit == 0) return kBatch;
    return std::min(kBatch, limit - returned);
  }

  uint32_t put(ByteView b) {
    const uint32_t off = static_cast<uint32_t>(arena.size());
    arena.insert(arena.end(), b.begin(), b.end());
    return off;
  }

  // One batch of holding-index rows after the cursor.
  Error fillHolding(core::IndexMeta& m) {
    index::RangeBounds bounds{lo, hi, desc, target(), keyWidth, /*mayCut=*/true};
    if (haveLast) {
      if (!desc) {
        bounds.lo = last.id == UINT64_MAX ? index::KeyID{last.key + 1, 0} : index::KeyID{last.key, last.id + 1};
      } else {
        bounds.hi = last;
      }
    }
    const uint32_t entry = m.EntryPage;
    const page::HandleDb& h = t.state.handle;
    auto visit = [&](index::KeyID k, ByteView stored) -> Error {
      if (Error e = layouts.OfStored(stored, entry).second) return e;
      items.push_back(Item{k.key, k.id, 0, 0, put(stored), static_cast<uint32_t>(stored.size())});
      return Error();
    };
    index::RangeResult r =
        kind == IndexTypeTime
            ? index::VisitTimeRange(h, entry, bounds, visit, timeStartFor(t, h, entry))
            : index::VisitPrimaryRange(h, entry, bounds, visit);
    if (r.err) return r.err;
    rangeDone = r.done;
    if (r.cut) {
      const uint64_t cut = *r.cut;
      std::erase_if(items, [&](const Item& it) { return desc ? it.k <= cut : it.k >= cut; });
    }
    auto less = [](const Item& a, const Item& b) { return a.k != b.k ? a.k < b.k : a.id < b.id; };
    auto more = [&](const Item& a, const Item& b) { return less(b, a); };
    if (desc) {
      // Pages come newest first, each usually in ascending order: reversing each ascending
      // run usually leaves the whole batch in descending order without a sort.
      for (size_t a = 0; a < items.size();) {
        size_t b = a + 1;
        while (b < items.size() && less(items[b - 1], items[b])) b++;
        std::reverse(items.begin() + static_cast<std::ptrdiff_t>(a), items.begin() + static_cast<std::ptrdiff_t>(b));
        a = b;
      }
      if (!std::is_sorted(items.begin(), items.end(), more)) std::sort(items.begin(), items.end(), more);
    } else if (!std::is_sorted(items.begin(), items.end(), less)) {
      std::sort(items.begin(), items.end(), less);
    }
    return Error();
  }

  int cmpEntry(const Item& a, const Item& b) const {
    int c = cmpPadded(ByteView(arena).subspan(a.keyOff, a.keyLen), ByteView(arena).subspan(b.keyOff, b.keyLen));
    if (c != 0) return c;
    return a.id < b.id ? -1 : (a.id > b.id ? 1 : 0);
  }

  // The stored rows a batch's entries resolved to, by id: offset and length in the arena
  // (length 0: not found).
  using RowMap = std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>>;

  // The holding key of a stored row: its first field's first 8 bytes as a number
  // (zero-padded; 0 when its version lacks the field), as btree::SBTHoldingKey makes it.
  static uint64_t rowHoldingKey(const RowLayout& l, ByteView stored) {
    const auto [off, w] = l.slotOf.empty() ? std::pair<uint32_t, uint32_t>{0, 0} : l.slotOf[0];
    return w == 0 ? 0 : keyNumber(stored.subspan(8 + off, std::min<uint32_t>(w, 8)));
  }

  // A walk of a page costs about as much as this many searches of it.
  static constexpr size_t kSlotsPerSearch = 16;

  // The wanted rows not yet found, each looked for on the page by its search: false when
  // the page's order does not allow that (the caller walks the page). Rows found are put
  // in rows and counted off left.
  bool findEach(const datapage::DataPage& dp, const std::vector<uint64_t>& want, RowMap& rows, size_t& left) {
    for (uint64_t id : want) {
      auto& at = rows[id];
      if (at.second != 0) continue;
      uint8_t pk[8];
      util::StoreBE64(std::span<uint8_t>(pk), 0, id);
      std::optional<datapage::DataPage::Slot> s = dp.FindSlotAided(datapage::DataPage::RowKey::ByPK(ByteView(pk)));
      if (!s) return false;
      if (s->offset == 0) continue;
      at = {put(s->row), static_cast<uint32_t>(s->row.size())};
      if (--left == 0) break;
    }
    return true;
  }

  // The rows of entries of the holding-key form (trees and composite chains), each looked
  // for only on the data pages that may hold rows of its holding key (docs/btree.md), as a
  // lookup finds one: O(log n) pages a row whatever order the rows arrived in. The entries go in holding-key order; a run of
  // them whose holding keys have the same candidate pages is looked for together, each
  // page read once for the run, so entries whose rows share a page read it once. An entry
  // whose row is not on its holding key's pages is damage.
  Error resolveByHoldingKey(core::IndexMeta& holder, core::IndexMeta& m, const std::vector<Item>& entries,
                            RowMap& rows) {
    const page::HandleDb& h = t.state.handle;
    std::vector<const Item*> order;
    order.reserve(entries.size());
    for (const Item& it : entries) order.push_back(&it);
    std::sort(order.begin(), order.end(),
              [](const Item* a, const Item* b) { return a->k != b->k ? a->k < b->k : a->id < b->id; });
    // The data pages that may hold rows of holding key hk.
    auto candidates = [&](uint64_t hk) -> std::pair<std::vector<uint32_t>, Error> {
      if (holder.EntryPage == 0) return {{}, Error()};
      const Bytes key = util::EncodeBE64(hk);
      if (holder.IndexType == IndexTypeTime) {
        return t.router.Registry().Time().CandidatePages(h, holder.EntryPage, key);
      }
      btree::PKFloor at = btree::BTreePKFloor(holder.EntryPage, key, h);
      if (at.err) return {{}, at.err};
      if (at.found && !at.below) return {{at.dpID}, Error()};
      return {{}, Error()};
    };
    std::vector<uint64_t> want;
    auto [cands, cerr] = candidates(order.empty() ? 0 : order[0]->k);
    if (cerr) return cerr;
    for (size_t i = 0; i < order.size();) {
      // The run of entries sharing these candidate pages.
      size_t j = i + 1;
      std::vector<uint32_t> next;
      for (; j < order.size(); j++) {
        if (order[j]->k == order[j - 1]->k) continue;
        auto [c, err] = candidates(order[j]->k);
        if (err) return err;
        if (c != cands) {
          next = std::move(c);
          break;
        }
      }
      want.clear();
      for (size_t x = i; x < j; x++) {
        if (rows.emplace(order[x]->id, std::make_pair(0u, 0u)).second) want.push_back(order[x]->id);
      }
      std::sort(want.begin(), want.end());
      size_t left = want.size();
      for (size_t c = 0; c < cands.size() && left > 0; c++) {
        auto [dp, err] = datapage::DataPage::Open(h, cands[c]);
        if (err) return err;
        // A few rows of a page whose slots are in id order are each found by the page's
        // search, in a probe or two; many, or a page out of order, by one walk for all.
        if (left * kSlotsPerSearch <= dp->Count() && findEach(*dp, want, rows, left)) continue;
        // Open checked that the slots tile [HdrSize, DataEnd) inside the page.
        ByteView img = dp->Image();
        for (uint32_t off = datapage::HdrSize; off + 4 <= dp->DataEnd() && left > 0;) {
          const uint32_t word = util::LoadLE32(img, off);
          const uint32_t len = word & ~datapage::DeletedFlag;
          const uint32_t body = off + 4;
          off = body + len;
          if ((word & datapage::DeletedFlag) != 0 || len < 8) continue;
          const uint64_t id = util::LoadBE64(img, body);
          if (!std::binary_search(want.begin(), want.end(), id)) continue;
          auto& at = rows[id];
          if (at.second != 0) continue;
          at = {put(img.subspan(body, len)), len};
          left--;
        }
      }
      if (left > 0) return Error::Corrupt(m.EntryPage, "index entry names no row under its holding key");
      i = j;
      cands = std::move(next);
    }
    return Error();
  }

  // The rows of entries that name a row by id alone (composite chains and trees of the old
  // form): each by halving over the holding index's data pages by their id bounds
  // (Router::ResolveByBounds), which finds a row when ids follow the order of the pages;
  // the rest, rows that arrived out of order, by one walk over the holding index's pages
  // in place for the whole batch.
  Error resolveByID(core::IndexMeta& holder, const std::vector<Item>& entries, RowMap& rows) {
    size_t left = 0;
    for (const Item& it : entries) {
      auto [at, fresh] = rows.emplace(it.id, std::make_pair(0u, 0u));
      if (!fresh) continue;
      auto [stored, err] = t.router.ResolveByBounds(it.id);
      if (err) return err;
      if (stored.empty()) {
        left++;
      } else {
        at->second = {put(stored), static_cast<uint32_t>(stored.size())};
      }
    }
    if (left == 0) return Error();
    static const Error kAllFound = Error::Named("all rows found");
    const uint8_t hf = holder.FieldIDs[0];
    if (hf >= t.state.Field.size()) return ErrCorruptSchema;
    index::RangeBounds all{{0, 0}, std::nullopt, false, 0, core::getFieldSize(t.state.Field[hf].FieldType)};
    auto visit = [&](index::KeyID k, ByteView stored) -> Error {
      auto at = rows.find(k.id);
      if (at == rows.end() || at->second.second != 0) return Error();
      at->second = {put(stored), static_cast<uint32_t>(stored.size())};
      return --left == 0 ? kAllFound : Error();
    };
    const page::HandleDb& h = t.state.handle;
    index::RangeResult r = holder.IndexType == IndexTypeTime ? index::VisitTimeRange(h, holder.EntryPage, all, visit)
                                                             : index::VisitPrimaryRange(h, holder.EntryPage, all, visit);
    if (r.err && !(r.err == kAllFound)) return r.err;
    return Error();
  }

  // One batch of secondary or composite entries after the cursor, resolved to rows.
  Error fillEntries(core::IndexMeta& m) {
    std::vector<Item> entries;
    const page::HandleDb& h = t.state.handle;
    // hk: the entry's holding key as a number (the holding-key form), kept in Item::k.
    auto keep = [&](ByteView k, uint64_t id, uint64_t hk) {
      entries.push_back(Item{hk, id, put(k), static_cast<uint32_t>(k.size()), 0, 0});
    };
    // A tree of the holding-key form keys its entries by (field key, holding key)
    // (docs/btree.md), while a scan returns equal field keys by id: the bounds cover every
    // holding key of their field keys, a batch continues from the last field key and skips
    // what was returned, and it ends only at the end of a field key's entries.
    // A composite index of that form keeps its (key, id) order and carries each row's
    // holding key behind the id (docs/composite-index.md).
    const bool hkForm = m.HoldingKeyForm();
    static const Error kBatchFull = Error::Named("batch full");
    if (hkForm && isTree(kind)) {
      const uint32_t full = keyWidth + btree::SBTHoldingKeyLen;
      index::EntryRangeBounds bounds{padTo(loKey, full, 0), loID, std::nullopt, desc, 0};
      if (hiKey) bounds.hi = std::make_pair(padTo(hiKey->first, full, hiKey->second == 0 ? 0 : 0xFF), hiKey->second);
      if (haveLast && !desc) {
        bounds.lo = padTo(lastKey, full, 0);
        bounds.loID = 0;
      }
      if (haveLast && desc) bounds.hi = std::make_pair(padTo(lastKey, full, 0xFF), UINT64_MAX);
      Bytes runKey;
      index::RangeResult r = index::VisitSecondaryRange(h, m.EntryPage, bounds, [&](ByteView k, uint64_t id) {
        if (k.size() != full) return Error::Corrupt(m.EntryPage, "index entry of another length than the index's keys");
        ByteView f = k.first(keyWidth);
        if (haveLast) {
          int c = cmpPadded(f, lastKey);
          if (c == 0) c = id < last.id ? -1 : (id > last.id ? 1 : 0);
          if (desc ? c >= 0 : c <= 0) return Error();
        }
        if (entries.size() >= target() && target() != 0 && cmpPadded(f, runKey) != 0) return kBatchFull;
        runKey.assign(f.begin(), f.end());
        keep(f, id, util::LoadBE64(k, keyWidth));
        return Error();
      });
      if (r.err && !(r.err == kBatchFull)) return r.err;
      rangeDone = !r.err && r.done;
    } else if (isTree(kind)) {
      index::EntryRangeBounds bounds{loKey, loID, hiKey, desc, target()};
      if (haveLast) {
        if (!desc) {
          bounds.lo = lastKey;
          bounds.loID = last.id + 1;
        } else {
          bounds.hi = std::make_pair(lastKey, last.id);
        }
      }
      index::RangeResult r = index::VisitSecondaryRange(h, m.EntryPage, bounds, [&](ByteView k, uint64_t id) {
        keep(k, id, 0);
        return Error();
      });
      if (r.err) return r.err;
      rangeDone = r.done;
    } else {
      // Composite: from the chain's directory, in the chain's own order (docs/composite-index.md:
      // keys by whole 8-byte words, then id), so the cursor and the order agree with it.
      const auto* ch = static_cast<const index::CompositeHandler*>(t.router.Registry().GetHandler(IndexTypeCompose));
      if (ch == nullptr) return ErrScanKind;
      index::CompositeScan cs;
      if (prefixBytes) cs.prefix = *prefixBytes;
      if (haveLast) cs.after = std::make_pair(lastKey, last.id);
      cs.descending = desc;
      cs.target = target();
      cs.holdingKeyForm = hkForm;
      index::RangeResult r = ch->VisitPrefix(h, m.EntryPage, cs, [&](ByteView k, uint64_t id, ByteView hk) {
        if (hkForm && hk.size() != btree::SBTHoldingKeyLen) {
          return Error::Corrupt(m.EntryPage, "composite entry without a holding key");
        }
        keep(k, id, hkForm ? util::LoadBE64(hk, 0) : 0);
        return Error();
      });
      if (r.err) return r.err;
      rangeDone = r.done;
    }
    if (kind != IndexTypeCompose) {
      std::sort(entries.begin(), entries.end(), [&](const Item& a, const Item& b) {
        const int c = cmpEntry(a, b);
        return desc ? c > 0 : c < 0;
      });
    }
    // A holding-key tree's batch holds a whole run of its last field key (to return it by
    // id); of that, a scan with a limit resolves only the rows it can still return.
    if (limit != 0 && entries.size() > limit - returned) {
      entries.resize(limit - returned);
      rangeDone = false;
    }
    core::IndexMeta* holder = firstHolding();
    const uint8_t fid = m.FieldIDs[0];
    RowMap rows;
    if (holder != nullptr && !entries.empty()) {
      Error rerr = hkForm ? resolveByHoldingKey(*holder, m, entries, rows) : resolveByID(*holder, entries, rows);
      if (rerr) return rerr;
    }
    for (Item& it : entries) {
      auto at = rows.find(it.id);
      if (at == rows.end() || at->second.second == 0) {
        // A row the holding index never received (it was defined after the row): skipped.
        if (holder != nullptr && holder->MustHold(it.id)) return Error::Corrupt(holder->EntryPage, "index lacks a row it must hold");
        continue;
      }
      ByteView stored = ByteView(arena).subspan(at->second.first, at->second.second);
      auto [l, lerr] = layouts.OfStored(stored, m.EntryPage);
      if (lerr) return lerr;
      if (util::LoadBE64(stored, 0) != it.id) return Error::Corrupt(m.EntryPage, "index entry leads to a row of another id");
      const auto [off, w] = fid < l->slotOf.size() ? l->slotOf[fid] : std::pair<uint32_t, uint32_t>{0, 0};
      ByteView rowKey = w == 0 ? ByteView() : stored.subspan(8 + off, w);
      if (w == 0 || cmpPadded(rowKey, ByteView(arena).subspan(it.keyOff, it.keyLen)) != 0) {
        return Error::Corrupt(m.EntryPage, "index entry leads to a row of another key");
      }
      if (hkForm && rowHoldingKey(*l, stored) != it.k) {
        return Error::Corrupt(m.EntryPage, "index entry carries another row's holding key");
      }
      it.rowOff = at->second.first;
      it.rowLen = at->second.second;
      items.push_back(it);
    }
    // Every entry of the batch skipped: the next batch starts after them all.
    if (items.empty() && !entries.empty()) {
      const Item& e = entries.back();
      haveLast = true;
      last = {0, e.id};
      ByteView k = ByteView(arena).subspan(e.keyOff, e.keyLen);
      lastKey.assign(k.begin(), k.end());
    }
    return Error();
  }

  // Reads the next batch under the lock. False when the scan ends (err tells why).
  bool fill() {
    arena.clear();
    items.clear();
    pos = 0;
    BatchLock lk(t);
    if (lk.err) {
      err = lk.err;
      return false;
    }
    core::IndexMeta* m = meta();
    if (m == nullptr || m->IndexType != kind) {
      err = all ? ErrNoRowIndex : ErrIndexNotFound;
      return false;
    }
    Error e = isHolding(kind) ? fillHolding(*m) : fillEntries(*m);
    if (e) {
      err = e;
      items.clear();
      return false;
    }
    return true;
  }

  void advance() {
    if (finished) return;
    if (!started) {
      started = true;
      BatchLock lk(t);
      err = lk.err ? lk.err : start();
      if (err) {
        finished = true;
        return;
      }
    }
    if (limit != 0 && returned >= limit) {
      finished = true;
      return;
    }
    while (pos >= items.size()) {
      if (rangeDone || !fill()) {
        finished = true;
        return;
      }
      if (items.empty() && !rangeDone && isHolding(kind)) {
        // A visit stops only after it found rows; an empty batch that is not the end
        // would repeat forever.
        err = Error::New("scan made no progress");
        finished = true;
        return;
      }
    }
    const Item& it = items[pos++];
    ByteView stored = ByteView(arena).subspan(it.rowOff, it.rowLen);
    cur.id_ = it.id;
    cur.row_ = stored.subspan(8);
    cur.layout_ = layouts.OfStored(stored, 0).first;
    haveLast = true;
    last = {it.k, it.id};
    if (!isHolding(kind)) {
      ByteView k = ByteView(arena).subspan(it.keyOff, it.keyLen);
      lastKey.assign(k.begin(), k.end());
    }
    returned++;
  }
};

}  // namespace internal

using internal::ScanImpl;
using internal::TableImpl;
using internal::intOf;
using internal::isIntType;
using internal::padTo;

// ---- Key ----

std::pair<Bytes, Error> Key::Encode(FieldType type, bool asPrefix) const {
  type &= 0x7F;
  const uint16_t width = core::getFieldSize(type);
  if (width == 0) return {{}, ErrKeyType};
  if (const auto* r = std::get_if<RawBytes>(&v_)) return {r->b, Error()};
  if (const auto* s = std::get_if<Str>(&v_)) {
    if (isIntType(type)) return {{}, ErrKeyType};
    if (s->b.size() > width) return {{}, ErrFieldValueRange};
    return {asPrefix ? s->b : padTo(s->b, width, 0), Error()};
  }
  const Int& n = std::get<Int>(v_);
  if (!isIntType(type)) return {{}, ErrKeyType};
  Value v;
  if (n.negative) {
    const int64_t x = static_cast<int64_t>(n.bits);
    if (x < std::numeric_limits<int32_t>::min()) return {{}, ErrFieldValueRange};
    v = static_cast<int32_t>(x);
  } else {
    v = n.bits;
  }
  Bytes out(width, 0);
  if (Error err = core::writeFieldValue(out, type, v)) return {{}, err};
  return {std::move(out), Error()};
}

// ---- RowView ----

// A field number past the row's fields, or a view of no row, reads as nothing (no
// exception leaves the library): an empty name and slot, type 0, the value 0.
namespace {
const internal::RowLayout::Field* fieldAt(const internal::RowLayout* l, size_t i) {
  return l != nullptr && i < l->fields.size() ? &l->fields[i] : nullptr;
}
}  // namespace

size_t RowView::FieldCount() const { return layout_ ? layout_->fields.size() : 0; }
const std::string& RowView::Name(size_t i) const {
  static const std::string none;
  const auto* f = fieldAt(layout_, i);
  return f ? f->name : none;
}
FieldType RowView::Type(size_t i) const {
  const auto* f = fieldAt(layout_, i);
  return f ? f->type : FieldType{0};
}
int RowView::Find(std::string_view name) const {
  for (size_t i = 0; i < FieldCount(); i++)
    if (layout_->fields[i].name == name) return static_cast<int>(i);
  return -1;
}
ByteView RowView::Raw(size_t i) const {
  const auto* f = fieldAt(layout_, i);
  return f ? row_.subspan(f->off, f->width) : ByteView();
}
Value RowView::Get(size_t i) const {
  const auto* f = fieldAt(layout_, i);
  if (f == nullptr) return Bytes();
  return core::readFieldValue(Raw(i), f->type, static_cast<uint16_t>(f->width));
}
int64_t RowView::Int(size_t i) const {
  const auto* f = fieldAt(layout_, i);
  return f ? intOf(Raw(i), f->type) : 0;
}
uint64_t RowView::Uint(size_t i) const { return static_cast<uint64_t>(Int(i)); }
std::vector<FieldValue> RowView::Fields() const {
  std::vector<FieldValue> out;
  out.reserve(FieldCount());
  for (size_t i = 0; i < FieldCount(); i++) out.push_back(FieldValue{layout_->fields[i].name, Get(i)});
  return out;
}

// ---- RowScan ----

RowScan::RowScan(std::unique_ptr<ScanImpl> impl) : impl_(std::move(impl)) {}
RowScan::RowScan(RowScan&&) noexcept = default;
RowScan& RowScan::operator=(RowScan&&) noexcept = default;
RowScan::~RowScan() = default;

RowScan& RowScan::From(Key from) & {
  if (impl_) impl_->from = std::move(from);
  return *this;
}
RowScan& RowScan::To(Key to) & {
  if (impl_) impl_->to = std::move(to);
  return *this;
}
RowScan& RowScan::Equal(Key key) & {
  if (impl_) impl_->eq = std::move(key);
  return *this;
}
RowScan& RowScan::Prefix(Key prefix) & {
  if (impl_) impl_->prefix = std::move(prefix);
  return *this;
}
RowScan& RowScan::Descending(bool desc) & {
  if (impl_) impl_->desc = desc;
  return *this;
}
RowScan& RowScan::Limit(uint64_t n) & {
  if (impl_) impl_->limit = n;
  return *this;
}

// A scan moved from has no state: it yields nothing and reports ErrClosed, as an appender
// for no table does.
RowScan::iterator RowScan::begin() {
  if (!impl_) return iterator();
  if (!impl_->started) impl_->advance();
  return iterator(impl_.get());
}
const Error& RowScan::Err() const {
  static const Error closed = ErrClosed;
  return impl_ ? impl_->err : closed;
}

const RowView& RowScan::iterator::operator*() const { return s_->cur; }
RowScan::iterator& RowScan::iterator::operator++() {
  s_->advance();
  return *this;
}
bool RowScan::iterator::operator==(std::default_sentinel_t) const { return s_ == nullptr || s_->finished; }

// ---- Table: reading ----

RowScan Table::Scan(std::string_view idxName) {
  return RowScan(std::make_unique<ScanImpl>(*impl_, std::string(idxName), false));
}
RowScan Table::ScanAll() { return RowScan(std::make_unique<ScanImpl>(*impl_, std::string(), true)); }

namespace {

std::pair<std::optional<RowCopy>, Error> edgeRow(Table& t, std::string_view idx, bool desc) {
  RowScan s = t.Scan(idx);
  s.Limit(1).Descending(desc);
  for (const RowView& r : s) return {RowCopy{r.ID(), r.Fields()}, Error()};
  return {std::nullopt, s.Err()};
}

// The time index named idx, checked; the range checked.
std::pair<core::IndexMeta*, Error> timeIndex(TableImpl& t, std::string_view idx, const TimeRange& r) {
  core::IndexMeta* m = t.state.indexMeta.findIndexMetaByName(idx);
  if (m == nullptr || !m->Live()) return {nullptr, ErrIndexNotFound};
  if (m->IndexType != IndexTypeTime) return {nullptr, ErrScanKind};
  if (r.from && r.to && *r.from > *r.to) return {nullptr, ErrBoundsOrder};
  return {m, Error()};
}

// Visits every row of a time range in batches, each under the lock, in ascending
// (timestamp, id) batches; visit is called under the lock with the stored row in place.
Error visitTimeBatches(TableImpl& t, std::string_view idx, const TimeRange& r,
                       const std::function<Error(index::KeyID, ByteView, internal::Layouts&, uint32_t)>& visit) {
  internal::Layouts layouts(t.state);
  index::KeyID lo{r.from.value_or(0), 0};
  std::optional<index::KeyID> hi;
  if (r.to) hi = index::KeyID{*r.to, 0};
  for (;;) {
    internal::BatchLock lk(t);
    if (lk.err) return lk.err;
    auto [m, err] = timeIndex(t, idx, r);
    if (err) return err;
    const uint8_t fid = m->FieldIDs[0];
    if (fid >= t.state.Field.size()) return ErrCorruptSchema;
    index::RangeBounds bounds{lo, hi, false, 1 << 16, core::getFieldSize(t.state.Field[fid].FieldType)};
    std::optional<index::KeyID> top;
    const uint32_t entry = m->EntryPage;
    index::RangeResult res = index::VisitTimeRange(t.state.handle, entry, bounds, [&](index::KeyID k, ByteView stored) {
      if (!top || *top < k) top = k;
      return visit(k, stored, layouts, entry);
    }, internal::timeStartFor(t, t.state.handle, entry));
    if (res.err) return res.err;
    if (res.done || !top) return Error();
    lo = top->id == UINT64_MAX ? index::KeyID{top->key + 1, 0} : index::KeyID{top->key, top->id + 1};
  }
}

// The first or last row: from the data pages at the time index's edge, else (a chain
// directory that keeps failing its checks) by a scan.
std::pair<std::optional<RowCopy>, Error> edgeOf(Table& table, TableImpl& t, std::string_view timeIdx, bool last) {
  {
    internal::BatchLock lk(t);
    if (lk.err) return {std::nullopt, lk.err};
    auto [m, err] = timeIndex(t, timeIdx, {});
    if (err) return {std::nullopt, err};
    const uint8_t fid = m->FieldIDs[0];
    if (fid >= t.state.Field.size()) return {std::nullopt, ErrCorruptSchema};
    std::optional<RowCopy> out;
    index::RangeResult r = t.router.Registry().Time().VisitEdge(
        t.state.handle, m->EntryPage, last, core::getFieldSize(t.state.Field[fid].FieldType),
        [&](index::KeyID k, ByteView stored) -> Error {
          auto [vals, derr] = core::deserializeRow(t.state, stored.subspan(8));
          if (derr) return derr;
          out = RowCopy{k.id, std::move(vals)};
          return Error();
        });
    if (r.err) return {std::nullopt, r.err};
    if (r.done) return {std::move(out), Error()};
  }
  return edgeRow(table, timeIdx, last);
}

}  // namespace

std::pair<std::optional<RowCopy>, Error> Table::First(std::string_view timeIdx) {
  return edgeOf(*this, *impl_, timeIdx, false);
}

std::pair<std::optional<RowCopy>, Error> Table::Last(std::string_view timeIdx) {
  return edgeOf(*this, *impl_, timeIdx, true);
}

std::pair<uint64_t, Error> Table::Count(std::string_view timeIdx, TimeRange range) {
  uint64_t n = 0;
  Error err = visitTimeBatches(*impl_, timeIdx, range, [&](index::KeyID, ByteView, internal::Layouts&, uint32_t) {
    n++;
    return Error();
  });
  if (err) return {0, err};
  return {n, Error()};
}

std::pair<std::vector<Bucket>, Error> Table::Aggregate(std::string_view timeIdx, TimeRange range, uint64_t width,
                                                      std::string_view field) {
  if (width == 0) return {{}, ErrBucketWidth};
  int fid = -1;
  FieldType ftype = 0;
  {
    internal::BatchLock lk(*impl_);
    if (lk.err) return {{}, lk.err};
    if (Error e = timeIndex(*impl_, timeIdx, range).second) return {{}, e};
    fid = impl_->state.findFieldIndex(field);
    if (fid >= 0) ftype = impl_->state.Field[fid].FieldType;
  }
  if (fid < 0 || (ftype & 0x80) != 0 || !isIntType(ftype)) return {{}, ErrFieldNotInteger};
  struct Acc {
    Bucket b;
    index::KeyID first, last;
    // The carries out of Sum: with Sum's bits, the exact sum as a 128-bit number
    // (high * 2^64 + uint64_t(Sum)), from which the mean is taken.
    int64_t high = 0;
  };
  std::map<uint64_t, Acc> buckets;
  Acc* hot = nullptr;
  uint64_t hotStart = 0;
  const uint64_t base = range.from.value_or(0);
  Error err = visitTimeBatches(*impl_, timeIdx, range,
                               [&](index::KeyID k, ByteView stored, internal::Layouts& layouts, uint32_t entry) {
    auto [l, lerr] = layouts.OfStored(stored, entry);
    if (lerr) return lerr;
    const auto [off, w] = static_cast<size_t>(fid) < l->slotOf.size() ? l->slotOf[fid] : std::pair<uint32_t, uint32_t>{0, 0};
    if (w == 0) return Error();  // a row of a version without the field
    const int64_t v = intOf(ByteView(stored).subspan(8 + off, w), ftype);
    const uint64_t start = base + (k.key - base) / width * width;
    if (hot == nullptr || hotStart != start) {
      auto [it, fresh] = buckets.try_emplace(start);
      hot = &it->second;
      hotStart = start;
      if (fresh) {
        hot->b.Start = start;
        hot->b.Min = hot->b.Max = hot->b.First = hot->b.Last = v;
        hot->first = hot->last = k;
      }
    }
    Bucket& b = hot->b;
    if (b.Count > 0) {
      b.Min = std::min(b.Min, v);
      b.Max = std::max(b.Max, v);
      if (k < hot->first) hot->first = k, b.First = v;
      if (hot->last < k) hot->last = k, b.Last = v;
    }
    b.Count++;
    const uint64_t low = static_cast<uint64_t>(b.Sum), sum = low + static_cast<uint64_t>(v);
    hot->high += (sum < low ? 1 : 0) - (v < 0 ? 1 : 0);
    b.Sum = static_cast<int64_t>(sum);
    return Error();
  });
  if (err) return {{}, err};
  std::vector<Bucket> out;
  out.reserve(buckets.size());
  for (auto& [start, acc] : buckets) {
    // The mean of the values, not of the wrapped sum: exactly Sum / Count while the sum
    // fits an int64_t, else from the whole sum.
    const uint64_t low = static_cast<uint64_t>(acc.b.Sum);
    const bool fits = acc.high == (acc.b.Sum < 0 ? -1 : 0);
    if (fits) {
      acc.b.Mean = static_cast<double>(acc.b.Sum) / static_cast<double>(acc.b.Count);
    } else {
      const long double whole =
          static_cast<long double>(acc.high) * 18446744073709551616.0L + static_cast<long double>(low);
      acc.b.Mean = static_cast<double>(whole / static_cast<long double>(acc.b.Count));
    }
    out.push_back(acc.b);
  }
  return {std::move(out), Error()};
}

// ---- Typed keys ----

namespace {

// The key encoded for the named index's field; an unknown name gives an empty key, so the
// byte-key path reports it as it always has.
std::pair<Bytes, Error> encodeFor(TableImpl& t, std::string_view idx, const Key& key) {
  internal::BatchLock lk(t);
  if (lk.err) return {{}, lk.err};
  core::IndexMeta* m = t.state.indexMeta.findIndexMetaByName(idx);
  if (m == nullptr) return {{}, Error()};
  const uint8_t fid = m->FieldIDs[0];
  if (fid >= t.state.Field.size()) return {{}, ErrCorruptSchema};
  return key.Encode(t.state.Field[fid].FieldType);
}

}  // namespace

std::pair<std::vector<FieldValue>, Error> Table::SearchByIndex(std::string_view idxName, const Key& key) {
  auto [k, err] = encodeFor(*impl_, idxName, key);
  if (err) return {{}, err};
  return SearchByIndex(idxName, ByteView(k));
}

Error Table::DeleteRow(std::string_view idxName, const Key& key) {
  auto [k, err] = encodeFor(*impl_, idxName, key);
  if (err) return err;
  return DeleteRow(idxName, ByteView(k));
}

Error Table::UpdateRow(std::string_view idxName, const Key& key, std::span<const FieldValue> values) {
  auto [k, err] = encodeFor(*impl_, idxName, key);
  if (err) return err;
  return UpdateRow(idxName, ByteView(k), values);
}

}  // namespace vorn
