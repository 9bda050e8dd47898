// A database's lifetime and its current state.
#include "db/fs_ops.hpp"
#include "db/registries.hpp"
#include "db/txn_staging.hpp"
#include "zarnith/database.hpp"

#include "db/registries.hpp"
#include "db/txn_staging.hpp"
#include "storage/storage.hpp"

namespace zarnith {

// A new database starts with an empty committed state.
Database::Database() : committed_(std::make_unique<DbState>()), shared_(std::make_unique<SharedCellRef>()) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

// Drops the staged transaction and its state, so none of its changes reach the committed state.
void Database::rollback() { staging_.reset(); }

// While a transaction is open, reads and writes go to its staged state. Otherwise they go to the
// committed state.
DbState& Database::current() { return staging_ ? staging_->state : *committed_; }
const DbState& Database::current() const { return staging_ ? staging_->state : *committed_; }

}  // namespace zarnith
