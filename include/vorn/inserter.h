// A small builder for one row: collect named values, then insert them as one row.
//
//   auto [id, err] = table->Insert().Set("TS", uint64_t{6000}).Set("Age", int16_t{40}).Exec();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/errors.h"
#include "vorn/types.h"

namespace vorn {

class Table;

class Inserter {
 public:
  explicit Inserter(Table& table) : table_(&table) {}

  // Appends one named value; the type argument is accepted for symmetry with the field
  // definition and has no effect. Returns the inserter, so that calls chain.
  Inserter& Set(std::string_view field, Value value, FieldType typ = 0) {
    (void)typ;
    fields_.push_back({std::string(field), std::move(value)});
    return *this;
  }
  // Inserts the collected values as one row (the list is kept).
  std::pair<uint64_t, Error> Exec();

  const std::vector<FieldValue>& Fields() const { return fields_; }

 private:
  Table* table_;
  std::vector<FieldValue> fields_;
};

}  // namespace vorn
