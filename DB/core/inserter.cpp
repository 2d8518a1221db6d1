/*
 * Runs an insert by handing the held fields to the table's InsertRow.
 */
#include "DB/core/inserter.h"

#include "DB/core/Table.h"

namespace vorn::core {

std::pair<uint64_t, Error> Inserter::Exec() { return table_->InsertRow(fields_); }

}  // namespace vorn::core
