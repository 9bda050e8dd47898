// The extension module `zarnith`: multi-phase initialisation. The exec step adds the module's
// attributes in a fixed order (the docstring comes with the module definition); a failing step
// fails the import. Each exec makes classes of its own, kept in the module's state; the exception
// classes exist once per process and every module object exposes the same ones.
#include <Python.h>

#include "async_database.hpp"
#include "async_query.hpp"
#include "database.hpp"
#include "errors.hpp"
#include "module_state.hpp"
#include "py_ref.hpp"
#include "query.hpp"
#include "submodules.hpp"
#include "transactions.hpp"

#ifndef ZARNITH_VERSION
#error "ZARNITH_VERSION must be defined by the build (from the project version)"
#endif

namespace zarnith::py {
namespace {

constexpr const char* kModuleDoc =
    "Bindings of Zarnith, a typed embedded database.\n"
    "\n"
    "Import ``Database`` (with ``open``, ``register_collection``, ``insert``, ``get``, ...) or\n"
    "``AsyncDatabase`` for asyncio (``await AsyncDatabase.open(...)``). Reads on one handle may run\n"
    "concurrently; writes and open transactions are exclusive. The experimental ``zarnith.dbapi``\n"
    "module provides a small read-only DB-API 2.0 adapter (minimal SELECT subset). The package's\n"
    "readme documents ``fields_json`` and the error mapping.\n";

// The interpreter allocates this block, sizeof(ModuleState) bytes, zero-filled, for each module
// object made from kModule.
ModuleState& state_of(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

// Adds a class made by `make` as `name`, keeping it in `slot` of the module state.
int add_class(PyObject* module, const char* name, PyObject* (*make)(PyObject*), PyTypeObject*& slot) {
  // Each make function returns a new class, or null with an exception set, which the empty PyRef
  // reports.
  PyRef type = PyRef::steal(make(module));
  if (!type || PyObject_SetAttrString(module, name, type.get()) < 0) return -1;
  // Stored only after the attribute is set, so on failure the slot stays null and the PyRef drops
  // the class. On success, the module attribute and this slot each hold a reference, and
  // clear_module drops the slot's reference.
  slot = reinterpret_cast<PyTypeObject*>(type.release());
  return 0;
}

// Returning -1 with an exception set makes the import fail. Any slots already filled are released
// by clear_module and free_module.
int exec_module(PyObject* module) {
  ModuleState& state = state_of(module);
  if (PyModule_AddStringConstant(module, "__version__", ZARNITH_VERSION) < 0) return -1;
  if (add_class(module, "Database", make_database_type, state.database_type) < 0) return -1;
  if (add_class(module, "Transaction", make_transaction_type, state.transaction_type) < 0) return -1;
  if (add_class(module, "AsyncDatabase", make_async_database_type, state.async_database_type) < 0) return -1;
  if (add_class(module, "AsyncTransaction", make_async_transaction_type, state.async_transaction_type) < 0) return -1;
  if (add_class(module, "Collection", make_collection_type, state.collection_type) < 0) return -1;
  if (add_class(module, "Query", make_query_type, state.query_type) < 0) return -1;
  if (add_class(module, "AsyncCollection", make_async_collection_type, state.async_collection_type) < 0) return -1;
  if (add_class(module, "AsyncQuery", make_async_query_type, state.async_query_type) < 0) return -1;
  for (EngineErrorClass which : kEngineErrorClasses) {
    // The pointer is neither stored in the state nor released here; PyObject_SetAttrString takes
    // its own reference, so traverse_module and clear_module leave these classes alone.
    PyObject* type = engine_error_class(which);
    if (type == nullptr || PyObject_SetAttrString(module, engine_error_class_name(which), type) < 0) return -1;
  }
  if (add_models_submodule(module) < 0) return -1;
  return add_dbapi_submodule(module);
}

// Reports each class held in the state to the garbage collector. A heap class made for a module
// keeps a reference back to that module, so without these visits the module and its classes would
// form a cycle the collector could not see. Py_VISIT skips null slots, such as those left unset by
// a failed exec.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
  ModuleState& state = state_of(module);
  Py_VISIT(state.database_type);
  Py_VISIT(state.transaction_type);
  Py_VISIT(state.async_database_type);
  Py_VISIT(state.async_transaction_type);
  Py_VISIT(state.collection_type);
  Py_VISIT(state.query_type);
  Py_VISIT(state.async_collection_type);
  Py_VISIT(state.async_query_type);
  // zarnith.dbapi
  Py_VISIT(state.dbapi_connection_type);
  Py_VISIT(state.dbapi_cursor_type);
  // zarnith.models
  Py_VISIT(state.model_collection_type);
  Py_VISIT(state.model_query_type);
  Py_VISIT(state.async_model_collection_type);
  Py_VISIT(state.async_model_query_type);
  Py_VISIT(state.index_spec_type);
  Py_VISIT(state.constraint_spec_type);
  Py_VISIT(state.field_ref_type);
  return 0;
}

// Py_CLEAR sets each slot to null before dropping its reference. A later call, such as free_module
// after a collector clear, therefore finds nulls and does nothing more.
int clear_module(PyObject* module) {
  ModuleState& state = state_of(module);
  Py_CLEAR(state.database_type);
  Py_CLEAR(state.transaction_type);
  Py_CLEAR(state.async_database_type);
  Py_CLEAR(state.async_transaction_type);
  Py_CLEAR(state.collection_type);
  Py_CLEAR(state.query_type);
  Py_CLEAR(state.async_collection_type);
  Py_CLEAR(state.async_query_type);
  // zarnith.dbapi
  Py_CLEAR(state.dbapi_connection_type);
  Py_CLEAR(state.dbapi_cursor_type);
  // zarnith.models
  Py_CLEAR(state.model_collection_type);
  Py_CLEAR(state.model_query_type);
  Py_CLEAR(state.async_model_collection_type);
  Py_CLEAR(state.async_model_query_type);
  Py_CLEAR(state.index_spec_type);
  Py_CLEAR(state.constraint_spec_type);
  Py_CLEAR(state.field_ref_type);
  return 0;
}

// Runs when the module object is freed, repeating clear_module for a module that the collector
// never cleared.
void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

// No create slot is given, so the interpreter makes a plain module object and then runs
// exec_module on it; the zero entry ends the list.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// No module-level functions are defined (the methods entry is null); the state size tells the
// interpreter how much per-module memory to allocate.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "zarnith",
    kModuleDoc,
    sizeof(ModuleState),
    nullptr,
    kSlots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace zarnith::py

// Returns the definition rather than a module, which makes the interpreter create the module and
// run kSlots itself.
PyMODINIT_FUNC PyInit_zarnith(void) { return PyModuleDef_Init(&zarnith::py::kModule); }
