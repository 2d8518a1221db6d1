#include "vorn/db.h"

#include "platform/clock.h"

namespace vorn::core {

std::pair<std::unique_ptr<DB>, Error> DB::Open(const std::string& path, const Options& opts) {
  StoreOptions so;
  so.fs = opts.fs;
  auto [store, err] = PageStore::Open(path, so);
  if (err) return {nullptr, err};

  std::unique_ptr<DB> db(new DB());
  db->opts_ = opts;
  db->store_ = std::move(store);
  db->ctx_.store = db->store_.get();
  db->tables_ = std::make_unique<TablePage>(db->store_->Handle());

  // A file without a catalog gets its first catalog page now; it reaches the file with
  // the first commit, like every other change.
  HeaderPage& header = db->store_->Header();
  if (header.TablePage == 0) {
    const uint32_t id = db->store_->Handle().NewPage();
    page::PageBuf buf{};
    if (Error e = db->tables_->InitHeader(id, buf)) return {nullptr, e};
    header.TablePage = id;
  }
  if (Error e = db->tables_->Init(header.TablePage)) return {nullptr, e};
  for (const auto& t : db->tables_->Tables()) db->adopt(*t);

  DB* raw = db.get();
  // The threshold commit runs inside the write that crossed it, on the writer's thread,
  // which already holds the lock; its result is dropped, and a failed commit keeps its
  // changes pending for the next one.
  db->store_->SetDirtyThreshold(opts.dirtyThreshold, [raw] { (void)raw->commitLocked(); });
  if (opts.autoCommitDelay.count() > 0) db->timer_ = std::make_unique<platform::Timer>([raw] { raw->timerCommit(); });
  return {std::move(db), Error()};
}

DB::~DB() { (void)Close(); }

void DB::adopt(Table& t) {
  t.ctx = &ctx_;
  // Every table, created now or loaded from the file, restarts the automatic commit
  // after each write, so no write waits for Close to become durable.
  t.SetOnWrite([this] { NotifyWrite(); });
}

std::pair<Table*, Error> DB::CreateTable(std::string_view name, std::span<const types::FieldInfo> fields) {
  std::lock_guard<std::recursive_mutex> lk(ctx_.mu);
  if (ctx_.closed) return {nullptr, ErrClosed};
  store_->BeginStatement();
  auto [table, err] = tables_->Create(name, fields);
  if (err) {
    store_->RollbackStatement();
    return {nullptr, err};
  }
  HeaderPage& header = store_->Header();
  header.TableCount++;
  header.ModifyTime = platform::NowNanos();
  store_->EndStatement();
  adopt(*table);
  return {table, Error()};
}

Table* DB::GetTable(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lk(ctx_.mu);
  if (ctx_.closed) return nullptr;
  return tables_->Find(name);
}

std::vector<Table*> DB::Tables() {
  std::lock_guard<std::recursive_mutex> lk(ctx_.mu);
  std::vector<Table*> out;
  if (ctx_.closed) return out;
  for (const auto& t : tables_->Tables())
    if (t->info.Live()) out.push_back(t.get());
  return out;
}

HeaderPage DB::Header() {
  std::lock_guard<std::recursive_mutex> lk(ctx_.mu);
  return store_->Header();
}

Error DB::Commit() {
  std::lock_guard<std::recursive_mutex> lk(ctx_.mu);
  if (ctx_.closed) return ErrClosed;
  return commitLocked();
}

Error DB::commitLocked() {
  // Row counters are kept in memory between commits; each commit carries them.
  for (const auto& t : tables_->Tables()) {
    if (!t->infoDirty) continue;
    t->infoDirty = false;  // first, as the save below may itself reach the threshold
    if (Error e = t->saveTableInfo()) {
      t->infoDirty = true;
      return e;
    }
  }
  return store_->Commit();
}

void DB::timerCommit() {
  std::lock_guard<std::recursive_mutex> lk(ctx_.mu);
  if (!ctx_.closed) (void)commitLocked();
}

void DB::NotifyWrite() {
  if (timer_) timer_->Restart(opts_.autoCommitDelay);
}

Error DB::Close() {
  // Stop the timer before taking the lock: a timer commit that is waiting for the lock
  // must be able to finish, and none may start afterwards.
  if (timer_) timer_->Stop();
  std::lock_guard<std::recursive_mutex> lk(ctx_.mu);
  if (ctx_.closed) return Error();
  ctx_.closed = true;
  Error err = commitLocked();
  Error cerr = store_->Close();
  return err ? err : cerr;
}

}  // namespace vorn::core
