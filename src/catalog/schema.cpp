#include "catalog/schema.h"

#include <set>
#include <string>

#include "catalog/heap_page.h"
#include "common/byte_order.h"

namespace vorn::core {

using page::PageSize;

SchemaResult readSchema(const page::HandleDb& h, uint32_t pageID, uint16_t offset, uint16_t segSize) {
  SchemaResult res;
  Bytes data;
  FieldOffset last{pageID, offset, 0};
  std::set<std::pair<uint32_t, uint16_t>> seen;
  bool first = true;
  // A segment whose link would lie past the page keeps it at the last 6 bytes instead.
  constexpr uint32_t kLastLink = PageSize - SchemaLinkSize;
  // The longest schema data the counts can describe: 255 fields of 255-byte names and 255
  // versions of 255 ids. parseSchema reads no byte past it, so links beyond are not
  // followed: a chain through every offset of many heap pages would otherwise be read
  // (and held) whole.
  constexpr size_t kMaxSchemaData = 2 + 255 * (2 + 255) + 1 + 255 * (2 + 255);

  while (true) {
    if (!seen.insert({pageID, offset}).second) {
      res.err = Error::Corrupt(pageID, "schema continuation links loop");
      return res;
    }
    page::PageBuf buf{};
    if (first) {
      if (Error err = h.ReadPage(pageID, buf)) {
        res.err = err;
        return res;
      }
    } else {
      auto [hp, err] = LoadHeapPage(h, pageID);
      if (err) {
        res.err = err;
        return res;
      }
      if (hp.Hdr().Type() != page::HeapIndex) {
        res.err = Error::Corrupt(pageID, "schema continuation link names a page that is not a heap page");
        return res;
      }
      if (offset < page::PageHdrSize) {
        res.err = Error::Corrupt(pageID, "schema continuation offset inside the page header");
        return res;
      }
      buf = hp.Info;
    }
    // The segment must leave room for its link inside the page; then offset <= link.
    if (offset > kLastLink || segSize < SchemaLinkSize) {
      res.err = Error::Corrupt(pageID, "schema segment runs off the page");
      return res;
    }
    uint32_t link = uint32_t{offset} + segSize - SchemaLinkSize;
    if (link > PageSize) link = kLastLink;
    data.insert(data.end(), buf.begin() + offset, buf.begin() + link);
    if (link + SchemaLinkSize > PageSize) break;  // no room for a link: the data ends here
    if (data.size() >= kMaxSchemaData) break;
    last = FieldOffset{pageID, static_cast<uint16_t>(link), 0};
    uint32_t next = util::LoadLE32(buf, link);
    if (next == 0) break;
    offset = util::LoadLE16(buf, link + 4);
    pageID = next;
    first = false;
  }

  SchemaResult parsed = parseSchema(data);
  parsed.offset = last;
  return parsed;
}

// Reports no error: input that ends early yields what was read up to there, and under 2 bytes an
// empty result. The bytes 1, 1, 3, 2, 'i', 'd', 1, 1, 1, 0 give active version 1, a field "id" of
// type 3, and one version, numbered 1, with field index 0.
SchemaResult parseSchema(std::span<const uint8_t> data) {
  SchemaResult res;
  if (data.size() < 2) return res;
  res.activeVersion = data[0];
  size_t n = data[1];
  size_t pos = 2;
  for (size_t i = 0; i < n; i++) {
    // pos never passes data.size(), so this subtraction cannot wrap.
    if (data.size() - pos < 2) break;
    uint8_t typ = data[pos];
    size_t len = data[pos + 1];
    if (pos + 2 + len > data.size()) {
      pos += 2;
      break;
    }
    res.fields.push_back(
        FieldInfo{typ, std::string(reinterpret_cast<const char*>(data.data() + pos + 2), len)});
    pos += 2 + len;
  }
  if (pos >= data.size()) return res;
  size_t v = data[pos++];
  for (size_t i = 0; i < v && pos < data.size(); i++) {
    SchemaVersion sv;
    sv.Version = data[pos];
    if (pos + 1 >= data.size()) break;
    size_t k = data[pos + 1];
    // If fewer than k bytes remain, the version is still kept, with k zero indices.
    sv.FieldIndices.assign(k, 0);
    if (pos + 2 + k <= data.size()) {
      std::copy(data.begin() + pos + 2, data.begin() + pos + 2 + k, sv.FieldIndices.begin());
      pos += 2 + k;
    } else {
      pos += 2;
    }
    res.versions.push_back(std::move(sv));
  }
  return res;
}

Bytes encodeSchema(uint8_t activeVersion, std::span<const FieldInfo> fields,
                         std::span<const SchemaVersion> versions) {
  Bytes out;
  out.push_back(activeVersion);
  // Counts and name lengths take one byte each, so the caller must keep them at 255 or below; 256
  // fields would be written as 0.
  out.push_back(static_cast<uint8_t>(fields.size()));
  for (const FieldInfo& f : fields) {
    out.push_back(f.FieldType);
    out.push_back(static_cast<uint8_t>(f.FieldName.size()));
    out.insert(out.end(), f.FieldName.begin(), f.FieldName.end());
  }
  out.push_back(static_cast<uint8_t>(versions.size()));
  for (const SchemaVersion& v : versions) {
    out.push_back(v.Version);
    out.push_back(static_cast<uint8_t>(v.FieldIndices.size()));
    out.insert(out.end(), v.FieldIndices.begin(), v.FieldIndices.end());
  }
  return out;
}

}  // namespace vorn::core
