// The row codec: a table's field values to row bytes and back.
//
// Row bytes: byte 0 is the schema version the row was written under, then one slot per
// field id of that version, in order. The slot width is GetSize of the type byte with
// bit 7 cleared. Integers (codes 1..4) are big-endian; byte strings are cut to the slot
// and zero-padded. A field with bit 7 set in its type byte is hidden: its slot stays in
// the row but reading never returns it. An absent value leaves its slot zero.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "catalog/table_state.h"
#include "common/small_vec.h"
#include "vorn/errors.h"
#include "vorn/types.h"

namespace vorn::core {

// Width of a field slot: GetSize of the type byte with bit 7 cleared.
uint16_t getFieldSize(uint8_t typeByte);
// Writes one value into its slot. Codes 1..4 take an integer value that fits the type
// (ErrFieldValueKind for a byte string, ErrFieldValueRange for an integer out of range);
// the byte codes 5..10 take a byte string (ErrFieldValueKind for an integer), cut to the
// slot and zero-padded; an unregistered code copies a byte string the same way and leaves
// the slot zero for a value of another kind. A hidden field (bit 7 set) is written by its
// code; a hidden integer field also takes a byte string, copied as its slot's bytes.
Error writeFieldValue(std::span<uint8_t> slot, uint8_t typeByte, const Value& value);
// Reads one slot: codes 1..4 as their integer kind, anything else as a copy of the bytes.
Value readFieldValue(std::span<const uint8_t> slot, uint8_t typeByte, uint16_t width);

// Length of a row written under the table's active version (1 when that version is unknown).
uint32_t calcRowDataSize(const TableState& t);
// Encodes values under the active version. Each field takes the first value naming it;
// a value naming a field the table does not have is refused (ErrUnknownField), one naming
// a field outside the active version is ignored. Errors: ErrFieldValueKind,
// ErrFieldValueRange, ErrCorruptSchema, and Error::Corrupt when the active version is not
// in the schema (nothing is encoded under a version no reader knows).
std::pair<Bytes, Error> serializeRow(const TableState& t, std::span<const FieldValue> values);
// Where each field's slot lies in a row written under the table's active version: what
// the batch paths compute once instead of finding each value's field by name.
struct RowLayout {
  struct Slot {
    uint32_t offset = 0;
    uint16_t width = 0;  // 0: the field has no slot under this version
    uint8_t type = 0;
  };
  uint8_t version = 0;
  uint32_t rowSize = 1;
  std::vector<Slot> byField;  // indexed by field id
};
// The layout of the active version; errors as serializeRow's.
std::pair<RowLayout, Error> layoutOf(const TableState& t);
// As serializeRow, under a layout of the active version layoutOf gave (a table keeps it
// while its schema stays): the row is the only memory taken from the heap.
std::pair<Bytes, Error> serializeRow(const RowLayout& layout, const TableState& t, std::span<const FieldValue> values);
// The field ids of the values of one row, in place for the usual few.
using FieldIDs = util::SmallVec<uint8_t, 32>;
// The field id each value names, in order; ErrUnknownField for a name the table does
// not have.
Error fieldIDsOf(const TableState& t, std::span<const FieldValue> values, FieldIDs& ids);
// Encodes values[i] into the slot of field ids[i] of out (rowSize bytes, zeroed by the
// caller); the first value naming a field wins. Errors: ErrFieldValueKind, ErrFieldValueRange.
Error encodeRow(const RowLayout& layout, std::span<const uint8_t> ids, std::span<const FieldValue> values,
                std::span<uint8_t> out);
Error encodeRow(const RowLayout& layout, std::span<const uint8_t> ids, std::span<const Value> values,
                std::span<uint8_t> out);

// Decodes row bytes under the version in byte 0: one value per visible field, in slot
// order. A row without a version byte, of a version the table does not have, or shorter
// than its version's slots is Error::Corrupt (never fewer values); ErrCorruptSchema as above.
std::pair<std::vector<FieldValue>, Error> deserializeRow(const TableState& t, std::span<const uint8_t> row);

}  // namespace vorn::core
