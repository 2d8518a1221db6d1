#include "vorn/db.h"

#include <algorithm>

#include "db/check.h"
#include "db/db_impl.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "rows/table_impl.h"

namespace vorn {

using internal::DBImpl;
using internal::TableImpl;

DB::DB() : impl_(std::make_unique<DBImpl>()) {}

std::pair<std::unique_ptr<DB>, Error> DB::Open(const std::string& path, const Options& opts) {
  core::StoreOptions so;
  so.fs = opts.fs;
  so.poolCapacity = opts.bufferPoolCapacity;
  so.readOnly = opts.readOnly;
  auto [store, err] = core::PageStore::Open(path, so);
  if (err) return {nullptr, err};

  std::unique_ptr<DB> db(new DB());
  DBImpl& d = *db->impl_;
  d.opts = opts;
  d.store = std::move(store);
  d.ctx.store = d.store.get();
  d.ctx.readOnly = opts.readOnly;
  // From here on a failure gives the file up as found: ~DB must not commit (nor trim)
  // what this open has only begun.
  auto fail = [&d, &db](Error e) -> std::pair<std::unique_ptr<DB>, Error> {
    d.giveUpStore();
    db.reset();
    return {nullptr, e};
  };
  d.tables = std::make_unique<core::TablePage>(d.store->Handle());
  d.registry = std::make_unique<index::IndexRegistry>(btree::TreeOptions{opts.btreeFillFactor});

  // A file without a catalog gets its first catalog page now; it reaches the file with
  // the first commit, like every other change (and, read-only, it only lives in memory).
  core::HeaderPage& header = d.store->Header();
  if (header.TablePage == 0 && header.TableCount != 0) {
    return fail(Error::Corrupt(0, "header counts tables but names no table catalog"));
  }
  if (header.TablePage == 0) {
    const uint32_t id = d.store->Handle().NewPage();
    page::PageBuf buf{};
    if (Error e = d.tables->InitHeader(id, buf)) return fail(e);
    header.TablePage = id;
  }
  if (Error e = d.tables->Init(header.TablePage)) return fail(e);
  for (const auto& t : d.tables->Tables()) d.handleOf(*t);

  // A read-only database never commits: it has neither a threshold nor a timer.
  if (opts.readOnly) return {std::move(db), Error()};
  DBImpl* raw = &d;
  // The threshold commit runs inside the write that crossed it, on the writer's thread,
  // which already holds the lock.
  d.store->SetDirtyThreshold(opts.dirtyThreshold, [raw] { raw->commitInBackground(); });
  d.store->SetTransactionLimit(opts.maxTransactionPages);
  if (opts.autoCommitDelay.count() > 0) d.timer = std::make_unique<platform::Timer>([raw] { raw->timerCommit(); });
  return {std::move(db), Error()};
}

DB::~DB() { (void)Close(); }

void DBImpl::giveUpStore() {
  ctx.closed = true;
  ctx.store = nullptr;
  // The store's destructor abandons the file without writing.
  store.reset();
}

Table* DBImpl::handleOf(core::TableState& state) {
  for (const auto& h : handles)
    if (&TableImpl::Of(*h).state == &state) return h.get();
  handles.push_back(TableImpl::NewTable(state, *registry, &ctx));
  // Every table, created now or loaded from the file, restarts the automatic commit
  // after each write, so no write waits for Close to become durable.
  TableImpl::Of(*handles.back()).onWrite = [this] { NotifyWrite(); };
  return handles.back().get();
}

std::pair<Table*, Error> DB::CreateTable(std::string_view name, std::span<const FieldInfo> fields) {
  DBImpl& d = *impl_;
  std::lock_guard<std::recursive_mutex> lk(d.ctx.mu);
  if (d.ctx.closed) return {nullptr, ErrClosed};
  if (d.ctx.readOnly) return {nullptr, ErrReadOnly};
  // A rollback could not take a table out of the catalog in memory.
  if (d.txn) return {nullptr, ErrTransactionOpen};
  d.store->BeginStatement();
  auto [table, err] = d.tables->Create(name, fields);
  if (err) {
    d.store->RollbackStatement();
    return {nullptr, err};
  }
  core::HeaderPage& header = d.store->Header();
  header.TableCount++;
  header.ModifyTime = platform::NowNanos();
  d.store->EndStatement();
  Table* handle = d.handleOf(*table);
  // A new table is a write: the automatic commit makes it durable as it does a row.
  d.NotifyWrite();
  return {handle, Error()};
}

Table* DB::GetTable(std::string_view name) {
  DBImpl& d = *impl_;
  std::lock_guard<std::recursive_mutex> lk(d.ctx.mu);
  if (d.ctx.closed) return nullptr;
  core::TableState* t = d.tables->Find(name);
  return t == nullptr ? nullptr : d.handleOf(*t);
}

std::vector<Table*> DB::Tables() {
  DBImpl& d = *impl_;
  std::lock_guard<std::recursive_mutex> lk(d.ctx.mu);
  std::vector<Table*> out;
  if (d.ctx.closed) return out;
  for (const auto& t : d.tables->Tables())
    if (t->info.Live()) out.push_back(d.handleOf(*t));
  return out;
}

core::HeaderPage DBImpl::Header() {
  std::lock_guard<std::recursive_mutex> lk(ctx.mu);
  return store ? store->Header() : core::HeaderPage{};
}

Error DB::Commit() {
  DBImpl& d = *impl_;
  std::lock_guard<std::recursive_mutex> lk(d.ctx.mu);
  if (d.ctx.closed) return ErrClosed;
  // Nothing can be pending on a read-only database.
  if (d.ctx.readOnly) return Error();
  if (d.txn) return ErrTransactionOpen;
  return d.commitLocked();
}

std::pair<Transaction, Error> DB::Begin() {
  DBImpl& d = *impl_;
  std::lock_guard<std::recursive_mutex> lk(d.ctx.mu);
  if (d.ctx.closed) return {Transaction(), ErrClosed};
  if (d.ctx.readOnly) return {Transaction(), ErrReadOnly};
  if (d.txn) return {Transaction(), ErrTransactionOpen};
  DBImpl::Txn t{++d.txnSerial, {}};
  for (const auto& st : d.tables->Tables()) {
    t.tables.push_back(DBImpl::TableMark{st.get(), st->info, st->infoDirty, st->indexMeta.GetMark(),
                                         st->indexMeta.Metas()});
  }
  d.store->BeginTransaction();
  d.txn = std::move(t);
  return {Transaction(&d, d.txn->serial), Error()};
}

void DBImpl::rollbackTxn() {
  for (TableMark& m : txn->tables) {
    core::TableState& st = *m.state;
    st.info = m.info;
    st.infoDirty = m.infoDirty;
    st.indexMeta.RollbackTo(m.catalog);
    auto& metas = st.indexMeta.Metas();
    for (size_t i = 0; i < metas.size() && i < m.metas.size(); i++) metas[i] = m.metas[i];
  }
  for (const auto& h : handles) TableImpl::Of(*h).router.Forget();
  txn.reset();
  store->RollbackTransaction();
}

Error DBImpl::commitTxn() {
  txn.reset();
  store->EndTransaction();
  return commitLocked();
}

Transaction::~Transaction() { (void)Rollback(); }

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    (void)Rollback();
    db_ = other.db_;
    serial_ = other.serial_;
    other.db_ = nullptr;
  }
  return *this;
}

