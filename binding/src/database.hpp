// The classes Database and Transaction: the synchronous Python face of one DbHandle.
//
// Every call converts its Python arguments first, holding the interpreter lock; then releases the
// interpreter lock while it waits for and holds the database lock and while the engine works
// (fsync included); and builds its Python result only after the database lock is released. So
// other Python threads run during engine work, and no thread ever waits for the interpreter lock
// while it holds the database lock.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <type_traits>

#include "db_handle.hpp"
#include "errors.hpp"

namespace zarnith::py {

struct DatabaseObject {
  PyObject_HEAD
  std::shared_ptr<DbHandle> handle;
};

// The classes, made for one module object (their module is `module`); new references.
PyObject* make_database_type(PyObject* module);
PyObject* make_transaction_type(PyObject* module);

// Runs `work` with the interpreter lock released and returns its result, taking the lock back
// afterwards. `work` must not touch Python objects and must release every database lock it takes
// before it returns.
template <class Work>
std::invoke_result_t<Work> without_gil(Work&& work) {
  struct TakeBack {
    PyThreadState* saved;
    ~TakeBack() { PyEval_RestoreThread(saved); }
  } take_back{PyEval_SaveThread()};
  return work();
}

// `work(const InnerDb&)` under read access, or `work(InnerDb&)` under write access, without the
// interpreter lock. `work` returns a Result or a CallResult; the access ends with it.
template <class Work>
auto with_read_access(DbHandle& handle, Work&& work) {
  using Value = typename std::invoke_result_t<Work, const InnerDb&>::value_type;
  return without_gil([&]() -> CallResult<Value> {
    auto access = handle.lock_inner_read();
    if (!access) return std::unexpected(std::move(access.error()));
    return work(access->db());
  });
}

template <class Work>
auto with_write_access(DbHandle& handle, Work&& work) {
  using Value = typename std::invoke_result_t<Work, InnerDb&>::value_type;
  return without_gil([&]() -> CallResult<Value> {
    auto access = handle.lock_inner_write();
    if (!access) return std::unexpected(std::move(access.error()));
    return work(access->db());
  });
}

}  // namespace zarnith::py
