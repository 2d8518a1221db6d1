#include "storage/wal_recovery.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "common/byte_order.h"
#include "storage/page_checksum.h"
#include "storage/wal_writer.h"
#include "platform/crc32.h"

namespace vorn::core {
namespace {

uint16_t readEntryCount(std::span<const uint8_t> buf, bool isFirst) {
  return util::LoadLE16(buf, isFirst ? walFirstCountOff : walContCountOff);
}

uint32_t readNextWalPage(std::span<const uint8_t> buf, bool isFirst) {
  return util::LoadLE32(buf, isFirst ? walFirstNextOff : walContNextOff);
}

// Number of whole pages the file holds: page ids below the result can be read.
std::pair<uint32_t, Error> pageLimitOf(PageFile& file) {
  auto [size, err] = file.Size();
  if (err) return {0, err};
  if (size < page::PageSize4K) return {1, Error()};
  uint64_t pages = (size - page::PageSize4K) / page::PageSize;
  return {static_cast<uint32_t>(std::min<uint64_t>(pages + 1, UINT32_MAX)), Error()};
}

// The pages a header's fields are checked against: the file's, and the header slots in
// any case. A file left at its first header alone (an earlier version's creating open,
// ended before its first commit) holds nothing past them: its header counts page 1, which
// only the second slot would use.
uint32_t pagesForFields(uint32_t filePages) { return std::max(filePages, FirstAllocatablePage); }

}  // namespace

ParsedLog ReadLog(PageFile& file, uint32_t firstPage, uint32_t pageLimit) {
  ParsedLog log;
  page::PageBuf buf;
  std::unordered_set<uint32_t> seen;
  uint32_t remaining = 0;
  bool collecting = true;
  bool damaged = false;   // an entry was skipped or failed its checksum
  recoveryEntry partial;  // an image whose first part continues on the next page
  uint32_t partialLen = 0;
  bool inPartial = false;

  for (uint32_t id = firstPage; id != 0;) {
    bool isFirst = id == firstPage;
    if (id >= pageLimit) {
      log.err = Error::Corrupt(id, "log page lies past the end of the file");
      return log;
    }
    if (!seen.insert(id).second) {
      log.err = Error::Corrupt(id, "log pages form a loop");
      return log;
    }
    if (Error err = file.ReadPageRaw(id, buf)) {
      log.err = err;
      return log;
    }
    page::ConstPageHdr hdr(buf);
    if (hdr.Type() != page::WALIndex || hdr.PageID() != id) {
      log.err = Error::Corrupt(id, "not a log page");
      return log;
    }
    log.pages.push_back(id);
    log.metaChecksum = platform::Crc32Extend(log.pages.size() == 1 ? platform::Crc32({}) : log.metaChecksum,
                                             LogMetaBytes(buf, isFirst));
    if (isFirst) {
      log.txnID = util::LoadLE64(buf, walTxnOff);
      log.total = util::LoadLE32(buf, walTotalOff);
      log.committed = buf[walCommittedOff] == 1;
      remaining = log.total;
    }
    uint32_t start = isFirst ? walFirstHdr : walContHdr;
    uint16_t count = readEntryCount(buf, isFirst);
    // A packed page's entries end exactly at its UseSize; a page of the one-entry layout
    // is bounded by the page.
    const uint8_t layout = buf[walLayoutOff];
    if (layout != 0 && layout != walPackedMark) {
      log.err = Error::Corrupt(id, "log page has an unknown layout");
      return log;
    }
    const bool packed = layout == walPackedMark;
    const uint32_t end = packed ? hdr.UseSize() : page::PageSize;
    if (end < start || end > page::PageSize) {
      damaged = true;
      collecting = false;
    }
    uint16_t i = 0;
    for (; collecting && i < count && remaining > 0; i++) {
      if (start + walEntryMeta > end) {
        damaged = true;
        break;
      }
      uint32_t pid = util::LoadLE32(buf, start);
      uint32_t word = util::LoadLE32(buf, start + 4);
      uint32_t crc = util::LoadLE32(buf, start + 8);
      if ((word & walChecksumOnly) != 0) {
        if (word != walChecksumOnly || inPartial) {
          log.err = Error::Corrupt(id, "log checksum entry is malformed");
          return log;
        }
        log.checks.push_back({pid, crc});
        remaining--;
        start += walEntryMeta;
        continue;
      }
      bool continued = (word & walContinued) != 0;
      uint64_t len = word & ~walContinued;
      // A continued part of a packed page is the page's last entry.
      if (start + walEntryMeta + len > end || (packed && continued && i + 1 != count)) {
        damaged = true;
        break;
      }
      std::span<const uint8_t> bytes(buf.data() + start + walEntryMeta, len);
      if (platform::Crc32(bytes) != crc) {
        damaged = true;
        collecting = false;
        break;
      }
      if (inPartial && pid != partial.pageID) {
        log.err = Error::Corrupt(id, "continued log image is not continued");
        return log;
      }
      if (!inPartial) {
        partial = recoveryEntry{pid, Bytes(page::PageSize, 0)};
        partialLen = 0;
      }
      if (partialLen + len > page::PageSize) {
        log.err = Error::Corrupt(id, "logged image is longer than a page");
        return log;
      }
      std::copy(bytes.begin(), bytes.end(), partial.data.begin() + partialLen);
      partialLen += static_cast<uint32_t>(len);
      inPartial = continued;
      if (!continued) log.entries.push_back(std::move(partial));
      remaining--;
      start += walEntryMeta + static_cast<uint32_t>(len);
    }
    if (packed && collecting && (i != count || start != end)) damaged = true;
    id = readNextWalPage(buf, isFirst);
  }
  log.complete = !damaged && !inPartial && remaining == 0 && !log.pages.empty();
  return log;
}

std::optional<uint32_t> LoggedPageOutOfRange(const ParsedLog& log, uint32_t nextFreePage, bool headerImage) {
  for (const recoveryEntry& e : log.entries) {
    if (headerImage && e.pageID == 0) continue;
    if (e.pageID < FirstAllocatablePage || e.pageID >= nextFreePage) return e.pageID;
  }
  return std::nullopt;
}

namespace {

// True when the header's log pages are all in the file and their full images have the
// checksum the header recorded for them. A page that cannot be read is an error, not a
// mismatch: a mismatch discards the log, which must not happen to a durable commit
// because of a failed read.
std::pair<bool, Error> logMatches(PageFile& file, const HeaderPage& header, uint32_t pageLimit) {
  const uint64_t last = uint64_t{header.FirstWALPage} + header.LogPages - 1;
  if (last != header.LastWALPage || last >= pageLimit) return {false, Error()};
  page::PageBuf buf;
  uint32_t crc = platform::Crc32({});
  for (uint32_t id = header.FirstWALPage; id <= header.LastWALPage; id++) {
    if (Error err = file.ReadPageRaw(id, buf)) return {false, err};
    crc = platform::Crc32Extend(crc, buf);
  }
  return {crc == header.LogChecksum, Error()};
}

// The state a committed log of an earlier version leads to: its last entry, the header
// image, must be a vorn header whose fields agree with each other (the file's size is not
// asked: the replay may extend the file), and every other entry must name a page below that
// header's NextFreePage. Anything else is damage, whichever open meets it.
std::pair<HeaderPage, Error> loggedState(const ParsedLog& log, uint32_t first) {
  if (log.entries.empty() || log.entries.back().pageID != 0) {
    return {HeaderPage{}, Error::Corrupt(first, "committed log carries no header image")};
  }
  HeaderPage next = HeaderPage::Unmarshal(log.entries.back().data);
  if (next.Validate()) return {HeaderPage{}, Error::Corrupt(first, "logged header image is not a vorn header")};
  if (next.Settled().CheckFields(UINT32_MAX)) {
    return {HeaderPage{}, Error::Corrupt(first, "logged header image has fields that contradict each other")};
  }
  if (auto bad = LoggedPageOutOfRange(log, next.NextFreePage, true)) {
    return {HeaderPage{}, Error::Corrupt(first, "logged image of page " + std::to_string(*bad) + " is out of range")};
  }
  return {next, Error()};
}

// A header of an earlier version has no second slot: recovery rewrites it in place. Its log
// location lies in its first 512 bytes, its log's page count and checksum in the next: a
// write torn between them would name no log yet count log pages, fields no open accepts. So
// the count and checksum are cleared first, in a write of their own that changes nothing
// else, and made durable; the header still names its log, which a later open replays again.
Error clearLogCount(PageFile& file, HeaderPage found) {
  if (found.LogPages == 0 && found.LogChecksum == 0) return Error();
  found.LogPages = found.LogChecksum = 0;
  if (Error err = file.WriteHeader(found)) return err;
  return file.Sync();
}

}  // namespace

Error RecoverWAL(PageFile& file, HeaderPage& header, bool* logLeft) {
  if (logLeft != nullptr) *logLeft = false;
  if (header.FirstWALPage == 0) return Error();
  auto [limit, err] = pageLimitOf(file);
  if (err) return err;
  const uint32_t first = header.FirstWALPage;
  const HeaderPage found = header;

  if (first >= header.NextFreePage) {
    // A log past the allocated range.
    HeaderPage clean = header;
    clean.FirstWALPage = clean.LastWALPage = 0;
    clean.LogPages = clean.LogChecksum = 0;
    // A log of no commit is left where it is: the header's other fields describe the
    // committed state, and the next commit's header, written to the other slot, replaces
    // this one. Nothing is written, so nothing is lost for good if the judgement was wrong.
    auto dropLog = [&]() -> Error {
      header = clean;
      if (logLeft != nullptr) *logLeft = true;
      return Error();
    };
    if (header.LogPages != 0) {
      // The header was written together with its log, before one sync: unless every log
      // page is there with the checksum the header recorded, the power went before that
      // sync completed and the log belongs to no commit.
      auto [matches, merr] = logMatches(file, header, limit);
      if (merr) return merr;
      if (!matches) return dropLog();
    }
    ParsedLog log = ReadLog(file, first, limit);
    bool firstRead = !log.pages.empty();
    if (!firstRead && log.err) return log.err;
    if (log.txnID != header.NextTxnID || !log.committed) {
      // Left over from another transaction, or never committed: the header already
      // describes the committed state.
      return dropLog();
    }
    if (log.err) return log.err;
    if (!log.complete) return Error::Corrupt(first, "committed log is incomplete or fails its checksums");
    auto [next, nerr] = loggedState(log, first);
    if (nerr) return nerr;
    for (const recoveryEntry& e : log.entries) {
      if (e.pageID == 0) continue;
      if (Error e2 = file.WritePageDirect(e.pageID, page::ConstPageSpan(e.data.data(), page::PageSize)))
        return e2;
    }
    if (Error e = file.Sync()) return e;
    if (Error e = clearLogCount(file, found)) return e;
    next.FirstWALPage = next.LastWALPage = 0;
    next.LogPages = next.LogChecksum = 0;
    if (Error e = file.WriteHeader(next)) return e;
    if (Error e = file.Sync()) return e;
    header = next;
    return Error();
  }

  // A log inside the allocated range, written from free-list pages. The log stays as it
  // is, and the header naming it, until the header naming no log is durable: a power cut
  // anywhere before then leaves this recovery to be made again. So the log's pages are not
  // written: they become leaves of trunks on fresh pages past the allocated ones (which
  // nothing reads until a header names them), durable with the images before that header
  // is written. The header image the log may carry is not written either: the header as
  // found, with the log location cleared, is the recovered one.
  ParsedLog log = ReadLog(file, first, std::min(limit, header.NextFreePage));
  if (log.err) return log.err;
  if (log.committed) {
    if (auto bad = LoggedPageOutOfRange(log, header.NextFreePage, true)) {
      return Error::Corrupt(first, "logged image of page " + std::to_string(*bad) + " is out of range");
    }
    for (const recoveryEntry& e : log.entries) {
      if (e.pageID == 0) continue;
      if (Error werr = file.WritePageDirect(e.pageID, page::ConstPageSpan(e.data.data(), page::PageSize)))
        return werr;
    }
  }
  const uint64_t trunks = (log.pages.size() + TrunkMaxLeaves - 1) / TrunkMaxLeaves;
  if (uint64_t{header.NextFreePage} + trunks > UINT32_MAX) {
    return Error::Corrupt(first, "no page ids left to put the log's pages on the free list");
  }
  page::PageBuf trunk;
  for (size_t from = 0; from < log.pages.size(); from += TrunkMaxLeaves) {
    const size_t n = std::min<size_t>(TrunkMaxLeaves, log.pages.size() - from);
    const auto leaves = std::span<const uint32_t>(log.pages).subspan(from, n);
    const uint32_t id = header.NextFreePage;
    TrunkImage(trunk, header.FreePageStart, leaves);
    if (Error e = file.WritePageDirect(id, trunk)) return e;
    header.NextFreePage++;
    header.FreePageStart = id;
    header.FreePageCount += static_cast<uint32_t>(leaves.size()) + 1;
  }
  header.FirstWALPage = header.LastWALPage = 0;
  header.LogPages = header.LogChecksum = 0;
  if (Error e = file.Sync()) return e;
  if (Error e = clearLogCount(file, found)) return e;
  if (Error e = file.WriteHeader(header)) return e;
  return file.Sync();
}

}  // namespace vorn::core

