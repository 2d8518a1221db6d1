// Schema versions and the schema area of a table record.
//
// Schema data, the byte sequence a schema area describes:
//   active version (1) | field count N (1) | N x (type byte, name length L, L name bytes)
//   | version count V (1) | V x (version number, id count K, K field ids)
// A schema area is FieldAllocateSize bytes; its last 6 bytes are a continuation link
// (page id LE32, offset LE16) to a further segment of the same size in a heap page, 0 =
// none. When a segment would run past its page, its link sits at byte 16378 instead.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorn/errors.h"
#include "storage/page.h"
#include "common/field_types.h"

namespace vorn::core {

// A numbered, ordered selection of master fields; rows are encoded under one.
struct SchemaVersion {
  uint8_t Version = 0;
  std::vector<uint8_t> FieldIndices;  // field ids in slot order
};

// Where a table's schema area (or its last link) lies.
struct FieldOffset {
  uint32_t PageID = 0;
  uint16_t StartOffset = 0;
  uint16_t EndOffset = 0;
};

inline constexpr uint16_t SchemaLinkSize = 6;

struct SchemaResult {
  uint8_t activeVersion = 0;
  std::vector<FieldInfo> fields;
  std::vector<SchemaVersion> versions;
  FieldOffset offset;  // position of the last continuation link read
  Error err;
};

// Reads the schema area whose first segment lies at (pageID, offset) and spans segSize
// bytes, following continuation links into heap pages until the data holds the longest
// schema the counts can describe. Short or truncated schema data yields what could be parsed. Errors: a failed page read (unchanged); a segment offset
// that leaves no room in its page, a link to a page that is not a heap page, or a chain
// of links that loops (Error::Corrupt).
SchemaResult readSchema(const page::HandleDb& h, uint32_t pageID, uint16_t offset, uint16_t segSize);

// Parses schema data (the concatenated segments). Never fails; see readSchema.
SchemaResult parseSchema(std::span<const uint8_t> data);

// Encodes schema data. Field names must be at most 255 bytes and the lists at most 255
// entries long (the table catalog checks this before calling).
Bytes encodeSchema(uint8_t activeVersion, std::span<const FieldInfo> fields,
                         std::span<const SchemaVersion> versions);

}  // namespace vorn::core
