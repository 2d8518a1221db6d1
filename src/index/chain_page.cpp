/*
 * Keeps index entries in linked pages: it loads and checks a page, follows the links, and shifts
 * entries within the page's buffer. Both ways of loading run one header check, so later code can
 * compute entry offsets from count and entryLen without testing them again. ChainWalk loads
 * through them and adds the checks for loops, owner and kind. Entry edits change the buffer and
 * the fields count and next, and reach the page store through Save, which first writes those
 * fields into the header.
 */
#include "index/chain_page.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "index/page_owner.h"

namespace vorn::index {

namespace {
page::ConstIndexHead ConstIndexHeadOf(const ChainPage& p) {
  return page::ConstIndexHead(std::span<const uint8_t>(p.buf ? p.buf->data() : p.view, page::PageSize));
}
}  // namespace

uint32_t ChainOwner(std::span<const uint8_t> page) { return PageOwner(page); }
void SetChainOwner(std::span<uint8_t> page, uint32_t owner) { SetPageOwner(page, owner); }

Error ChainPage::Save(const HandleDb& h) const {
  page::IndexHead hd = Head();
  hd.SetCount(count);
  hd.SetUseSize(32 + count * entryLen);
  hd.SetNextPage(next);
  return h.SavePage(id, *buf);
}

namespace {

// Checks a chain page's header and fills p's fields from it.
Error checkChainHead(ChainPage& p, const uint8_t* image, uint32_t minEntryLen) {
  page::ConstIndexHead hd{std::span<const uint8_t>(image, page::PageSize)};
  if (hd.Type() != page::IndexDataIndex) return Error::Corrupt(p.id, "not an index chain page");
  if (hd.PageID() != p.id) return Error::Corrupt(p.id, "chain page carries another page id");
  p.entryLen = hd.EntryLen();
  p.count = hd.Count();
  p.next = hd.NextPage();
  // An entry length of 0 has to be refused here, because the next check divides by it; a
  // minEntryLen of at least 1 does that.
  if (p.entryLen < minEntryLen || p.entryLen > ChainEntryRoom) {
    return Error::Corrupt(p.id, "chain entry length out of range");
  }
  // Dividing keeps a huge count from wrapping the product below. With 16-byte entries the limit is
  // 16352 / 16 = 1022, and UseSize is then 32 + 1022 * 16 = 16384, exactly a full page.
  if (p.count > ChainEntryRoom / p.entryLen) return Error::Corrupt(p.id, "chain entries run past the page");
  if (hd.UseSize() != page::IndexHeadSize + p.count * p.entryLen) {
    return Error::Corrupt(p.id, "chain UseSize does not match the entry count");
  }
  return Error();
}

}  // namespace

std::pair<ChainPage, Error> viewChainPage(const HandleDb& h, uint32_t id, uint32_t minEntryLen) {
  ChainPage p;
  p.id = id;
  auto [v, err] = h.ViewPage(id);
  if (err) return {ChainPage(), err};
  if (Error cerr = checkChainHead(p, v.data, minEntryLen)) return {ChainPage(), cerr};
  p.view = v.data;
  return {std::move(p), Error()};
}

std::pair<ChainPage, Error> readChainPage(const HandleDb& h, uint32_t id, uint32_t minEntryLen) {
  ChainPage p;
  p.id = id;
  p.buf = std::make_unique_for_overwrite<page::PageBuf>();
  if (Error err = h.ReadPage(id, *p.buf)) return {ChainPage(), err};
  if (Error err = checkChainHead(p, p.buf->data(), minEntryLen)) return {ChainPage(), err};
  return {std::move(p), Error()};
}

std::pair<ChainPage, Error> ChainWalk::Next() {
  if (next_ == 0) return {ChainPage(), Error()};
  uint32_t id = next_;
  bool again;
  // The first 32 ids are searched in a plain array. The 33rd page copies them into the set, which
  // is empty only at that moment, and the set takes over from there.
  if (seenCount_ < seenFew_.size()) {
    again = std::find(seenFew_.begin(), seenFew_.begin() + seenCount_, id) != seenFew_.begin() + seenCount_;
    seenFew_[seenCount_++] = id;
  } else {
    if (seen_.empty()) seen_.insert(seenFew_.begin(), seenFew_.end());
    again = !seen_.insert(id).second;
  }
  // Tested before the page is read; the error names last_, the page whose link led back.
  if (again) return {ChainPage(), Error::Corrupt(last_, "index chain loops")};
  auto [p, err] = inPlace_ ? viewChainPage(h_, id, minEntryLen_) : readChainPage(h_, id, minEntryLen_);
  if (err) return {ChainPage(), err};
  const uint32_t owner = ChainOwner(std::span<const uint8_t>(p.buf ? p.buf->data() : p.view, page::PageSize));
  if (owner != 0 && owner != owner_) return {ChainPage(), Error::Corrupt(id, "chain page of another index")};
  const uint8_t kind = ConstIndexHeadOf(p).IndexType();
  if (kind_ != 0 && kind != 0 && kind != kind_) return {ChainPage(), Error::Corrupt(id, "chain page of another index kind")};
  // Both move on only after the checks have passed. Last() is thus still 0 when the very first
  // page fails, which CompositeHandler::locate uses to recognise a start page that no longer fits.
  last_ = id;
  next_ = p.next;
  return {std::move(p), Error()};
}

namespace {

// owner 0 makes the page its own owner: the first page of a new chain.
ChainPage newChainPage(const HandleDb& h, uint32_t entryLen, uint32_t owner) {
  ChainPage p;
  p.id = h.NewPage();
  p.buf = std::make_unique<page::PageBuf>();
  p.buf->fill(0);
  page::IndexHead hd = p.Head();
  hd.SetType(page::IndexDataIndex);
  hd.SetPageID(p.id);
  hd.SetEntryLen(static_cast<uint16_t>(entryLen));
  hd.SetIsLeaf(1);
  SetChainOwner(*p.buf, owner != 0 ? owner : p.id);
  p.entryLen = entryLen;
  return p;
}

}  // namespace

inline const Error errBadEntryLength = Error::Named("index entry length out of range");

std::pair<uint32_t, Error> writeToNewIndexPage(const HandleDb& h, uint32_t& entryPage, ByteView entry,
                                               uint32_t lastIdxPageID, uint8_t kind) {
  if (entry.empty() || entry.size() > ChainEntryRoom) return {0, errBadEntryLength};
  // A chain's first page owns itself; a later one is owned by the chain's entry page.
  ChainPage p = newChainPage(h, static_cast<uint32_t>(entry.size()), entryPage);
  p.Head().SetIndexType(kind);
  std::copy(entry.begin(), entry.end(), p.buf->begin() + 32);
  p.count = 1;
  // The new page is saved before the old last page links to it, so a failure here leaves the
  // stored chain and entryPage as they were.
  if (Error err = p.Save(h)) return {0, err};
  if (entryPage == 0) {
    entryPage = p.id;
  } else if (lastIdxPageID != 0) {
    page::PageBuf last;
    if (Error err = h.ReadPage(lastIdxPageID, last)) return {0, err};
    page::PageHdr(last).SetNextPage(p.id);
    if (Error err = h.SavePage(lastIdxPageID, last)) return {0, err};
  }
  return {p.id, Error()};
}

Error insertEntryAt(const HandleDb& h, ChainPage& p, uint32_t pos, ByteView entry, uint32_t* newPage) {
  const uint32_t el = p.entryLen;
  if (newPage != nullptr) *newPage = 0;
  if (pos > p.count) return Error::Corrupt(p.id, "index entry position past the page");
  if (!p.HasRoom()) {
    // p is full: a new page spliced in right after p keeps the chain in order. At the end of
    // p the entry alone opens the new page; otherwise the tail [pos, count) moves there and
    // the entry takes the freed room at pos.
    // q belongs to p's chain; a page of a chain without owners records p's id, which the
    // walk from the entry page would refuse unless p is the entry page: record none then.
    const uint32_t owner = ChainOwner(*p.buf);
    ChainPage q = newChainPage(h, el, owner);
    if (owner == 0) SetChainOwner(*q.buf, 0);
    q.Head().SetIndexType(p.Head().IndexType());
    q.next = p.next;
    if (pos == p.count) {
      std::memcpy(q.buf->data() + 32, entry.data(), std::min<size_t>(el, entry.size()));
      q.count = 1;
    } else {
      // With 1022 entries and pos 1000, entries 1000 to 1021 move to the start of q, so q.count is
      // 22; p keeps 1000 and the new entry makes 1001. As pos is below count, at least one slot is
      // freed.
      uint32_t moved = p.count - pos;
      std::memcpy(q.buf->data() + 32, p.buf->data() + 32 + pos * el, moved * el);
      std::memset(p.buf->data() + 32 + pos * el, 0, moved * el);
      q.count = moved;
      p.count = pos;
      std::memcpy(p.buf->data() + 32 + pos * el, entry.data(), std::min<size_t>(el, entry.size()));
      p.count++;
    }
    // q is stored before p links to it: if this save fails, the stored p still holds all its
    // entries, though the p in memory may already be cut.
    if (Error err = q.Save(h)) return err;
    p.next = q.id;
    if (newPage != nullptr) *newPage = q.id;
    return p.Save(h);
  }
  uint8_t* base = p.buf->data() + 32;
  std::memmove(base + (pos + 1) * el, base + pos * el, (p.count - pos) * el);
  // Cleared first so that an entry shorter than el ends in zeros, not in leftover bytes; a longer
  // one is cut to el.
  std::memset(base + pos * el, 0, el);
  std::memcpy(base + pos * el, entry.data(), std::min<size_t>(el, entry.size()));
  p.count++;
  return p.Save(h);
}

Error removeEntryAt(const HandleDb& h, ChainPage& p, uint32_t pos) { return removeEntriesAt(h, p, pos, 1); }

Error removeEntriesAt(const HandleDb& h, ChainPage& p, uint32_t pos, uint32_t n) {
  // pos is tested first so the subtraction cannot wrap, and comparing n with what remains avoids
  // an overflow of pos + n.
  if (n == 0 || pos >= p.count || n > p.count - pos) return Error::Corrupt(p.id, "index entry position past the page");
  const uint32_t el = p.entryLen;
  uint8_t* base = p.buf->data() + 32;
  // With count 10, pos 3 and n 2, entries 5 to 9 move to 3 to 7, and slots 8 and 9 are zeroed. A
  // page emptied this way stays linked.
  std::memmove(base + pos * el, base + (pos + n) * el, (p.count - pos - n) * el);
  std::memset(base + (p.count - n) * el, 0, n * el);
  p.count -= n;
  return p.Save(h);
}

}  // namespace vorn::index
