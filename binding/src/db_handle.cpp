/*
 * Implements the handle's lock and transaction gate. Readers share `inner` while no transaction is
 * open and take it exclusively otherwise. Writers always take it exclusively, and each path checks
 * the gate only once the lock is held. A lease begins the engine transaction and sets the gate
 * record under the exclusive lock, and `finish` or `abandon` ends it and clears the record in that
 * same hold.
 */
#include "db_handle.hpp"

namespace zarnith::py {
namespace {

std::atomic<std::uint64_t> next_txn_token{1};

}  // namespace

CallError DbHandle::blocked_by_foreign_transaction() {
  return CallError::runtime(
      "operation blocked: a transaction is open on this database handle; finish or roll back the transaction first");
}

bool DbHandle::gate_admits_calling_thread() const {
  if (active_txn_token_.load(std::memory_order_relaxed) == 0) return true;
  return txn_is_async_ || txn_owner_ == std::this_thread::get_id();
}

CallResult<ReadAccess> DbHandle::lock_inner_read() {
  for (;;) {
    // An unlocked look that already sees a transaction goes straight to exclusive access, because
    // readers must not race its staged state.
    if (active_txn_token_.load(std::memory_order_acquire) != 0) {
      std::unique_lock lock(inner_mutex_);
      if (!gate_admits_calling_thread()) return std::unexpected(blocked_by_foreign_transaction());
      return ReadAccess(std::move(lock), inner_);
    }
    std::shared_lock lock(inner_mutex_);
    // Rechecked under the shared lock: still 0 means no transaction can open while this lock is
    // held.
    if (active_txn_token_.load(std::memory_order_relaxed) == 0) return ReadAccess(std::move(lock), inner_);
    // A transaction began between the look and the lock.
    if (!gate_admits_calling_thread()) return std::unexpected(blocked_by_foreign_transaction());
  }
}

CallResult<WriteAccess> DbHandle::lock_inner_write() {
  std::unique_lock lock(inner_mutex_);
  if (!gate_admits_calling_thread()) return std::unexpected(blocked_by_foreign_transaction());
  return WriteAccess(std::move(lock), inner_);
}

CallResult<std::shared_ptr<const CollectionInfo>> DbHandle::collection_info(std::string_view name) {
  auto access = lock_inner_read();
  if (!access) return std::unexpected(std::move(access.error()));
  auto info = access->db().engine().collection_named(name);
  if (!info) return std::unexpected(std::move(info.error()));
  return std::move(*info);
}

CallResult<TxnGateLease> TxnGateLease::acquire(std::shared_ptr<DbHandle> handle, bool is_async) {
  // No gate check: the caller becomes the owner of the transaction it begins, and a transaction
  // already open (anyone's) makes the engine refuse before the gate record is touched.
  std::unique_lock lock(handle->inner_mutex_);
  if (auto begun = handle->inner_.engine().begin_transaction(); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  // Relaxed ordering is enough here because only uniqueness matters; the release store below
  // publishes the owner and async flag with the token.
  std::uint64_t token = next_txn_token.fetch_add(1, std::memory_order_relaxed);
  handle->txn_owner_ = std::this_thread::get_id();
  handle->txn_is_async_ = is_async;
  handle->active_txn_token_.store(token, std::memory_order_release);
  return TxnGateLease(std::move(handle), token);
}

Status TxnGateLease::end(InnerDb& db, bool rollback) const {
  Status finished = db.finish_transaction(rollback);
  // The gate clears even when the commit failed, so the transaction counts as over either way.
  handle_->txn_owner_ = std::thread::id();
  handle_->txn_is_async_ = false;
  handle_->active_txn_token_.store(0, std::memory_order_release);
  return finished;
}

CallResult<void> TxnGateLease::finish(bool rollback) const {
  auto access = handle_->lock_inner_write();
  if (!access) return std::unexpected(std::move(access.error()));
  // A different token, 0 or a later transaction's, means this lease's transaction already ended.
  if (handle_->active_txn_token_.load(std::memory_order_relaxed) != token_) {
    if (rollback) return {};
    return std::unexpected(CallError(TransactionError{TransactionError::Kind::NoActiveTransaction}));
  }
  return end(access->db(), rollback);
}

void TxnGateLease::abandon() const {
  std::unique_lock lock(handle_->inner_mutex_);
  // Matching the token ensures a later transaction on the same handle is never rolled back by a
  // stale lease.
  if (handle_->active_txn_token_.load(std::memory_order_relaxed) == token_) (void)end(handle_->inner_, true);
}

}  // namespace zarnith::py
