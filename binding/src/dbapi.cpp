// The submodule `zarnith.dbapi`: a small read-only adapter in the manner of DB-API 2.0 over the SQL
// subset. `connect` opens a database file read-only with strict recovery and gives a Connection;
// a Connection makes Cursors (dbapi_cursor), each holding its own reference to the connection's
// Database object, so closing the connection leaves its cursors working and the file open until
// the last of them is gone. Nothing here writes: commit and rollback have nothing to do.
//
// The submodule holds `connect`, `Connection` and `Cursor` and nothing else. `connect` is bound to
// the `zarnith` module object whose exec made it, to find the classes in that module's state.
#include "arguments.hpp"
#include "binding_class.hpp"
#include "call_steps.hpp"
#include "db_operations.hpp"
#include "dbapi_cursor.hpp"
#include "errors.hpp"
#include "module_state.hpp"
#include "py_ref.hpp"
#include "submodules.hpp"

namespace zarnith::py {
namespace {

struct ConnectionObject {
  PyObject_HEAD
  PyObject* database;  // strong reference to the Database object; null once closed
};

ConnectionObject* as_connection(PyObject* object) { return reinterpret_cast<ConnectionObject*>(object); }

PyObject* connect(PyObject* zarnith, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"connect", {"path"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto path = arguments->path(0);
  if (!path) return nullptr;
  // As Database.open(path, read_only=True): a writer of the same file in this process is followed,
  // otherwise the file is read under the shared lock, and an unclean tail is refused, not repaired.
  auto inner = without_gil([&] { return InnerDb::open_file(*path, RecoveryMode::Strict, true); });
  if (!inner) return raise_db_error(std::move(inner.error()));
  ModuleState& state = *static_cast<ModuleState*>(PyModule_GetState(zarnith));
  PyRef database = PyRef::steal(wrap_database(state.database_type, std::move(*inner)));
  if (!database) return nullptr;
  PyTypeObject* type = state.dbapi_connection_type;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  as_connection(object)->database = database.release();
  return object;
}

PyObject* connection_close(PyObject* self, PyObject*) {
  Py_CLEAR(as_connection(self)->database);
  Py_RETURN_NONE;
}

PyObject* connection_commit(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* connection_rollback(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* connection_cursor(PyObject* self, PyObject*) {
  PyObject* database = as_connection(self)->database;
  if (database == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "connection is closed");
    return nullptr;
  }
  return new_cursor(module_state_of(Py_TYPE(self)).dbapi_cursor_type, database);
}

void connection_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(as_connection(self)->database);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kConnectDef =
    ZARNITH_FASTCALL_METHOD("connect", connect,
                            "connect(path)\n--\n\n"
                            "Open the database file at `path` read-only and return a Connection to it.");

PyMethodDef kConnectionMethods[] = {
    {"close", connection_close, METH_NOARGS,
     "close($self)\n--\n\nClose the connection; cursors made from it keep working."},
    {"commit", connection_commit, METH_NOARGS, "commit($self)\n--\n\nNothing to commit: the connection is read-only."},
    {"rollback", connection_rollback, METH_NOARGS,
     "rollback($self)\n--\n\nNothing to roll back: the connection is read-only."},
    {"cursor", connection_cursor, METH_NOARGS, "cursor($self)\n--\n\nA new Cursor on this connection's database."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kConnectionSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_methods, kConnectionMethods},
    {0, nullptr},
};

PyType_Spec kConnectionSpec = {"zarnith.dbapi.Connection", sizeof(ConnectionObject), 0, kBindingClassFlags,
                               kConnectionSlots};

}  // namespace

int add_dbapi_submodule(PyObject* zarnith) {
  ModuleState& state = *static_cast<ModuleState*>(PyModule_GetState(zarnith));
  PyRef dbapi = PyRef::steal(PyModule_New("dbapi"));
  if (!dbapi) return -1;
  PyRef function_module = PyRef::steal(PyUnicode_FromString("zarnith.dbapi"));
  if (!function_module) return -1;
  PyRef connect_function = PyRef::steal(PyCFunction_NewEx(&kConnectDef, zarnith, function_module.get()));
  PyRef connection_type = PyRef::steal(make_binding_class(zarnith, kConnectionSpec));
  PyRef cursor_type = PyRef::steal(make_cursor_type(zarnith));
  if (!connect_function || !connection_type || !cursor_type) return -1;
  if (PyObject_SetAttrString(dbapi.get(), "connect", connect_function.get()) < 0 ||
      PyObject_SetAttrString(dbapi.get(), "Connection", connection_type.get()) < 0 ||
      PyObject_SetAttrString(dbapi.get(), "Cursor", cursor_type.get()) < 0) {
    return -1;
  }
  state.dbapi_connection_type = reinterpret_cast<PyTypeObject*>(connection_type.release());
  state.dbapi_cursor_type = reinterpret_cast<PyTypeObject*>(cursor_type.release());
  return attach_submodule(zarnith, "dbapi", std::move(dbapi));
}

}  // namespace zarnith::py
