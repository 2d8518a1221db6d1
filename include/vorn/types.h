// The values an application hands to Vorn and gets back: column types, column
// descriptions, field values, index kinds, and the byte strings keys are made of.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/errors.h"

namespace vorn {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// One-byte type code of a column. Codes 1..10 are registered. Bit 7 of a field's type
// byte marks a hidden field and is not part of the code.
using FieldType = uint8_t;

inline constexpr FieldType FieldType_1byte = 1;         // "int8", carries uint8_t
inline constexpr FieldType FieldType_2byte = 2;         // "int16", carries int16_t
inline constexpr FieldType FieldType_4byte = 3;         // "int32", carries int32_t
inline constexpr FieldType FieldType_8byte = 4;         // "int64", carries uint64_t
inline constexpr FieldType FieldType_16byte = 5;        // byte string
inline constexpr FieldType FieldType_32byte = 6;        // byte string
inline constexpr FieldType FieldType_64byte = 7;        // byte string
inline constexpr FieldType FieldType_128byte = 8;       // byte string
inline constexpr FieldType FieldType_256byte = 9;       // byte string
inline constexpr FieldType FieldType_Dynamicbyte = 10;  // a 12-byte byte-string slot

// One column of a table. The position in the table's field list is the field id.
struct FieldInfo {
  vorn::FieldType FieldType = 0;
  std::string FieldName;  // raw bytes, compared byte for byte, no terminator
};

// The tagged value of one field: the kinds carried by codes 1, 2, 3, 4 and by the byte
// types, in that order.
using Value = std::variant<uint8_t, int16_t, int32_t, uint64_t, std::vector<uint8_t>>;

// One named value of a row, as passed to inserts and updates and returned by searches.
struct FieldValue {
  std::string FieldName;
  vorn::Value Value;
};

// Which kind of index a definition belongs to.
using IndexType = uint8_t;
inline constexpr IndexType IndexTypeTime = 1;      // rows in time order, found by their first field
inline constexpr IndexType IndexTypePrimary = 2;   // rows found by their first field through a B+tree
inline constexpr IndexType IndexTypeStr = 3;       // a secondary B+tree (kept for older files)
inline constexpr IndexType IndexTypeCompose = 4;   // the composite index: a sorted chain of (key, id)
inline constexpr IndexType IndexTypeBTree = 5;     // a secondary B+tree

// A key as the indexes take it: the value in its field's row encoding (big-endian
// integers, byte strings cut or zero-padded to the field's width). Errors as for a row
// value: ErrFieldValueKind, ErrFieldValueRange; a type code that is not registered gives
// an empty key.
//
//   auto [key, err] = vorn::EncodeKey(vorn::FieldType_8byte, uint64_t{1000});
std::pair<Bytes, Error> EncodeKey(FieldType type, const Value& value);

}  // namespace vorn