bool Transaction::Open() const {
  if (db_ == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lk(db_->ctx.mu);
  return !db_->ctx.closed && db_->txnOpen(serial_);
}

Error Transaction::Commit() {
  if (db_ == nullptr) return ErrTransactionDone;
  DBImpl& d = *db_;
  db_ = nullptr;
  std::lock_guard<std::recursive_mutex> lk(d.ctx.mu);
  if (d.ctx.closed) return ErrClosed;
  if (!d.txnOpen(serial_)) return ErrTransactionDone;
  return d.commitTxn();
}

Error Transaction::Rollback() {
  if (db_ == nullptr) return ErrTransactionDone;
  DBImpl& d = *db_;
  db_ = nullptr;
  std::lock_guard<std::recursive_mutex> lk(d.ctx.mu);
  if (d.ctx.closed) return ErrClosed;
  if (!d.txnOpen(serial_)) return ErrTransactionDone;
  d.rollbackTxn();
  // Changes made before the group may still wait for the automatic commit.
  d.NotifyWrite();
  return Error();
}

Error DBImpl::saveCounters() {
  // Row counters are kept in memory between commits; each commit carries them.
  for (const auto& t : tables->Tables()) {
    if (!t->infoDirty) continue;
    t->infoDirty = false;  // first, as the save below may itself reach the threshold
    if (Error e = t->saveTableInfo()) {
      t->infoDirty = true;
      return e;
    }
  }
  return Error();
}

Error DBImpl::commitLocked() {
  // Whatever the outcome, the next write opens a new window for the automatic commit:
  // a failing disk is retried at that pace, not after every write.
  firstUncommitted.reset();
  atBound = false;
  if (Error e = saveCounters()) return e;
  return store->Commit();
}

void DBImpl::commitInBackground() {
  // An open transaction is committed whole by its own Commit, never in part.
  if (txn) return;
  // See the declaration: a failure leaves the changes pending for the next commit.
  (void)commitLocked();
}

void DBImpl::timerCommit() {
  std::lock_guard<std::recursive_mutex> lk(ctx.mu);
  // The deadline has passed: a write from here on arms the timer again (when a transaction
  // holds the commit back, at a bound already past, as before).
  atBound = false;
  if (!ctx.closed) commitInBackground();
}

namespace {

// t + d for d > 0, or the clock's last instant when the sum would overflow.
std::chrono::steady_clock::time_point addDelay(std::chrono::steady_clock::time_point t, std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  const auto room = Clock::time_point::max() - t;
  if (d >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

std::chrono::steady_clock::time_point DBImpl::commitDeadline(std::chrono::steady_clock::time_point now) const {
  auto deadline = addDelay(now, opts.autoCommitDelay);
  // Once the bound is the earlier deadline it is passed as it is: every later write then
  // names the same instant, and the timer's thread is not woken write after write.
  if (opts.maxCommitDelay.count() > 0 && firstUncommitted) {
    deadline = std::min(deadline, addDelay(*firstUncommitted, opts.maxCommitDelay));
  }
  return deadline;
}

void DBImpl::NotifyWrite() {
  if (!timer || atBound) return;
  const auto now = std::chrono::steady_clock::now();
  if (!firstUncommitted) firstUncommitted = now;
  timer->RestartAt(commitDeadline(now));
  // now + autoCommitDelay is never earlier than the bound then: the deadline is the bound.
  atBound = opts.maxCommitDelay.count() > 0 && opts.maxCommitDelay <= opts.autoCommitDelay;
}

Error DB::Close() {
  DBImpl& d = *impl_;
  // Stop the timer before taking the lock: a timer commit that is waiting for the lock
  // must be able to finish, and none may start afterwards.
  if (d.timer) d.timer->Stop();
  std::lock_guard<std::recursive_mutex> lk(d.ctx.mu);
  if (d.ctx.closed) return Error();
  if (d.ctx.readOnly) {
    d.giveUpStore();
    return Error();
  }
  // An open transaction never reaches the file: Close commits what came before it.
  if (d.txn) d.rollbackTxn();
  d.ctx.closed = true;
  // Counters that cannot be written back leave the changes unfit to commit: the store's
  // own Close would commit the rows without them, and a stale NextRowID would hand their
  // ids out again. The file stays at its last commit.
  if (Error err = d.saveCounters()) {
    d.giveUpStore();
    return err;
  }
  // A final commit that fails is not tried again behind the error (the store's own Close
  // would): the caller is told the file stays at its last commit, and may redo its work.
  if (Error err = d.commitLocked()) {
    d.giveUpStore();
    return err;
  }
  return d.store->Close();
}

// The integrity check; its engine is in db/check.cpp.
std::pair<CheckReport, Error> DB::Check() {
  DBImpl& d = *impl_;
  std::lock_guard<std::recursive_mutex> lk(d.ctx.mu);
  if (d.ctx.closed) return {CheckReport{}, ErrClosed};
  auto [survey, err] = inspect::Inspect(d, inspect::SurveyOptions{.expectNoLog = d.ctx.readOnly});
  return {std::move(survey.report), err};
}

}  // namespace vorn
