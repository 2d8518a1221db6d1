// Log recovery: finishing or discarding the commit whose log the header still names.
//
// Two kinds of pending log are recognised by where they lie:
//  - past NextFreePage (the page store's own commits): the header on disk is the last
//    committed state and names the log only once every log page is durable, so the log
//    is replayed completely when its transaction id is the header's NextTxnID and its
//    committed flag is set: every image goes home, then the logged header image becomes
//    the header. A log of another transaction, or with flag 0, is discarded. A damaged
//    log (bad links, checksums or counts) is refused with a corrupt-page error and the
//    file is left untouched.
//  - inside the allocated range (logs allocated from the free list): a committed log's
//    checked entries are written home, the log pages become leaves of a trunk on the first
//    page past NextFreePage and the header as found, with the log location cleared and that
//    trunk at the top of the free list, is written back; the log is not written over, so a
//    power cut before that header is durable leaves the recovery to be made again.
// Every walk over log links is bounded; a log page that is not a log page, lies outside
// the file or repeats ends the walk with an error and nothing is put on the free list.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/page_file.h"
#include "storage/header_page.h"
#include "vorn/errors.h"
#include "storage/page.h"

namespace vorn::core {

struct recoveryEntry {
  uint32_t pageID = 0;
  Bytes data;  // 16384 bytes: the stored bytes followed by zeros
};

// The parsed content of a log.
struct ParsedLog {
  uint64_t txnID = 0;
  uint32_t total = 0;
  bool committed = false;
  std::vector<uint32_t> pages;         // log pages in chain order
  std::vector<recoveryEntry> entries;  // entries that checked out, in log order
  // Checksum entries: pages written home before the commit point, with their CRC-32.
  std::vector<std::pair<uint32_t, uint32_t>> checks;
  bool complete = false;               // every entry present and every checksum right
  uint32_t metaChecksum = 0;           // over LogMetaBytes of every page walked, in order
  Error err;
};

// Reads the log that starts at firstPage, lying wholly below pageLimit (page ids).
// Structural damage (loops, pages that are not log pages or lie past pageLimit) is an
// error; a checksum mismatch or an entry running off its page ends collection and
// leaves complete false.
ParsedLog ReadLog(PageFile& file, uint32_t firstPage, uint32_t pageLimit);

// The first image of a log that names a page outside [FirstAllocatablePage, nextFreePage),
// the header image (page 0, which logs of earlier versions carry) aside when headerImage;
// nullopt when every one is in range. Such an image is damage, whoever meets it.
std::optional<uint32_t> LoggedPageOutOfRange(const ParsedLog& log, uint32_t nextFreePage, bool headerImage);

// Recovers the pending log named by a header of an earlier version (nothing to do when
// FirstWALPage is 0), updating header to the recovered state. A log that belongs to no
// commit is left where it is and header describes the state without it (logLeft, when
// given, says so: the header on disk still names that log); a replayed log is written
// home and synced, then the header naming no log.
Error RecoverWAL(PageFile& file, HeaderPage& header, bool* logLeft = nullptr);

// The committed state an open starts from (docs/durability.md, "Recovery").
struct RecoveredState {
  HeaderPage header;        // the committed state, settled (no log, no slot fields)
  int slot = 0;             // the slot that holds it
  bool checked = false;     // a checksummed slot; false: a header of an earlier version
  // That slot names a log (the region below): a checksummed slot's verified log, or the
  // log of no commit a header of an earlier version was left naming.
  bool namesLog = false;
  uint64_t sequence = 0;    // the highest sequence of any intact checksummed slot
  uint32_t logFirst = 0, logEnd = 0;  // the named log's pages [logFirst, logEnd)
  std::vector<recoveryEntry> replay;   // the log's images, still to be brought home
};

// Reads both header slots and picks the committed state: the newest intact checksummed
// slot whose fields fit the file and whose log and early pages verify, else the slot
// before it (the newest one was in flight when the power went), else a header of an
// earlier version in slot 0. Writes nothing, except when a header of an earlier version
// names a log and readOnly is false (RecoverWAL). With readOnly the images of such a log
// are returned in replay instead of written. Refuses with ErrNotVornFile when no slot is
// a Vorn header, with a corrupt-page error when none holds a state that verifies, and
// passes every read error up.
std::pair<RecoveredState, Error> RecoverState(PageFile& file, bool readOnly);

}  // namespace vorn::core
