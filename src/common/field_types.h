// Field types: the fixed registry of the ten column types, and the records that
// describe a column (FieldInfo) and one named value of a row (FieldValue).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::types {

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

// Width of the widest fixed byte type; nothing consults it.
inline constexpr uint16_t MaxInlineStringSize = 256;

struct TypeInfo {
  std::string_view Name;
  uint16_t Size;
  bool IsDynamic;
};

// The registered type of a code, or nullptr (also for any byte with bit 7 set).
const TypeInfo* LookupType(uint8_t code);
// Width in bytes of a registered code; 0 when the code is not registered.
uint16_t GetSize(uint8_t code);
// The dynamic flag of a registered code; false when the code is not registered.
bool IsDynamic(uint8_t code);

// One column of a table. The position in the table's master field list is the field id.
struct FieldInfo {
  types::FieldType FieldType = 0;
  std::string FieldName;  // raw bytes, compared byte for byte, no terminator
};

// The tagged value of one field: the kinds carried by codes 1, 2, 3, 4 and by the byte
// types, in that order.
using Value = std::variant<uint8_t, int16_t, int32_t, uint64_t, std::vector<uint8_t>>;

// One named value of a row, as passed to inserts and updates and returned by searches.
struct FieldValue {
  std::string FieldName;
  types::Value Value;
};

// Width of a row's field slots (without the version byte): 12 per dynamic field, GetSize
// of the type byte otherwise. Bit 7 is not cleared first, so a hidden field adds 0. The
// sum wraps at 16 bits (it cannot within the catalog's limits).
uint16_t CalcRowSize(std::span<const FieldInfo> fields);

}  // namespace vorn::types
