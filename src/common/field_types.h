// The registry of the ten column types: name, width and dynamic flag of each code. The
// codes themselves, and the records of a column and a value, are public (vorn/types.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/types.h"

namespace vorn::types {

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

// Width of a row's field slots (without the version byte): 12 per dynamic field, GetSize
// of the type byte otherwise. Bit 7 is not cleared first, so a hidden field adds 0. The
// sum wraps at 16 bits (it cannot within the catalog's limits).
uint16_t CalcRowSize(std::span<const FieldInfo> fields);

}  // namespace vorn::types
