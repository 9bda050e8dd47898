// The three steps of a call that reaches the engine, and how each kind of database object runs them.
//
//   1. With the interpreter lock, on the calling thread: parse and convert the arguments, read the
//      collection's definition. Its errors are raised by the call itself.
//   2. Without the interpreter lock: take the handle's gate and lock, do the engine work, release
//      every database lock, and give a CallResult.
//   3. With the interpreter lock again, after the database lock is released: build the Python
//      result from step 2's value, or raise its error.
//
// A method does step 1 itself and hands steps 2 and 3 to `run_call`. On a Database (and on its
// collections, queries and transactions) run_call runs them in a row on the calling thread, with the
// interpreter lock released around step 2, and returns the result. On an AsyncDatabase (and its
// objects) it queues them on the worker pool and returns the awaitable of the result (async_util):
// step 1's errors come at the call, those of steps 2 and 3 at the await.
//
// Invariants: steps 2 and 3 hold no reference to a Python object (they may be destroyed on a worker
// thread without the interpreter lock; what step 3 needs is kept alive by the receiver). Step 2
// holds a database lock only inside itself, so no thread waits for the interpreter lock while it
// holds a database lock.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "async_util.hpp"
#include "db_handle.hpp"
#include "errors.hpp"
#include "module_state.hpp"

namespace zarnith::py {

// Runs `work` with the interpreter lock released and returns its result, taking the lock back
// afterwards. `work` must not touch Python objects and must release every database lock it takes
// before it returns.
template <class Work>
std::invoke_result_t<Work&> without_gil(Work&& work) {
  struct TakeBack {
    PyThreadState* saved;
    ~TakeBack() { PyEval_RestoreThread(saved); }
  } take_back{PyEval_SaveThread()};
  return work();
}

// Step 2 under read access of `handle`: `work(const InnerDb&)`, which gives a Result or a
// CallResult; the access ends with it. Shared, or exclusive while a transaction is open.
template <class Work>
auto under_read_access(std::shared_ptr<DbHandle> handle, Work work) {
  using Value = typename std::invoke_result_t<Work&, const InnerDb&>::value_type;
  return [handle = std::move(handle), work = std::move(work)]() mutable -> CallResult<Value> {
    auto access = handle->lock_inner_read();
    if (!access) return std::unexpected(std::move(access.error()));
    return work(access->db());
  };
}

// Step 2 under write (exclusive) access of `handle`: `work(InnerDb&)`, as above.
template <class Work>
auto under_write_access(std::shared_ptr<DbHandle> handle, Work work) {
  using Value = typename std::invoke_result_t<Work&, InnerDb&>::value_type;
  return [handle = std::move(handle), work = std::move(work)]() mutable -> CallResult<Value> {
    auto access = handle->lock_inner_write();
    if (!access) return std::unexpected(std::move(access.error()));
    return work(access->db());
  };
}

// Step 2 of an operation on the named collection under write access: the name resolved to its id
// (again: the collection may have changed since the call-time step), then `work(engine, id)`.
template <class Work>
auto write_to_collection(std::shared_ptr<DbHandle> handle, std::string collection, Work work) {
  using Outcome = std::invoke_result_t<Work&, Database&, CollectionId>;
  return under_write_access(std::move(handle),
                            [collection = std::move(collection), work = std::move(work)](InnerDb& db) mutable -> Outcome {
                              Database& engine = db.engine();
                              return work(engine, ZARNITH_TRY(engine.collection_id_named(collection)));
                            });
}

// The same under read access.
template <class Work>
auto read_from_collection(std::shared_ptr<DbHandle> handle, std::string collection, Work work) {
  using Outcome = std::invoke_result_t<Work&, const Database&, CollectionId>;
  return under_read_access(std::move(handle),
                           [collection = std::move(collection), work = std::move(work)](const InnerDb& db) -> Outcome {
                             const Database& engine = db.engine();
                             return work(engine, ZARNITH_TRY(engine.collection_id_named(collection)));
                           });
}

// Step 3 of a call whose step 2 gave `result`: its error raised, or its value given to `build`.
template <class T, class Build>
PyObject* build_result(CallResult<T> result, Build& build) {
  if (!result) return std::move(result.error()).raise();
  if constexpr (std::is_void_v<T>) {
    return build();
  } else {
    return build(std::move(*result));
  }
}

// Step 3 of the calls whose result is None.
inline constexpr auto build_none = [](auto&&...) -> PyObject* { Py_RETURN_NONE; };

// Whether `database_class` is AsyncDatabase, whose calls give awaitables, rather than Database.
inline bool is_async_database_class(PyTypeObject* database_class) {
  return database_class == module_state_of(database_class).async_database_type;
}

// Steps 2 (`work`, which gives a Result or a CallResult) and 3 (`build`) of a call on `receiver`, a
// database object of class `database_class` or an object made from one: their result now, or the
// awaitable of it, which keeps `receiver` alive until it is settled.
template <class Work, class Build>
PyObject* run_call(PyTypeObject* database_class, PyObject* receiver, Work work, Build build) {
  using Value = typename std::invoke_result_t<Work&>::value_type;
  if (!is_async_database_class(database_class)) return build_result(CallResult<Value>(without_gil(work)), build);
  return spawn_awaitable(
      [work = std::move(work), build = std::move(build)]() mutable -> Finish {
        return [result = CallResult<Value>(work()), build = std::move(build)]() mutable {
          return build_result(std::move(result), build);
        };
      },
      receiver);
}

// The same for a method of a database object.
template <class Work, class Build>
PyObject* run_call(PyObject* database, Work work, Build build) {
  return run_call(Py_TYPE(database), database, std::move(work), std::move(build));
}

}  // namespace zarnith::py