namespace vorn::core {
namespace {

struct Verdict {
  bool ok = false;       // the slot's state verifies
  bool damaged = false;  // it cannot, and no power cut explains why
  std::string why;  // why not
  std::vector<recoveryEntry> replay;
};

// Checks a checksummed slot against the file: its fields, its log (page checksum, chain,
// transaction, entries) and the pages its commit wrote home before the commit point.
// A state that does not verify is a verdict, a failed read an error.
std::pair<Verdict, Error> verifySlot(PageFile& file, const HeaderPage& h, uint32_t filePages, bool checkHome) {
  Verdict v;
  // Fields that contradict each other are damage: no power cut makes them. Fields that
  // only run past the end of the file are what a cut leaves when it kept the slot and
  // lost the writes that extended the file.
  if (Error e = h.CheckFields(UINT32_MAX)) {
    v.damaged = true;
    v.why = e.Message();
    return {std::move(v), Error()};
  }
  if (Error e = h.CheckFields(pagesForFields(filePages))) {
    v.why = e.Message();
    return {std::move(v), Error()};
  }
  if (h.FirstWALPage == 0) {
    v.ok = true;
    return {std::move(v), Error()};
  }
  if (h.FirstWALPage < h.NextFreePage || h.LogPages == 0) {
    v.why = "the log lies inside the allocated pages";
    return {std::move(v), Error()};
  }
  // A log a power cut tore reads as one that does not verify: pages left from an older
  // log, a chain that ends early, or a checksum that fails.
  ParsedLog log = ReadLog(file, h.FirstWALPage, filePages);
  auto damaged = [&](const std::string& why) {
    v.why = why;
    return std::pair<Verdict, Error>{std::move(v), Error()};
  };
  if (log.err && !log.err.IsCorrupt()) return {std::move(v), log.err};
  if (log.err) return damaged(log.err.Message());
  if (log.pages.size() != h.LogPages || log.metaChecksum != h.LogChecksum) return damaged("the log fails its checksum");
  for (size_t i = 0; i < log.pages.size(); i++) {
    if (log.pages[i] != h.FirstWALPage + i) return damaged("the log's pages are not the ones its slot names");
  }
  if (!log.complete) return damaged("the log is incomplete");
  if (!log.committed || log.txnID + 1 != h.NextTxnID) return damaged("the log belongs to another transaction");
  if (auto bad = LoggedPageOutOfRange(log, h.NextFreePage, false)) {
    return damaged("the log holds an image of page " + std::to_string(*bad) + ", out of range");
  }
  page::PageBuf buf;
  for (auto [id, crc] : checkHome ? log.checks : std::vector<std::pair<uint32_t, uint32_t>>{}) {
    if (id < FirstAllocatablePage || id >= h.NextFreePage) {
      return damaged("the log vouches for page " + std::to_string(id) + ", out of range");
    }
    if (Error e = file.ReadPageRaw(id, buf)) return {std::move(v), e};
    if (page::ImageChecksum(buf) != crc) return damaged("page " + std::to_string(id) + " written before the commit point differs");
  }
  v.ok = true;
  v.replay = std::move(log.entries);
  return {std::move(v), Error()};
}

}  // namespace

std::pair<RecoveredState, Error> RecoverState(PageFile& file, bool readOnly) {
  RecoveredState st;
  auto [filePages, lerr] = pageLimitOf(file);
  if (lerr) return {std::move(st), lerr};

  struct Candidate {
    int slot;
    HeaderPage h;
  };
  std::vector<Candidate> checked;
  bool legacy0 = false, anyVorn = false;
  HeaderPage legacy;
  for (int slot = 0; slot < HeaderSlots; slot++) {
    auto [img, err] = file.ReadSlot(slot);
    if (err) return {std::move(st), err};
    if (!img.present) continue;
    HeaderPage h = HeaderPage::Unmarshal(img.bytes);
    const bool intact = SlotChecksumOK(img.bytes);
    // An intact slot of another version or page size is not ours to read, or to pass over.
    if (Error e = h.Validate()) {
      if (intact) return {std::move(st), e};
      continue;
    }
    anyVorn = true;
    if (intact) {
      checked.push_back({slot, h});
      st.sequence = std::max(st.sequence, h.SlotSequence);
    } else if (slot == 0 && h.SlotFormat == 0 && h.SlotSequence == 0 && util::LoadLE32(img.bytes, HeaderChecksumOff) == 0) {
      legacy0 = true;
      legacy = h;
    }
  }
  std::sort(checked.begin(), checked.end(),
            [](const Candidate& a, const Candidate& b) { return a.h.SlotSequence > b.h.SlotSequence; });

  std::string why;
  // The newest slot, then the one before it: a commit in flight at a power cut leaves the
  // previous commit's slot, log and pages intact.
  for (size_t i = 0; i < checked.size(); i++) {
    const Candidate& c = checked[i];
    auto [v, err] = verifySlot(file, c.h, filePages, true);
    if (err) return {std::move(st), err};
    if (!v.ok) {
      if (why.empty()) why = "header slot " + std::to_string(c.slot) + ": " + v.why;
      if (v.damaged) return {std::move(st), Error::Corrupt(0, why)};
      continue;
    }
    if (i == 0 && checked.size() > 1) {
      // The previous commit's home writes became durable only with this commit's sync,
      // which may have kept this slot and lost some of them: its log, when still intact,
      // is replayed first. (Its early pages are not checked: this commit may have changed
      // them since, through its own log.)
      auto [pv, perr] = verifySlot(file, checked[1].h, filePages, false);
      if (perr) return {std::move(st), perr};
      if (pv.ok) {
        pv.replay.insert(pv.replay.end(), std::make_move_iterator(v.replay.begin()),
                         std::make_move_iterator(v.replay.end()));
        v.replay = std::move(pv.replay);
      }
    }
    st.header = c.h.Settled();
    st.slot = c.slot;
    st.checked = true;
    st.namesLog = c.h.FirstWALPage != 0;
    if (st.namesLog) {
      st.logFirst = c.h.FirstWALPage;
      st.logEnd = c.h.LastWALPage + 1;
    }
    st.replay = std::move(v.replay);
    return {std::move(st), Error()};
  }
  if (!legacy0) {
    if (!anyVorn) return {std::move(st), ErrNotVornFile};
    if (why.empty()) why = "no header slot is intact";
    return {std::move(st), Error::Corrupt(0, why + "; no earlier committed state remains")};
  }

  // A header of an earlier version, in slot 0 only.
  if (Error e = legacy.CheckFields(pagesForFields(filePages))) return {std::move(st), e};
  st.slot = 0;
  st.checked = false;
  if (legacy.FirstWALPage != 0 && readOnly) {
    // Read-only: a log past the allocated pages is replayed in memory; one inside them
    // (an older layout) needs a read-write open to be recovered.
    if (legacy.FirstWALPage < legacy.NextFreePage) {
      return {std::move(st), Error::Corrupt(legacy.FirstWALPage, "a pending log inside the allocated pages needs a read-write open to recover")};
    }
    HeaderPage clean = legacy.Settled();
    bool replay = true;
    if (legacy.LogPages != 0) {
      auto [matches, merr] = logMatches(file, legacy, filePages);
      if (merr) return {std::move(st), merr};
      replay = matches;
    }
    ParsedLog log;
    if (replay) {
      log = ReadLog(file, legacy.FirstWALPage, filePages);
      if (log.pages.empty() && log.err) return {std::move(st), log.err};
      replay = log.txnID == legacy.NextTxnID && log.committed;
    }
    if (replay) {
      if (log.err) return {std::move(st), log.err};
      if (!log.complete) {
        return {std::move(st), Error::Corrupt(legacy.FirstWALPage, "committed log is incomplete or fails its checksums")};
      }
      auto [next, nerr] = loggedState(log, legacy.FirstWALPage);
      if (nerr) return {std::move(st), nerr};
      log.entries.pop_back();
      clean = next.Settled();
      st.replay = std::move(log.entries);
    }
    st.header = clean;
    return {std::move(st), Error()};
  }
  // A log of no commit stays named by slot 0 until a checksummed slot supersedes it: its
  // pages must stay as they are (a new log or early page written over them could read as a
  // committed log of the header's transaction, or as no log page at all, after a power cut
  // before that slot is durable), and the file must not be cut below them.
  const uint32_t logFirst = legacy.FirstWALPage, logEnd = legacy.LastWALPage + 1;
  bool logLeft = false;
  if (Error e = RecoverWAL(file, legacy, &logLeft)) return {std::move(st), e};
  if (logLeft) {
    st.namesLog = true;
    st.logFirst = logFirst;
    st.logEnd = logEnd;
  }
  st.header = legacy.Settled();
  return {std::move(st), Error()};
}

}  // namespace vorn::core
