// The row codec: field values to row bytes and back.
#include <limits>
#include <type_traits>

#include "rows/row_codec.h"

#include "common/field_types.h"
#include "common/byte_order.h"
#include "common/bytes.h"

namespace vorn::core {

namespace {

// The integer in `value` as type T when it is an integer that T can hold exactly.
template <typename T>
Error integerAs(const Value& value, T& out) {
  if (std::holds_alternative<Bytes>(value)) return ErrFieldValueKind;
  return std::visit(
      [&out](const auto& v) -> Error {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_integral_v<V>) {
          // The comparison is by value, with no sign conversion first: -1 for an unsigned T and
          // 300 for uint8_t are both refused instead of wrapping. On any error `out` keeps what it
          // held.
          if (!std::in_range<T>(v)) return ErrFieldValueRange;
          out = static_cast<T>(v);
          return Error();
        } else {
          return ErrFieldValueKind;
        }
      },
      value);
}

}  // namespace

// The high bit only marks a field as hidden, so it is masked off before the lookup: a hidden field
// takes as much room in the row as a visible one of the same type.
uint16_t getFieldSize(uint8_t typeByte) { return types::GetSize(typeByte & 0x7F); }

Error writeFieldValue(std::span<uint8_t> slot, uint8_t typeByte, const Value& value) {
  switch (typeByte) {
    case FieldType_1byte: {
      uint8_t v = 0;
      if (Error err = integerAs(value, v)) return err;
      slot[0] = v;
      return Error();
    }
    case FieldType_2byte: {
      int16_t v = 0;
      if (Error err = integerAs(value, v)) return err;
      util::StoreBE16(slot, 0, static_cast<uint16_t>(v));
      return Error();
    }
    case FieldType_4byte: {
      int32_t v = 0;
      if (Error err = integerAs(value, v)) return err;
      util::StoreBE32(slot, 0, static_cast<uint32_t>(v));
      return Error();
    }
    case FieldType_8byte: {
      uint64_t v = 0;
      if (Error err = integerAs(value, v)) return err;
      util::StoreBE64(slot, 0, v);
      return Error();
    }
    default: {
      // Byte fields take a byte string only: an integer there would be stored as zeros and
      // reported as written. Unregistered codes take a byte string too; a value of another
      // kind leaves their slot zero. The rest of the slot is cleared either way: a value
      // written earlier into it (a later value naming the same field, which loses) leaves
      // nothing behind.
      const auto* b = std::get_if<Bytes>(&value);
      const uint8_t code = typeByte & 0x7F;
      if (b == nullptr) {
        // A hidden field is written by its code, as an index over it is keyed (a hidden
        // integer field also takes a byte string, as the slot's bytes themselves).
        if (code != typeByte && code >= FieldType_1byte && code <= FieldType_8byte) {
          return writeFieldValue(slot, code, value);
        }
        if (code >= FieldType_16byte && code <= FieldType_Dynamicbyte) return ErrFieldValueKind;
      }
      size_t n = 0;
      if (b != nullptr) {
        n = std::min(b->size(), slot.size());
        std::copy_n(b->begin(), n, slot.begin());
      }
      std::fill(slot.begin() + static_cast<std::ptrdiff_t>(n), slot.end(), uint8_t{0});
      return Error();
    }
  }
}

Value readFieldValue(std::span<const uint8_t> slot, uint8_t typeByte, uint16_t width) {
  switch (typeByte) {
    case FieldType_1byte:
      return slot[0];
    case FieldType_2byte:
      return static_cast<int16_t>(util::LoadBE16(slot, 0));
    case FieldType_4byte:
      return static_cast<int32_t>(util::LoadBE32(slot, 0));
    case FieldType_8byte:
      return util::LoadBE64(slot, 0);
    default:
      // The whole width comes back, padding included: a 2-byte string written to a zeroed 4-byte
      // slot reads as 4 bytes, the last two zero.
      return Bytes(slot.begin(), slot.begin() + width);
  }
}

uint32_t calcRowDataSize(const TableState& t) {
  // Starts at 1 for the schema version byte that leads each row.
  uint32_t size = 1;
  const SchemaVersion* v = t.getVersion(t.activeVersion);
  if (v == nullptr) return size;
  for (uint8_t id : v->FieldIndices) {
    // A field id past the master list has no width; serializeRow reports it.
    if (id < t.Field.size()) size += getFieldSize(t.Field[id].FieldType);
  }
  return size;
}

std::pair<RowLayout, Error> layoutOf(const TableState& t) {
  RowLayout l;
  const SchemaVersion* v = t.getVersion(t.activeVersion);
  if (v == nullptr) return {l, Error::Corrupt(t.tablePageID, "the active schema version is not in the schema")};
  l.version = t.activeVersion;
  l.byField.resize(t.Field.size());
  uint32_t offset = 1;
  for (uint8_t id : v->FieldIndices) {
    if (id >= t.Field.size()) return {RowLayout{}, ErrCorruptSchema};
    const uint16_t width = getFieldSize(t.Field[id].FieldType);
    // Width 0 means "no slot yet", so a field id listed twice keeps its first place, while the
    // offset still moves past both. With widths 1, 4 and 2 the slots start at 1, 2 and 6, and
    // rowSize is 8.
    if (l.byField[id].width == 0) l.byField[id] = RowLayout::Slot{offset, width, t.Field[id].FieldType};
    offset += width;
  }
  l.rowSize = offset;
  return {std::move(l), Error()};
}

