// The write-ahead log writer and the log page format.
//
// A log is a chain of log pages (PageType 7), one entry per page. The first page carries
// the transaction id, the total number of entries and the committed flag; every page
// links to the next. Entry: page id (0 = the header image), stored length L, CRC-32 of
// the L stored bytes, then the first L bytes of the image. The stored length is the
// page's UseSize when it is non-zero and shorter than the image, else the whole image;
// the header image is stored with at least 4096 bytes.
//
// Images that would not fit their log page are logged in two ways the reader
// reproduces exactly: trailing zero bytes are left out (the reader zero-fills), and an
// image still too long is split over two consecutive log pages, the first part's length
// word carrying walContinued (bit 31). Entries that fit keep the plain format.
//
// A log may also vouch for pages written home before its commit point instead of being
// logged (pages new since the last commit): a checksum entry (walChecksumOnly, bit 30, in
// the length word, no stored bytes) carries the page id and the CRC-32 of the page's full
// home image. Checksum entries follow the image entries, packed many to a log page.
//
// Packed log pages (byte 1 = walPackedMark, what the page store writes) hold entries back
// to back, as many as fit: an image is stored up to its last non-zero byte, so a freed
// page costs 16 bytes of log instead of a log page, and an image that does not fit the
// rest of a page is split over it and the next. The log checksum covers a packed page up
// to its UseSize. The full layout is in docs/file-format.md.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "storage/page_file.h"
#include "vorn/errors.h"
#include "storage/page.h"

namespace vorn::core {

inline constexpr uint32_t walPHDR = 20;
inline constexpr uint32_t walFirstHdr = 39;  // header bytes of the first log page
inline constexpr uint32_t walContHdr = 26;   // header bytes of every other log page
inline constexpr uint32_t walEntryMeta = 12;
// Set in an entry's length word when the image continues in the next page's entry.
inline constexpr uint32_t walContinued = 0x80000000u;
// Set in an entry's length word when the entry stores no image, only its page's checksum.
inline constexpr uint32_t walChecksumOnly = 0x40000000u;
// Byte 1 of a log page: 0 for the one-entry layout, walPackedMark for a packed page.
inline constexpr size_t walLayoutOff = 1;
inline constexpr uint8_t walPackedMark = 0x50;
// A packed page splits an image only when at least this many of its bytes fit the page.
inline constexpr uint32_t walMinSplit = 256;

// How a writer lays entries out over log pages.
enum class LogLayout {
  OnePerPage,  // one image entry per page, as earlier versions wrote (their logs, in tests)
  Packed,      // entries back to back, as many to a page as fit
};

// Offsets of the log fields.
inline constexpr size_t walTxnOff = 20, walTotalOff = 28, walCommittedOff = 32;
inline constexpr size_t walFirstNextOff = 33, walFirstCountOff = 37;
inline constexpr size_t walContNextOff = 20, walContCountOff = 24;

// Room for the stored bytes of an entry on a first / other log page.
inline constexpr uint32_t walFirstRoom = page::PageSize - walFirstHdr - walEntryMeta;
inline constexpr uint32_t walContRoom = page::PageSize - walContHdr - walEntryMeta;

// The bytes of a log page that a checksummed slot's log checksum covers. One-entry layout:
// the page's header and its entries' 12-byte metas (page id, length word, CRC-32 of the
// stored bytes), which vouch for the stored bytes in turn; zero padding and stale bytes
// past the entries are left out. Packed page: bytes 0 up to its UseSize (at most the
// page), stored bytes included, so that entries left by an older log where a power cut
// lost a unit of this one change the checksum even though each passes its own CRC-32.
std::span<const uint8_t> LogMetaBytes(std::span<const uint8_t> logPage, bool first);

struct walEntry {
  uint32_t pageID = 0;
  pool::PageImage image;  // owned by the writer while recorded (never null)
};

// Collects the images of one commit and lays them out as log pages. One per commit.
// Stored length of an image by the plain rule: its UseSize when that is non-zero and
// shorter than the image, else the whole image (at least 4096 bytes for the header image,
// page 0). Recovery rebuilds a logged image as these bytes followed by zeros.
uint32_t StoredLength(std::span<const uint8_t> image, uint32_t pageID);

class WALWriter {
 public:
  explicit WALWriter(uint64_t txnID, LogLayout layout = LogLayout::OnePerPage) : txnID_(txnID), layout_(layout) {
    entries_.reserve(16);
  }

  // Records image, taking the buffer over without a copy (the caller guarantees pageID is
  // not recorded yet; page id 0 is the header image).
  void RecordPage(uint32_t pageID, pool::PageImage image);
  // Records a checksum entry: pageID's home image, written before the commit point, has
  // CRC-32 crc.
  void RecordChecksum(uint32_t pageID, uint32_t crc) {
    checks_.push_back({pageID, crc});
    plan_.reset();
  }
  const std::vector<walEntry>& Entries() const { return entries_; }
  // Moves the recorded entries out (their buffers with them); the writer is left empty.
  std::vector<walEntry> Release() {
    plan_.reset();
    return std::move(entries_);
  }

  // Number of log pages the recorded entries need.
  uint32_t LogPageCount() const;
  // Writes the log as LogPageCount() consecutive pages starting at firstPage, each linked
  // to the next, the committed flag set to committed; sequentially, in large runs, due at
  // the sync that follows (a commit point's). pageCRC, when given, receives the CRC-32 of
  // the full images of every log page written (the log checksum of headers of earlier
  // versions); metaCRC the log checksum of a checksummed slot, LogMetaChecksum of the same
  // pages.
  Error WriteLog(PageFile& file, uint32_t firstPage, bool committed, uint32_t* pageCRC = nullptr,
                 uint32_t* metaCRC = nullptr) const;
  // Writes every image except the header's to its own page, runs of consecutive page
  // ids in one call each, to be made durable as due says (platform::SyncDue). Entries
  // must be recorded in ascending page order for the runs to form; any order is correct.
  Error WriteHome(PageFile& file, platform::SyncDue due) const;

  // One entry of a log page: a slice of one recorded image, or a checksum entry.
  struct part {
    size_t index;     // into the entries, or into the checksum entries when check
    uint32_t offset;  // first byte of the image in this part
    uint32_t len;     // stored bytes in this part
    bool continued;   // the image goes on in the next log page
    bool check;       // a checksum entry
  };
  // The entries of each log page: parts[pageStart[k], pageStart[k + 1]) lie on page k.
  struct plan {
    std::vector<part> parts;
    std::vector<size_t> pageStart;  // one more than the pages
    uint32_t Pages() const { return static_cast<uint32_t>(pageStart.size() - 1); }
  };

 private:
  const plan& layout() const;
  void buildPages(const plan& pl, uint32_t firstPage, bool committed, uint32_t from, uint32_t to,
                  std::span<uint8_t> out) const;
  uint64_t txnID_;
  LogLayout layout_;
  std::vector<walEntry> entries_;
  struct check {
    uint32_t pageID;
    uint32_t crc;
  };
  std::vector<check> checks_;
  mutable std::unique_ptr<plan> plan_;  // the layout of the entries recorded so far
};

}  // namespace vorn::core
