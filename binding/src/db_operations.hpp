// The database object, and each operation of the classes Database and AsyncDatabase, written once.
//
// A Database and an AsyncDatabase are both a DatabaseObject: a shared handle (db_handle), which
// every collection, query, transaction and pending worker step made from the object shares, so the
// engine database stays open until the last of them is gone.
//
// Each function below is the method of the same name in both classes. Its call-time step parses
// the arguments, converts values and schema JSON and reads the collection's definition; its engine
// step and result step go to `run_call` (call_steps), which runs them now for a Database and
// returns an awaitable for an AsyncDatabase. A class method chooses by the class it is called on.
#pragma once

#include <Python.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db_handle.hpp"
#include "zarnith/catalog.hpp"
#include "zarnith/row_value.hpp"
#include "zarnith/scalar.hpp"

namespace zarnith::py {

struct DatabaseObject {
  PyObject_HEAD
  std::shared_ptr<DbHandle> handle;
};

// A new database object of `type` (Database or AsyncDatabase) owning `inner`, in a handle of its own.
PyObject* wrap_database(PyTypeObject* type, InnerDb inner);

// The handle of a Database or AsyncDatabase object.
const std::shared_ptr<DbHandle>& database_handle(PyObject* database);

// The collection's catalog entry, read with the interpreter lock released; nothing, with the
// exception raised, on failure.
std::optional<std::shared_ptr<const CollectionInfo>> collection_info_of(DbHandle& handle, const std::string& name);

// The steps of get, insert and delete after their arguments are read, for `database` (a Database
// or AsyncDatabase) and its typed-model collections. `receiver` is the object the call was made
// on, kept alive until an awaitable is settled; the result is the call's (or its awaitable).

// `pk` as the primary key of the named collection: ValueError "collection has no primary key" or
// "primary field not in schema", or the conversion's error.
std::optional<ScalarValue> primary_key_from_py(DbHandle& handle, const std::string& collection, PyObject* pk);
// Builds the result of a found row, with the interpreter lock, on the thread that finishes the call.
// It holds no Python reference of its own.
using RowFinish = std::move_only_function<PyObject*(const RowTree&)>;
// The row with primary key `pk` given to `finish`, or None when there is none.
PyObject* get_row(PyObject* database, PyObject* receiver, std::string collection, PyObject* pk, RowFinish finish);
// Inserts (or replaces) the row of `dict`, converted against the collection's current fields.
PyObject* insert_row(PyObject* database, PyObject* receiver, std::string collection, PyObject* dict);
// Deletes the row with primary key `pk`.
PyObject* delete_row(PyObject* database, PyObject* receiver, std::string collection, PyObject* pk);

// Class methods.
PyObject* database_open(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_open_in_memory(PyObject* cls, PyObject*);
PyObject* database_open_snapshot_bytes(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_open_snapshot(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_restore_snapshot(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Reads.
PyObject* database_path(PyObject* self, PyObject*);
PyObject* database_recovery_info(PyObject* self, void*);  // a property, of Database only
PyObject* database_collection_names(PyObject* self, PyObject*);
PyObject* database_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_plan_schema_version(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_snapshot_bytes(PyObject* self, PyObject*);

// Writes.
PyObject* database_register_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_register_schema_version(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames);
PyObject* database_backfill_top_level_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);
PyObject* database_backfill_field_at_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);
PyObject* database_rebuild_indexes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Maintenance.
PyObject* database_export_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_compact_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* database_compact(PyObject* self, PyObject*);
PyObject* database_checkpoint(PyObject* self, PyObject*);

// The last reference to the handle closes the engine database and releases its file locks.
void database_dealloc(PyObject* self);

}  // namespace zarnith::py
