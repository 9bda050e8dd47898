// The state of one `zarnith` module object: the classes its exec step made. The module can be
// executed more than once into fresh module objects, each with classes of its own, so a factory
// finds the class to instantiate through the class of the object it is called on, never through
// a global.
#pragma once

#include <Python.h>

namespace zarnith::py {

struct ModuleState {
  PyTypeObject* database_type;
  PyTypeObject* transaction_type;
  PyTypeObject* async_database_type;
  PyTypeObject* async_transaction_type;
  PyTypeObject* collection_type;
  PyTypeObject* query_type;
  PyTypeObject* async_collection_type;
  PyTypeObject* async_query_type;
  // zarnith.dbapi
  PyTypeObject* dbapi_connection_type;
  PyTypeObject* dbapi_cursor_type;
  // zarnith.models
  PyTypeObject* model_collection_type;
  PyTypeObject* model_query_type;
  PyTypeObject* async_model_collection_type;
  PyTypeObject* async_model_query_type;
  PyTypeObject* index_spec_type;
  PyTypeObject* constraint_spec_type;
  PyTypeObject* field_ref_type;
};

// The state of the module that made `type`, one of the binding's classes.
inline ModuleState& module_state_of(PyTypeObject* type) {
  return *static_cast<ModuleState*>(PyType_GetModuleState(type));
}

}  // namespace zarnith::py
