// What stands behind an application's Table: the table's state in the catalog, the router
// to its indexes, and what it shares with its database. The layers that need a table's
// insides reach them here; the public Table keeps them private.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "catalog/table_state.h"
#include "index/registry.h"
#include "rows/db_context.h"
#include "rows/router.h"
#include "rows/row_codec.h"
#include "vorn/table.h"

namespace vorn::internal {

struct TableImpl {
  // state and registry outlive the table; ctx is nullptr for a table outside a database
  // (then no lock is taken and no statement undo is kept).
  TableImpl(core::TableState& state, const index::IndexRegistry& registry, core::DBContext* ctx)
      : state(state), router(state, registry), ctx(ctx) {}

  // A new public handle over state.
  static std::unique_ptr<Table> NewTable(core::TableState& state, const index::IndexRegistry& registry,
                                         core::DBContext* ctx) {
    return std::unique_ptr<Table>(new Table(std::make_unique<TableImpl>(state, registry, ctx)));
  }
  static TableImpl& Of(Table& t) { return *t.impl_; }
  static const TableImpl& Of(const Table& t) { return *t.impl_; }

  core::TableState& state;
  core::Router router;
  core::DBContext* ctx;
  // Called after each successful row change (the database restarts its commit timer).
  std::function<void()> onWrite;

  // The row layout of the table's active version, made on first use and again whenever
  // the version or the number of fields is not the one it was made for; errors as
  // layoutOf's. The caller holds the database lock.
  std::pair<const core::RowLayout*, Error> Layout() {
    if (!layout || layout->version != state.activeVersion || layout->byField.size() != state.Field.size()) {
      layout.reset();
      auto [l, err] = core::layoutOf(state);
      if (err) return {nullptr, err};
      layout = std::move(l);
    }
    return {&*layout, Error()};
  }

 private:
  std::optional<core::RowLayout> layout;
};

}  // namespace vorn::internal
