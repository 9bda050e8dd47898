// DbHandle: the one door through which Python objects reach an engine database.
//
// A handle owns an InnerDb and adds two things the engine lacks. A reader-writer lock, `inner`:
// reads share it; writes, schema changes, maintenance and transaction steps hold it alone; and
// while a transaction is open reads hold it alone too, since they see, and must not race, the
// transaction's staged state. And the transaction gate: while a transaction is open, only the
// thread that began it may use the handle (for an asyncio transaction, any thread: the asyncio
// layer serialises its work itself); every other thread is refused with the RuntimeError
// "operation blocked: ...".
//
// Invariants:
// - The gate record (token, owner thread, async flag) changes only while `inner` is held
//   exclusively, in the same step as the engine transaction it describes: the token is non-zero
//   exactly while a transaction begun through a lease is open in the engine. A gate check made
//   while holding `inner`, shared or exclusive, therefore sees a settled gate.
// - The token is also read without the lock, to choose shared or exclusive access and to tell
//   whether a lease is still current; a choice made that way is confirmed once the lock is held.
// - `inner` is the outermost lock: the engine's own locks nest inside it, and it is never held
//   across Python code or while waiting for the interpreter lock.
// - Tokens come from one process-wide counter that starts at 1, so a token names one transaction
//   of the process and 0 names none.
//
// Nothing here touches Python: these functions run with the interpreter lock released (the
// synchronous API) or on worker threads that never held it (the asyncio API).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <variant>

#include "errors.hpp"
#include "inner_db.hpp"
#include "zarnith/catalog.hpp"

namespace zarnith::py {

// Read access to the InnerDb: shared, or exclusive while a transaction is open.
class ReadAccess {
 public:
  const InnerDb& db() const { return *db_; }

 private:
  friend class DbHandle;
  using Lock = std::variant<std::shared_lock<std::shared_mutex>, std::unique_lock<std::shared_mutex>>;
  ReadAccess(Lock lock, const InnerDb& db) : lock_(std::move(lock)), db_(&db) {}
  Lock lock_;
  const InnerDb* db_;
};

// Exclusive access to the InnerDb.
class WriteAccess {
 public:
  InnerDb& db() const { return *db_; }

 private:
  friend class DbHandle;
  WriteAccess(std::unique_lock<std::shared_mutex> lock, InnerDb& db) : lock_(std::move(lock)), db_(&db) {}
  std::unique_lock<std::shared_mutex> lock_;
  InnerDb* db_;
};

class DbHandle {
 public:
  explicit DbHandle(InnerDb inner) : inner_(std::move(inner)) {}
  DbHandle(const DbHandle&) = delete;
  DbHandle& operator=(const DbHandle&) = delete;

  // Gate check, then `inner` shared (exclusive while a transaction is open).
  CallResult<ReadAccess> lock_inner_read();
  // Gate check, then `inner` exclusive.
  CallResult<WriteAccess> lock_inner_write();

  // The catalog entry of the named collection, under read access; an unknown name is the engine's
  // schema error.
  CallResult<std::shared_ptr<const CollectionInfo>> collection_info(std::string_view name);

 private:
  friend class TxnGateLease;

  // Whether the calling thread may use the handle; `inner` must be held.
  bool gate_admits_calling_thread() const;
  static CallError blocked_by_foreign_transaction();

  std::shared_mutex inner_mutex_;
  InnerDb inner_;
  // The gate record; see the invariants above.
  std::atomic<std::uint64_t> active_txn_token_{0};
  std::thread::id txn_owner_;
  bool txn_is_async_ = false;
};

// The lease of one transaction begun through a handle, named by its token. A lease is a value: it
// names the transaction but does not end it by going away; `finish` or `abandon` does. Once its
// transaction has ended, a lease is inert.
class TxnGateLease {
 public:
  // Begins an engine transaction on the handle for the calling thread, which becomes the gate's
  // owner (with `is_async`, the gate admits every thread). The engine refuses a second transaction
  // while one is open, whoever began it; such a refusal leaves the open one's gate record intact.
  static CallResult<TxnGateLease> acquire(std::shared_ptr<DbHandle> handle, bool is_async);

  // Commits, or rolls back, and opens the gate. The transaction is over afterwards even when its
  // commit failed (the error is returned once, here). A thread the gate refuses changes nothing.
  // When this lease's transaction has already ended there is nothing to commit (the engine's "no
  // active transaction" error) and nothing to roll back (success).
  CallResult<void> finish(bool rollback) const;
  // Rolls the transaction back if it is still open, from any thread: for a transaction whose
  // owner can no longer end it.
  void abandon() const;

  // Whether this lease's transaction is still open (read without the lock: a hint, exact once
  // the lease's own thread has finished or abandoned it).
  bool is_current() const { return handle_->active_txn_token_.load(std::memory_order_acquire) == token_; }
  std::uint64_t token() const { return token_; }

 private:
  TxnGateLease(std::shared_ptr<DbHandle> handle, std::uint64_t token) : handle_(std::move(handle)), token_(token) {}
  // Ends the transaction and clears the gate; `inner` must be held exclusively and the
  // transaction must be this lease's.
  Status end(InnerDb& db, bool rollback) const;

  std::shared_ptr<DbHandle> handle_;
  std::uint64_t token_;
};

}  // namespace zarnith::py
