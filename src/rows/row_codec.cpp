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
    default:
      // Byte fields, unregistered codes and hidden fields take a byte string only.
      if (const auto* b = std::get_if<Bytes>(&value)) {
        std::copy_n(b->begin(), std::min(b->size(), slot.size()), slot.begin());
      }
      return Error();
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
      return Bytes(slot.begin(), slot.begin() + width);
  }
}

uint32_t calcRowDataSize(const TableState& t) {
  uint32_t size = 1;
  const SchemaVersion* v = t.getVersion(t.activeVersion);
  if (v == nullptr) return size;
  for (uint8_t id : v->FieldIndices) {
    // A field id past the master list has no width; serializeRow reports it.
    if (id < t.Field.size()) size += getFieldSize(t.Field[id].FieldType);
  }
  return size;
}

std::pair<Bytes, Error> serializeRow(const TableState& t, std::span<const FieldValue> values) {
  const SchemaVersion* v = t.getVersion(t.activeVersion);
  if (v == nullptr) return {Bytes{}, Error::Corrupt(t.tablePageID, "the active schema version is not in the schema")};
  Bytes row(calcRowDataSize(t), 0);
  row[0] = t.activeVersion;
  size_t offset = 1;
  for (uint8_t id : v->FieldIndices) {
    if (id >= t.Field.size()) return {Bytes{}, ErrCorruptSchema};
    const FieldInfo& f = t.Field[id];
    const uint16_t width = getFieldSize(f.FieldType);
    for (const FieldValue& fv : values) {
      if (t.findFieldIndex(fv.FieldName) != id) continue;
      auto slot = std::span<uint8_t>(row).subspan(offset, width);
      // An integer type needs its full width in the slot; GetSize guarantees it.
      if (Error err = writeFieldValue(slot, f.FieldType, fv.Value)) return {Bytes{}, err};
      break;
    }
    offset += width;
  }
  return {std::move(row), Error()};
}

std::pair<std::vector<FieldValue>, Error> deserializeRow(const TableState& t, std::span<const uint8_t> row) {
  std::vector<FieldValue> out;
  if (row.empty()) return {std::move(out), Error::Corrupt(t.tablePageID, "stored row without a schema version")};
  const SchemaVersion* v = t.getVersion(row[0]);
  if (v == nullptr) return {std::move(out), Error::Corrupt(t.tablePageID, "stored row of an unknown schema version")};
  size_t offset = 1;
  for (uint8_t id : v->FieldIndices) {
    if (id >= t.Field.size()) return {std::vector<FieldValue>{}, ErrCorruptSchema};
    const FieldInfo& f = t.Field[id];
    const uint16_t width = getFieldSize(f.FieldType);
    if (row.size() < offset + width) {
      return {std::vector<FieldValue>{}, Error::Corrupt(t.tablePageID, "stored row shorter than its schema version")};
    }
    if (!util::IsHighBitSet(f.FieldType)) {
      out.push_back(
          FieldValue{f.FieldName, readFieldValue(row.subspan(offset, width), f.FieldType, width)});
    }
    offset += width;
  }
  return {std::move(out), Error()};
}

}  // namespace vorn::core

namespace vorn {

std::pair<Bytes, Error> EncodeKey(FieldType type, const Value& value) {
  Bytes key(core::getFieldSize(type), 0);
  if (Error err = core::writeFieldValue(key, type, value)) return {Bytes{}, err};
  return {std::move(key), Error()};
}

}  // namespace vorn
