#include "storage/wal_writer.h"

#include <algorithm>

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

size_t trimmedLength(std::span<const uint8_t> image, size_t len) {
  while (len > 0 && image[len - 1] == 0) len--;
  return len;
}

// Lays the entries out over log pages: an entry that fits its page keeps the plain
// stored length; one that does not is cut to its last non-zero byte and, when still too
// long, split over two pages.
std::vector<WALWriter::part> layout(const std::vector<walEntry>& entries) {
  std::vector<WALWriter::part> parts;
  parts.reserve(entries.size() + 4);
  for (size_t i = 0; i < entries.size(); i++) {
    std::span<const uint8_t> img = *entries[i].image;
    uint32_t room = parts.empty() ? walFirstRoom : walContRoom;
    uint32_t len = StoredLength(img, entries[i].pageID);
    if (len > room) {
      len = static_cast<uint32_t>(trimmedLength(img, len));
      if (entries[i].pageID == 0) len = std::max<uint32_t>(len, page::PageSize4K);
    }
    if (len <= room) {
      parts.push_back({i, 0, len, false});
      continue;
    }
    parts.push_back({i, 0, room, true});
    parts.push_back({i, room, len - room, false});
  }
  return parts;
}

}  // namespace

void WALWriter::RecordPage(uint32_t pageID, std::unique_ptr<page::PageBuf> image) {
  entries_.push_back(walEntry{pageID, std::move(image)});
}

namespace {
// Checksum entries a log page holds: on the first log page, and on any other.
constexpr size_t checksFirst = (page::PageSize - walFirstHdr) / walEntryMeta;
constexpr size_t checksCont = (page::PageSize - walContHdr) / walEntryMeta;
}  // namespace

uint32_t WALWriter::checkPages(size_t imagePages) const {
  if (checks_.empty()) return 0;
  size_t left = checks_.size();
  uint32_t pages = 0;
  if (imagePages == 0) {
    left -= std::min(left, checksFirst);
    pages++;
  }
  return pages + static_cast<uint32_t>((left + checksCont - 1) / checksCont);
}

std::pair<size_t, size_t> WALWriter::checksOnPage(size_t imagePages, uint32_t k) const {
  size_t first = 0;
  size_t room = imagePages == 0 ? checksFirst : checksCont;
  if (imagePages == 0 && k > 0) {
    first = checksFirst + (k - 1) * checksCont;
    room = checksCont;
  } else if (imagePages != 0) {
    first = k * checksCont;
  }
  first = std::min(first, checks_.size());
  return {first, std::min(checks_.size(), first + room)};
}

uint32_t WALWriter::LogPageCount() const {
  const size_t images = layout(entries_).size();
  return static_cast<uint32_t>(images) + checkPages(images);
}

// Builds log pages [from, to) of the log laid out as `parts` into out (every byte set).
void WALWriter::buildPages(const std::vector<part>& parts, uint32_t firstPage, bool committed, uint32_t from,
                           uint32_t to, std::span<uint8_t> out) const {
  const uint32_t images = static_cast<uint32_t>(parts.size());
  const uint32_t n = images + checkPages(images);
  const uint32_t totalEntries = images + static_cast<uint32_t>(checks_.size());
  for (uint32_t k = from; k < to; k++) {
    std::span<uint8_t> pg(out.data() + static_cast<size_t>(k - from) * page::PageSize, page::PageSize);
    const uint32_t start = k == 0 ? walFirstHdr : walContHdr;
    const uint32_t id = firstPage + k;
    const uint32_t next = k + 1 < n ? id + 1 : 0;
    auto [cfirst, clast] = k < images ? std::pair<size_t, size_t>{0, 0} : checksOnPage(images, k - images);
    const uint16_t count = k < images ? 1 : static_cast<uint16_t>(clast - cfirst);
    std::fill(pg.begin(), pg.begin() + start, 0);
    page::PageHdr hdr(pg);
    hdr.SetType(page::WALIndex);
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
    if (k >= images) {
      uint32_t at = start;
      for (size_t c = cfirst; c < clast; c++, at += walEntryMeta) {
        util::StoreLE32(pg, at, checks_[c].pageID);
        util::StoreLE32(pg, at + 4, walChecksumOnly);
        util::StoreLE32(pg, at + 8, checks_[c].crc);
      }
      std::fill(pg.begin() + at, pg.end(), 0);
      hdr.SetUseSize(at);
      continue;
    }
    const part& p = parts[k];
    // Every byte but the entry's stored bytes is zero unless set below.
    std::fill(pg.begin() + start, pg.begin() + start + walEntryMeta, 0);
    std::fill(pg.begin() + start + walEntryMeta + p.len, pg.end(), 0);
    std::span<const uint8_t> bytes =
        std::span<const uint8_t>(*entries_[p.entry].image).subspan(p.offset, p.len);
    util::StoreLE32(pg, start, entries_[p.entry].pageID);
    util::StoreLE32(pg, start + 4, p.len | (p.continued ? walContinued : 0));
    util::StoreLE32(pg, start + 8, platform::Crc32(bytes));
    std::copy(bytes.begin(), bytes.end(), pg.begin() + start + walEntryMeta);
    hdr.SetUseSize(start + walEntryMeta + p.len);
  }
}

std::span<const uint8_t> LogMetaBytes(std::span<const uint8_t> logPage, bool first) {
  const size_t start = first ? walFirstHdr : walContHdr;
  const size_t count = util::LoadLE16(logPage, first ? walFirstCountOff : walContCountOff);
  return logPage.first(std::min<size_t>(logPage.size(), start + walEntryMeta * count));
}

Error WALWriter::WriteLog(PageFile& file, uint32_t firstPage, bool committed, uint32_t* pageCRC,
                          uint32_t* metaCRC) const {
  // Built and written in chunks, so that a big commit needs no buffer of its whole log.
  constexpr uint32_t chunk = 256;
  std::vector<part> parts = layout(entries_);
  const uint32_t n = static_cast<uint32_t>(parts.size()) + checkPages(parts.size());
  Bytes buf(static_cast<size_t>(std::min(n, chunk)) * page::PageSize);
  for (uint32_t from = 0; from < n; from += chunk) {
    uint32_t to = std::min(n, from + chunk);
    buildPages(parts, firstPage, committed, from, to, buf);
    std::span<const uint8_t> run(buf.data(), static_cast<size_t>(to - from) * page::PageSize);
    if (pageCRC != nullptr) *pageCRC = platform::Crc32Extend(from == 0 ? platform::Crc32({}) : *pageCRC, run);
    if (metaCRC != nullptr) {
      if (from == 0) *metaCRC = platform::Crc32({});
      for (uint32_t k = from; k < to; k++) {
        std::span<const uint8_t> pg = run.subspan(static_cast<size_t>(k - from) * page::PageSize, page::PageSize);
        *metaCRC = platform::Crc32Extend(*metaCRC, LogMetaBytes(pg, k == 0));
      }
    }
    if (Error err = file.WriteRunDirect(firstPage + from, run)) return err;
  }
  return Error();
}

Error WALWriter::WriteHome(PageFile& file) const {
  std::vector<page::ConstPageSpan> run;
  uint32_t runFirst = 0;
  auto flush = [&]() -> Error {
    if (run.empty()) return Error();
    Error err =
        run.size() == 1 ? file.WritePageDirect(runFirst, run[0]) : file.WritePagesDirect(runFirst, run);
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
