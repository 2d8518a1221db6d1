/*
 * Checks the field type registry, from single code lookups to the row size summed over a field
 * list.
 */
#include "common/field_types.h"

#include <gtest/gtest.h>

namespace vorn::types {
namespace {

TEST(FieldTypes, RegistryLookups) {
  // Codes outside 1 to 10, including 4 and 10 with the top bit set, give size 0 and not dynamic.
  struct Case {
    uint8_t code;
    uint16_t size;
    bool dynamic;
  } cases[] = {
      {1, 1, false},  {2, 2, false},  {3, 4, false},   {4, 8, false},    {5, 16, false},
      {6, 32, false}, {7, 64, false}, {8, 128, false}, {9, 256, false},  {10, 12, true},
      {0, 0, false},  {11, 0, false}, {127, 0, false}, {0x84, 0, false}, {0x8A, 0, false},
  };
  for (const Case& c : cases) {
    // Without the cast, a uint8_t would print as a character.
    EXPECT_EQ(GetSize(c.code), c.size) << int(c.code);
    EXPECT_EQ(IsDynamic(c.code), c.dynamic) << int(c.code);
  }
  EXPECT_EQ(LookupType(4)->Name, "int64");
  EXPECT_EQ(LookupType(10)->Name, "dynamic");
}

TEST(FieldTypes, CalcRowSize) {
  struct Case {
    std::vector<FieldInfo> fields;
    uint16_t want;
  } cases[] = {
      {{{4, "a"}, {6, "b"}, {2, "c"}}, 42},
      {{{10, "d"}}, 12},
      {{}, 0},
      {{{4, "a"}, {0x8A, "hidden"}, {0x84, "hidden8"}}, 8},  // hidden fields add nothing
  };
  // The first case sums 8 + 32 + 2 = 42.
  for (const Case& c : cases) EXPECT_EQ(CalcRowSize(c.fields), c.want);
}

}  // namespace
}  // namespace vorn::types
