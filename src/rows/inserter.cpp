/*
 * Forwards an insert to its table and returns InsertRow's result unchanged.
 */
#include "vorn/inserter.h"

#include "catalog/table_state.h"

namespace vorn::core {

std::pair<uint64_t, Error> Inserter::Exec() { return table_->InsertRow(fields_); }

}  // namespace vorn::core
