// The row codec of Table: field values to row bytes and back.
#include <limits>
#include <type_traits>

#include "catalog/table_state.h"
#include "common/byte_order.h"
#include "common/bytes.h"

namespace vorn::core {

namespace {

// The integer in `value` as type T when it is an integer that T can hold exactly.
template <typename T>
Error integerAs(const types::Value& value, T& out) {
  if (std::holds_alternative<page::Bytes>(value)) return ErrFieldValueKind;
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

Error writeFieldValue(std::span<uint8_t> slot, uint8_t typeByte, const types::Value& value) {
  switch (typeByte) {
    case types::FieldType_1byte: {
      uint8_t v = 0;
      if (Error err = integerAs(value, v)) return err;
      slot[0] = v;
      return Error();
    }
    case types::FieldType_2byte: {
      int16_t v = 0;
      if (Error err = integerAs(value, v)) return err;
      util::StoreBE16(slot, 0, static_cast<uint16_t>(v));
      return Error();
    }
    case types::FieldType_4byte: {
      int32_t v = 0;
      if (Error err = integerAs(value, v)) return err;
      util::StoreBE32(slot, 0, static_cast<uint32_t>(v));
      return Error();
    }
    case types::FieldType_8byte: {
      uint64_t v = 0;
      if (Error err = integerAs(value, v)) return err;
      util::StoreBE64(slot, 0, v);
      return Error();
    }
    default:
      // Byte fields, unregistered codes and hidden fields take a byte string only.
      if (const auto* b = std::get_if<page::Bytes>(&value)) {
        std::copy_n(b->begin(), std::min(b->size(), slot.size()), slot.begin());
      }
      return Error();
  }
}

types::Value readFieldValue(std::span<const uint8_t> slot, uint8_t typeByte, uint16_t width) {
  switch (typeByte) {
    case types::FieldType_1byte:
      return slot[0];
    case types::FieldType_2byte:
      return static_cast<int16_t>(util::LoadBE16(slot, 0));
    case types::FieldType_4byte:
      return static_cast<int32_t>(util::LoadBE32(slot, 0));
    case types::FieldType_8byte:
      return util::LoadBE64(slot, 0);
    default:
      return page::Bytes(slot.begin(), slot.begin() + width);
  }
}

const SchemaVersion* Table::getVersion(uint8_t version) const {
  for (const SchemaVersion& v : versions) {
    if (v.Version == version) return &v;
  }
  return nullptr;
}

int Table::findFieldIndex(std::string_view name) const {
  for (size_t i = 0; i < Field.size(); i++) {
    if (Field[i].FieldName == name) return static_cast<int>(i);
  }
  return -1;
}

uint32_t Table::calcRowDataSize() const {
  uint32_t size = 1;
  const SchemaVersion* v = getVersion(activeVersion);
  if (v == nullptr) return size;
  for (uint8_t id : v->FieldIndices) {
    // A field id past the master list has no width; serializeRow reports it.
    if (id < Field.size()) size += getFieldSize(Field[id].FieldType);
  }
  return size;
}

std::pair<page::Bytes, Error> Table::serializeRow(std::span<const types::FieldValue> values) const {
  page::Bytes row(calcRowDataSize(), 0);
  row[0] = activeVersion;
  const SchemaVersion* v = getVersion(activeVersion);
  if (v == nullptr) return {std::move(row), Error()};
  size_t offset = 1;
  for (uint8_t id : v->FieldIndices) {
    if (id >= Field.size()) return {page::Bytes{}, ErrCorruptSchema};
    const types::FieldInfo& f = Field[id];
    const uint16_t width = getFieldSize(f.FieldType);
    for (const types::FieldValue& fv : values) {
      if (findFieldIndex(fv.FieldName) != id) continue;
      auto slot = std::span<uint8_t>(row).subspan(offset, width);
      // An integer type needs its full width in the slot; GetSize guarantees it.
      if (Error err = writeFieldValue(slot, f.FieldType, fv.Value)) return {page::Bytes{}, err};
      break;
    }
    offset += width;
  }
  return {std::move(row), Error()};
}

std::pair<std::vector<types::FieldValue>, Error> Table::deserializeRow(std::span<const uint8_t> row) const {
  std::vector<types::FieldValue> out;
  if (row.empty()) return {std::move(out), Error()};
  const SchemaVersion* v = getVersion(row[0]);
  if (v == nullptr) return {std::move(out), Error()};
  size_t offset = 1;
  for (uint8_t id : v->FieldIndices) {
    if (id >= Field.size()) return {std::vector<types::FieldValue>{}, ErrCorruptSchema};
    const types::FieldInfo& f = Field[id];
    const uint16_t width = getFieldSize(f.FieldType);
    if (!util::IsHighBitSet(f.FieldType) && row.size() >= offset + width) {
      out.push_back(
          types::FieldValue{f.FieldName, readFieldValue(row.subspan(offset, width), f.FieldType, width)});
    }
    offset += width;
  }
  return {std::move(out), Error()};
}

}  // namespace vorn::core
