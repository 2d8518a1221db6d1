// A statement: one row operation of a table (or one retention delete) under its
// database's lock, whose page changes, index definitions and counters are all kept or, on
// any error, all put back.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "catalog/index_meta_page.h"
#include "catalog/table_state.h"
#include "rows/table_impl.h"
#include "storage/page_store.h"
#include "vorn/errors.h"

namespace vorn::internal {

// Holds the database lock for one row operation and undoes the operation's page changes
// (and the in-memory index definitions) unless it is marked done.
class Statement {
 public:
  explicit Statement(TableImpl& t) : t_(t), s_(t.state) {
    if (t_.ctx != nullptr) lock_.emplace(t_.ctx->mu);
  }
  ~Statement() {
    if (begun_ && !done_) rollback();
  }
  // Error to return before anything is changed, if any.
  Error Check() const { return (t_.ctx != nullptr && t_.ctx->closed) ? ErrClosed : Error(); }
  // The same for an operation that writes.
  Error CheckWrite() const {
    if (Error e = Check()) return e;
    return (t_.ctx != nullptr && t_.ctx->readOnly) ? ErrReadOnly : Error();
  }
  void Begin() {
    const auto& metas = s_.indexMeta.Metas();
    if (metas.size() > entryPagesFew_.size()) entryPagesMany_.reserve(metas.size());
    for (size_t i = 0; i < metas.size(); i++) {
      if (i < entryPagesFew_.size()) {
        entryPagesFew_[i] = metas[i].EntryPage;
      } else {
        entryPagesMany_.push_back(metas[i].EntryPage);
      }
    }
    entryPageCount_ = metas.size();
    catalog_ = s_.indexMeta.GetMark();
    info_ = s_.info;
    if (t_.ctx != nullptr) t_.ctx->store->BeginStatement();
    begun_ = true;
  }
  // Ends the statement, keeping its changes. Inside a transaction the store may refuse
  // (ErrTransactionTooLarge): it has undone the pages, and the rest is undone here.
  Error Done() {
    done_ = true;
    if (t_.ctx == nullptr) return Error();
    if (Error e = t_.ctx->store->EndStatement()) {
      restoreMemory();
      return e;
    }
    return Error();
  }

 private:
  void restoreMemory() {
    auto& metas = s_.indexMeta.Metas();
    for (size_t i = 0; i < entryPageCount_ && i < metas.size(); i++) {
      metas[i].EntryPage = i < entryPagesFew_.size() ? entryPagesFew_[i] : entryPagesMany_[i - entryPagesFew_.size()];
    }
    // A definition made by the statement goes with it.
    s_.indexMeta.RollbackTo(catalog_);
    t_.router.Forget();
    s_.info = info_;
  }
  void rollback() {
    restoreMemory();
    if (t_.ctx != nullptr) t_.ctx->store->RollbackStatement();
  }

  TableImpl& t_;
  core::TableState& s_;
  std::optional<std::lock_guard<std::recursive_mutex>> lock_;
  // Each index's entry page as the statement found it (the first few without allocating).
  std::array<uint32_t, 8> entryPagesFew_{};
  std::vector<uint32_t> entryPagesMany_;
  size_t entryPageCount_ = 0;
  core::IndexMetaPage::Mark catalog_;
  core::TableInfo info_;
  bool begun_ = false, done_ = false;
};

}  // namespace vorn::internal