Error fieldIDsOf(const TableState& t, std::span<const FieldValue> values, FieldIDs& ids) {
  ids.clear();
  for (const FieldValue& fv : values) {
    const int id = t.findFieldIndex(fv.FieldName);
    if (id < 0) return ErrUnknownField;
    ids.push_back(static_cast<uint8_t>(id));
  }
  return Error();
}

namespace {

const Value& valueOf(const FieldValue& fv) { return fv.Value; }
const Value& valueOf(const Value& v) { return v; }

template <typename V>
Error encodeInto(const RowLayout& layout, std::span<const uint8_t> ids, std::span<const V> values,
                 std::span<uint8_t> out) {
  out[0] = layout.version;
  // Last to first, so that the first value naming a field is the one that stays.
  for (size_t i = values.size(); i-- > 0;) {
    const uint8_t id = ids[i];
    if (id >= layout.byField.size()) return ErrUnknownField;
    const RowLayout::Slot& slot = layout.byField[id];
    // A field the table knows but the active version lacks has no slot; its value is dropped
    // without an error.
    if (slot.width == 0) continue;
    if (Error err = writeFieldValue(out.subspan(slot.offset, slot.width), slot.type, valueOf(values[i]))) return err;
  }
  return Error();
}

}  // namespace

// `out` needs at least layout.rowSize bytes, and fields without a value keep what it already
// holds. Layout and ids are only read, so one pair can serve many rows.
Error encodeRow(const RowLayout& layout, std::span<const uint8_t> ids, std::span<const FieldValue> values,
                std::span<uint8_t> out) {
  return encodeInto(layout, ids, values, out);
}

Error encodeRow(const RowLayout& layout, std::span<const uint8_t> ids, std::span<const Value> values,
                std::span<uint8_t> out) {
  return encodeInto(layout, ids, values, out);
}

std::pair<Bytes, Error> serializeRow(const TableState& t, std::span<const FieldValue> values) {
  auto [layout, err] = layoutOf(t);
  if (err) return {Bytes{}, err};
  return serializeRow(layout, t, values);
}

std::pair<Bytes, Error> serializeRow(const RowLayout& layout, const TableState& t, std::span<const FieldValue> values) {
  FieldIDs ids;
  if (Error e = fieldIDsOf(t, values, ids)) return {Bytes{}, e};
  Bytes row(layout.rowSize, 0);
  if (Error e = encodeRow(layout, ids, values, row)) return {Bytes{}, e};
  return {std::move(row), Error()};
}

std::pair<std::vector<FieldValue>, Error> deserializeRow(const TableState& t, std::span<const uint8_t> row) {
  std::vector<FieldValue> out;
  if (row.empty()) return {std::move(out), Error::Corrupt(t.tablePageID, "stored row without a schema version")};
  // Decodes by the version in the row's own first byte, not the active one, so rows written under
  // an earlier version stay readable while the schema keeps it.
  const SchemaVersion* v = t.getVersion(row[0]);
  if (v == nullptr) return {std::move(out), Error::Corrupt(t.tablePageID, "stored row of an unknown schema version")};
  size_t offset = 1;
  for (uint8_t id : v->FieldIndices) {
    if (id >= t.Field.size()) return {std::vector<FieldValue>{}, ErrCorruptSchema};
    const FieldInfo& f = t.Field[id];
    const uint16_t width = getFieldSize(f.FieldType);
    // Checked before each read so that subspan stays inside the row. Bytes beyond the last field
    // are ignored.
    if (row.size() < offset + width) {
      return {std::vector<FieldValue>{}, Error::Corrupt(t.tablePageID, "stored row shorter than its schema version")};
    }
    if (!util::IsHighBitSet(f.FieldType)) {
      out.push_back(
          FieldValue{f.FieldName, readFieldValue(row.subspan(offset, width), f.FieldType, width)});
    }
    // Hidden fields are left out of the result but still move the offset; otherwise every later
    // field would be read from the wrong place.
    offset += width;
  }
  return {std::move(out), Error()};
}

}  // namespace vorn::core

namespace vorn {

// Uses the same writer as the rows, so a key has the same bytes as that value in a freshly
// serialized row.
std::pair<Bytes, Error> EncodeKey(FieldType type, const Value& value) {
  Bytes key(core::getFieldSize(type), 0);
  if (Error err = core::writeFieldValue(key, type, value)) return {Bytes{}, err};
  return {std::move(key), Error()};
}

}  // namespace vorn
