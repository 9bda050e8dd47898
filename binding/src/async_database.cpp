/*
 * Defines the Python class zarnith.AsyncDatabase as a heap type made for one module object. Its
 * method table points at the same database_* functions and the same DatabaseObject layout that the
 * synchronous Database uses. Whether a call returns its value at once or an asyncio future is
 * decided inside those functions from the receiver's class: run_call compares it with the module
 * state's async_database_type. So the type made here must be the one stored there for its calls to
 * be queued on the worker pool. The table only wires names, flags and docstrings.
 */
#include "async_database.hpp"

#include "binding_class.hpp"
#include "db_operations.hpp"
#include "query.hpp"
#include "transactions.hpp"

namespace zarnith::py {
namespace {

// Each docstring opens with a signature line ended by "--\n\n", which CPython exposes as
// __text_signature__; $cls and $self mark the bound first parameter. The entries with METH_CLASS
// (the open* functions and restore_snapshot) receive the class instead of an instance. The null
// entry ends the table.
PyMethodDef kAsyncDatabaseMethods[] = {
    ZARNITH_CLASS_FASTCALL_METHOD("open", database_open,
                                  "open($cls, path, *, read_only=False, recovery=None)\n--\n\n"
                                  "Open (or create) the database file at `path`; awaitable."),
    {"open_in_memory", database_open_in_memory, METH_NOARGS | METH_CLASS,
     "open_in_memory($cls)\n--\n\nOpen a new, empty in-memory database; awaitable."},
    ZARNITH_CLASS_FASTCALL_METHOD("open_snapshot_bytes", database_open_snapshot_bytes,
                                  "open_snapshot_bytes($cls, data)\n--\n\n"
                                  "Open an in-memory database from a snapshot's bytes; awaitable."),
    ZARNITH_CLASS_FASTCALL_METHOD("open_snapshot", database_open_snapshot,
                                  "open_snapshot($cls, path)\n--\n\n"
                                  "Open an in-memory database from a snapshot file; awaitable."),
    ZARNITH_CLASS_FASTCALL_METHOD("restore_snapshot", database_restore_snapshot,
                                  "restore_snapshot($cls, snapshot_path, dest_path)\n--\n\n"
                                  "Atomically replace the database file at `dest_path` by a copy of the snapshot "
                                  "file; awaitable."),
    {"path", database_path, METH_NOARGS, "path($self)\n--\n\nThe database's path; awaitable."},
    ZARNITH_FASTCALL_METHOD("register_collection", database_register_collection,
                            "register_collection($self, name, fields_json, primary_field, indexes_json=None)\n--\n\n"
                            "Register a collection; awaits (collection id, schema version)."),
    {"collection_names", database_collection_names, METH_NOARGS,
     "collection_names($self)\n--\n\nThe names of the collections; awaitable."},
    ZARNITH_FASTCALL_METHOD("collection", database_collection,
                            "collection($self, name)\n--\n\nThe AsyncCollection of an existing collection."),
    ZARNITH_FASTCALL_METHOD("insert", database_insert,
                            "insert($self, collection_name, row)\n--\n\n"
                            "Insert a row, or replace the row with its primary key; awaitable."),
    ZARNITH_FASTCALL_METHOD("delete", database_delete,
                            "delete($self, collection_name, pk)\n--\n\nDelete the row with this primary key; awaitable."),
    ZARNITH_FASTCALL_METHOD("get", database_get,
                            "get($self, collection_name, pk)\n--\n\n"
                            "The row with this primary key as a dict, or None; awaitable."),
    ZARNITH_FASTCALL_METHOD("register_schema_version", database_register_schema_version,
                            "register_schema_version($self, collection_name, fields_json, indexes_json=None, "
                            "force=False)\n--\n\n"
                            "Register a new schema version of a collection; awaits its number."),
    ZARNITH_FASTCALL_METHOD("plan_schema_version", database_plan_schema_version,
                            "plan_schema_version($self, collection_name, fields_json, indexes_json=None)\n--\n\n"
                            "Judge a proposed schema version; awaits {'change', 'reason' (unless safe), 'steps'}."),
    ZARNITH_FASTCALL_METHOD("backfill_top_level_field", database_backfill_top_level_field,
                            "backfill_top_level_field($self, collection_name, field, value)\n--\n\n"
                            "Set a top-level field to `value` in every row of the collection; awaitable."),
    ZARNITH_FASTCALL_METHOD("backfill_field_at_path", database_backfill_field_at_path,
                            "backfill_field_at_path($self, collection_name, path, value)\n--\n\n"
                            "Set the field at `path` (a list of names) to `value` in every row; awaitable."),
    ZARNITH_FASTCALL_METHOD("rebuild_indexes", database_rebuild_indexes,
                            "rebuild_indexes($self, collection_name)\n--\n\n"
                            "Rebuild the collection's indexes from its rows; awaitable."),
    {"snapshot_bytes", database_snapshot_bytes, METH_NOARGS,
     "snapshot_bytes($self)\n--\n\nThe whole image of an in-memory database; awaitable."},
    ZARNITH_FASTCALL_METHOD("export_snapshot", database_export_snapshot,
                            "export_snapshot($self, dest_path)\n--\n\n"
                            "Write a snapshot file of the database to `dest_path`; awaitable."),
    ZARNITH_FASTCALL_METHOD("compact_to", database_compact_to,
                            "compact_to($self, dest_path)\n--\n\n"
                            "Write a compacted copy of the database file to `dest_path`; awaitable."),
    {"compact", database_compact, METH_NOARGS,
     "compact($self)\n--\n\nReplace the database file by a compacted copy of itself; awaitable."},
    {"checkpoint", database_checkpoint, METH_NOARGS, "checkpoint($self)\n--\n\nWrite a checkpoint; awaitable."},
    {"transaction", database_transaction, METH_NOARGS,
     "transaction($self)\n--\n\nAn async context manager for one transaction on this database."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_getset slot, so unlike the synchronous class this one has no recovery_info
// property. The dealloc is the database object's, matching the DatabaseObject layout of the spec
// below. The {0, nullptr} entry ends the slot list.
PyType_Slot kAsyncDatabaseSlots[] = {
    {Py_tp_doc, const_cast<char*>("Python `AsyncDatabase`: the Zarnith engine for asyncio, with its operations run "
                                  "on a thread pool.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(database_dealloc)},
    {Py_tp_methods, kAsyncDatabaseMethods},
    {0, nullptr},
};

// sizeof(DatabaseObject) gives instances the same layout as Database objects, which is what lets
// one set of functions serve both classes. kBindingClassFlags refuses direct construction; before
// Python 3.10 make_binding_class clears tp_new instead. Either way, instances come only from the
// class methods.
PyType_Spec kAsyncDatabaseSpec = {"zarnith.AsyncDatabase", sizeof(DatabaseObject), 0, kBindingClassFlags,
                                  kAsyncDatabaseSlots};

}  // namespace

// Gives a new reference, or null with an exception set when PyType_FromModuleAndSpec fails. The
// type is tied to `module`, so its functions can reach that module's state through
// module_state_of.
PyObject* make_async_database_type(PyObject* module) { return make_binding_class(module, kAsyncDatabaseSpec); }

}  // namespace zarnith::py
