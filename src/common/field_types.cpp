/*
 * Answers type queries from a constant table indexed by type code; sizes and flags go through
 * LookupType's range check, so an unregistered code gives 0 or false.
 */
#include "common/field_types.h"

#include <array>

namespace vorn::types {

namespace {

// Indexed by code; entry 0 is unused. Fixed at compile time, so readable from any thread.
constexpr std::array<TypeInfo, 11> typeRegistry = {{
    {"", 0, false},
    {"int8", 1, false},
    {"int16", 2, false},
    {"int32", 4, false},
    {"int64", 8, false},
    {"16byte", 16, false},
    {"32byte", 32, false},
    {"64byte", 64, false},
    {"128byte", 128, false},
    {"256byte", 256, false},
    {"dynamic", 12, true},
}};

}  // namespace

const TypeInfo* LookupType(uint8_t code) {
  // Codes 1..10 pass; a hidden int32 byte, 0x83, is 131 and gets nullptr.
  if (code == 0 || code >= typeRegistry.size()) return nullptr;
  return &typeRegistry[code];
}

uint16_t GetSize(uint8_t code) {
  const TypeInfo* t = LookupType(code);
  return t ? t->Size : 0;
}

bool IsDynamic(uint8_t code) {
  const TypeInfo* t = LookupType(code);
  return t && t->IsDynamic;
}

uint16_t CalcRowSize(std::span<const FieldInfo> fields) {
  uint16_t sum = 0;
  for (const FieldInfo& f : fields) {
    // An int64 and a dynamic field add up to 8 + 12 = 20.
    sum = static_cast<uint16_t>(sum + (IsDynamic(f.FieldType) ? 12 : GetSize(f.FieldType)));
  }
  return sum;
}

}  // namespace vorn::types
