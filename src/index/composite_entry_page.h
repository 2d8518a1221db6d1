// Composite index page operations.
//
// A composite entry is a key part of EntryLen - 8 bytes, read as consecutive 8-byte
// big-endian unsigned words, followed by the row's primary key id (8 bytes, big-endian).
// Entries on a chain page are sorted by key part; equal keys keep no particular order.
// Keys shorter than the key part are zero-padded to it before any comparison, so a short
// key compares by its bytes; bytes after the last whole word take no part.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "vorn/errors.h"
#include "index/registry.h"
#include "storage/page.h"

namespace vorn::composepage {
using page::HandleDb;

inline constexpr uint32_t pkIDLen = 8;
// From the start of a chain page's entry area (byte 32) back to its Count field (byte 24).
inline constexpr uint32_t countBackOffset = 8;
// The shortest key part: one whole word. Shorter keys are zero-padded to it.
inline constexpr uint32_t MinKeyPart = 8;

inline const Error errRowNotFound = Error::Named("row not found");
inline const Error errNoUpdate = Error::Named("compose index does not support update");
inline const Error errNoDataPages = Error::Named("compose index does not create data pages");

// Compares key part a with key b over the whole words of a's length: -1, 0 or 1. b must be
// at least as long as a (see padKey).
int compareComposeKey(ByteView a, ByteView b);

// The key cut or zero-padded to keyPartLen bytes.
Bytes padKey(ByteView key, uint32_t keyPartLen);

// Index of the first entry of the window whose key part is not less than the key (n when none).
uint32_t lowerBound(std::span<const uint8_t> entries, uint32_t entryLen, uint32_t n, ByteView paddedKey);

class ComposeEntryPage : public index::IDateEntry {
 public:
  // Always errNoDataPages, with page id 0.
  std::pair<uint32_t, Error> CreateDataPage(const HandleDb& h, ByteView key, ByteView rowData) override;
  // Removes an entry with the key from the window (count - 1 entries stay, the freed slot is
  // zeroed) and lowers the Count field that sits countBackOffset bytes before the window;
  // "row not found" when none has the key. UseSize is left to the caller.
  Error Delete(const HandleDb& h, std::span<uint8_t> indexEntries, uint32_t entryLen, ByteView key) override;
  // Inserts (key, pkID) in order into a window of count + 1 entries (before equal keys).
  // Count and UseSize are left to the caller.
  Error Insert(const HandleDb& h, std::span<uint8_t> indexEntries, uint32_t entryLen, uint32_t count,
               ByteView key, uint64_t pkID, ByteView rowData) override;
  // The 8 id bytes of an entry with the key.
  std::pair<Bytes, bool> Search(const HandleDb& h, std::span<const uint8_t> indexEntries, uint32_t entryLen,
                                ByteView key) override;
  // Always errNoUpdate.
  Error Update(const HandleDb& h, std::span<uint8_t> indexEntries, uint32_t entryLen, ByteView key,
               uint64_t pkID, ByteView rowData) override;
};

}  // namespace vorn::composepage
