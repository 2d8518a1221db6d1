#include "storage/wal_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/byte_order.h"
#include "platform/crc32.h"

namespace vorn::core {

uint32_t StoredLength(std::span<const uint8_t> image, uint32_t pageID) {
  uint32_t len = static_cast<uint32_t>(image.size());
  uint32_t stored = len;
  if (len >= page::PageHdrSize) {
    uint32_t use = util::LoadLE32(image, 16);
    if (use != 0 && use < len) stored = use;
  }
  if (pageID == 0 && stored < page::PageSize4K) stored = std::min<uint32_t>(page::PageSize4K, len);
  return stored;
}

namespace {

// The length of image[0, len) without its trailing zero bytes, eight at a time.
size_t trimmedLength(std::span<const uint8_t> image, size_t len) {
  while (len % 8 != 0 && image[len - 1] == 0) len--;
  while (len >= 8) {
    uint64_t word;
    std::memcpy(&word, image.data() + len - 8, 8);
    if (word != 0) break;
    len -= 8;
  }
  while (len > 0 && image[len - 1] == 0) len--;
  return len;
}

uint32_t headerSize(bool first) { return first ? walFirstHdr : walContHdr; }

}  // namespace

void WALWriter::RecordPage(uint32_t pageID, pool::PageImage image) {
  entries_.push_back(walEntry{pageID, std::move(image)});
  plan_.reset();
}

// Lays the entries out over log pages.
//
// One entry per page: an image that fits its page keeps the plain stored length; one
// that does not is cut to its last non-zero byte and, when still too long, split over
// two pages. Checksum entries start a page of their own and fill the pages after it.
//
// Packed: every entry follows the one before on the same page while it fits; images are
// stored up to their last non-zero byte, and one that does not fit the rest of a page is
// split over it and the next when at least walMinSplit of its bytes fit and the rest fits
// the next page; otherwise it starts the next page.
const WALWriter::plan& WALWriter::layout() const {
  if (plan_) return *plan_;
  auto pl = std::make_unique<plan>();
  pl->parts.reserve(entries_.size() + checks_.size() + 4);
  const bool packed = layout_ == LogLayout::Packed;
  uint32_t at = 0;  // the end of the current page's entries; 0 = no page open
  auto newPage = [&]() {
    pl->pageStart.push_back(pl->parts.size());
    at = headerSize(pl->pageStart.size() == 1);
  };
  auto room = [&]() -> uint32_t { return at + walEntryMeta <= page::PageSize ? page::PageSize - at - walEntryMeta : 0; };
  // An entry of len stored bytes fits the current page: its meta too (room() is 0 also
  // when not even a meta fits, which an entry without stored bytes must not take for room).
  auto fits = [&](uint32_t len) { return uint64_t{at} + walEntryMeta + len <= page::PageSize; };
  for (size_t i = 0; i < entries_.size(); i++) {
    std::span<const uint8_t> img = *entries_[i].image;
    const uint32_t id = entries_[i].pageID;
    uint32_t len = StoredLength(img, id);
    if (!packed) {
      newPage();
      if (len > room()) {
        len = static_cast<uint32_t>(trimmedLength(img, len));
        if (id == 0) len = std::max<uint32_t>(len, page::PageSize4K);
      }
      if (len <= room()) {
        pl->parts.push_back({i, 0, len, false, false});
        continue;
      }
      const uint32_t r = room();
      pl->parts.push_back({i, 0, r, true, false});
      newPage();
      pl->parts.push_back({i, r, len - r, false, false});
      continue;
    }
    len = static_cast<uint32_t>(trimmedLength(img, len));
    if (id == 0) len = std::max<uint32_t>(len, page::PageSize4K);
    if (at == 0) newPage();
    if (!fits(len) && (room() < walMinSplit || len - room() > walContRoom)) newPage();
    if (fits(len)) {
      pl->parts.push_back({i, 0, len, false, false});
      at += walEntryMeta + len;
      continue;
    }
    const uint32_t r = room();
    pl->parts.push_back({i, 0, r, true, false});
    newPage();
    pl->parts.push_back({i, r, len - r, false, false});
    at += walEntryMeta + len - r;
  }
  if (!checks_.empty() && (!packed || at == 0)) newPage();
  for (size_t c = 0; c < checks_.size(); c++) {
    if (at + walEntryMeta > page::PageSize) newPage();
    pl->parts.push_back({c, 0, 0, false, true});
    at += walEntryMeta;
  }
  pl->pageStart.push_back(pl->parts.size());
  plan_ = std::move(pl);
  return *plan_;
}

uint32_t WALWriter::LogPageCount() const { return layout().Pages(); }

// Builds log pages [from, to) of the log laid out as pl into out (every byte set).
void WALWriter::buildPages(const plan& pl, uint32_t firstPage, bool committed, uint32_t from, uint32_t to,
                           std::span<uint8_t> out) const {
  const uint32_t n = pl.Pages();
  const uint32_t totalEntries = static_cast<uint32_t>(pl.parts.size());
  for (uint32_t k = from; k < to; k++) {
    std::span<uint8_t> pg(out.data() + static_cast<size_t>(k - from) * page::PageSize, page::PageSize);
    const uint32_t start = headerSize(k == 0);
    const uint32_t id = firstPage + k;
    const uint32_t next = k + 1 < n ? id + 1 : 0;
    const size_t pfirst = pl.pageStart[k], plast = pl.pageStart[k + 1];
    const uint16_t count = static_cast<uint16_t>(plast - pfirst);
    std::fill(pg.begin(), pg.begin() + start, 0);
    page::PageHdr hdr(pg);
    hdr.SetType(page::WALIndex);
    if (layout_ == LogLayout::Packed) pg[walLayoutOff] = walPackedMark;
    hdr.SetPageID(id);
    hdr.SetPrePage(k > 0 ? id - 1 : 0);
    if (k == 0) {
      util::StoreLE64(pg, walTxnOff, txnID_);
      util::StoreLE32(pg, walTotalOff, totalEntries);
      pg[walCommittedOff] = committed ? 1 : 0;
      util::StoreLE32(pg, walFirstNextOff, next);
      util::StoreLE16(pg, walFirstCountOff, count);
    } else {
      util::StoreLE32(pg, walContNextOff, next);
      util::StoreLE16(pg, walContCountOff, count);
    }
    uint32_t at = start;
    for (size_t q = pfirst; q < plast; q++) {
      const part& p = pl.parts[q];
      if (p.check) {
        util::StoreLE32(pg, at, checks_[p.index].pageID);
        util::StoreLE32(pg, at + 4, walChecksumOnly);
        util::StoreLE32(pg, at + 8, checks_[p.index].crc);
        at += walEntryMeta;
        continue;
      }
      std::span<const uint8_t> bytes = std::span<const uint8_t>(*entries_[p.index].image).subspan(p.offset, p.len);
      util::StoreLE32(pg, at, entries_[p.index].pageID);
      util::StoreLE32(pg, at + 4, p.len | (p.continued ? walContinued : 0));
      util::StoreLE32(pg, at + 8, platform::Crc32(bytes));
      std::copy(bytes.begin(), bytes.end(), pg.begin() + at + walEntryMeta);
      at += walEntryMeta + p.len;
    }
    std::fill(pg.begin() + at, pg.end(), 0);
    hdr.SetUseSize(at);
  }
}

std::span<const uint8_t> LogMetaBytes(std::span<const uint8_t> logPage, bool first) {
  if (logPage.size() >= page::PageHdrSize && logPage[walLayoutOff] == walPackedMark) {
    return logPage.first(std::min<size_t>(logPage.size(), util::LoadLE32(logPage, 16)));
  }
  const size_t start = first ? walFirstHdr : walContHdr;
  const size_t count = util::LoadLE16(logPage, first ? walFirstCountOff : walContCountOff);
  return logPage.first(std::min<size_t>(logPage.size(), start + walEntryMeta * count));
}

Error WALWriter::WriteLog(PageFile& file, uint32_t firstPage, bool committed, uint32_t* pageCRC,
                          uint32_t* metaCRC) const {
  // Built and written in chunks, so that a big commit needs no buffer of its whole log.
  constexpr uint32_t chunk = 256;
  const plan& pl = layout();
  const uint32_t n = pl.Pages();
  // On page boundaries, as the buffer pool's frames are, so that a write past the system's
  // cache takes the log pages as they are (platform::SyncDue).
  const size_t bytes = static_cast<size_t>(std::min(n, chunk)) * page::PageSize;
  std::unique_ptr<uint8_t, decltype(&std::free)> mem(static_cast<uint8_t*>(std::aligned_alloc(page::PageSize, bytes)),
                                                     &std::free);
  if (bytes > 0 && mem == nullptr) return Error::FromErrno(ENOMEM);
  const std::span<uint8_t> buf(mem.get(), bytes);
  std::fill(buf.begin(), buf.end(), uint8_t{0});
  for (uint32_t from = 0; from < n; from += chunk) {
    uint32_t to = std::min(n, from + chunk);
    buildPages(pl, firstPage, committed, from, to, buf);
    std::span<const uint8_t> run(buf.data(), static_cast<size_t>(to - from) * page::PageSize);
    if (pageCRC != nullptr) *pageCRC = platform::Crc32Extend(from == 0 ? platform::Crc32({}) : *pageCRC, run);
    if (metaCRC != nullptr) {
      if (from == 0) *metaCRC = platform::Crc32({});
      for (uint32_t k = from; k < to; k++) {
        std::span<const uint8_t> pg = run.subspan(static_cast<size_t>(k - from) * page::PageSize, page::PageSize);
        *metaCRC = platform::Crc32Extend(*metaCRC, LogMetaBytes(pg, k == 0));
      }
    }
    if (Error err = file.WriteRunDirect(firstPage + from, run, platform::SyncDue::Next)) return err;
  }
  return Error();
}

Error WALWriter::WriteHome(PageFile& file, platform::SyncDue due) const {
  std::vector<page::ConstPageSpan> run;
  uint32_t runFirst = 0;
  auto flush = [&]() -> Error {
    if (run.empty()) return Error();
    Error err =
        run.size() == 1 ? file.WritePageDirect(runFirst, run[0]) : file.WritePagesDirect(runFirst, run, due);
    run.clear();
    return err;
  };
  for (const walEntry& e : entries_) {
    if (e.pageID == 0) continue;
    if (!run.empty() && e.pageID != runFirst + run.size()) {
      if (Error err = flush()) return err;
    }
    if (run.empty()) runFirst = e.pageID;
    run.push_back(*e.image);
  }
  return flush();
}

}  // namespace vorn::core
