// The typed-model collections: ModelCollection and ModelQuery, and their asyncio forms
// AsyncModelCollection and AsyncModelQuery, which insert, fetch, update, delete and query model
// instances (dataclass or pydantic objects) instead of dicts.
//
// They add a conversion at each end and nothing else: a model object becomes a row dict on the
// way in, and a row dict becomes a model object on the way out; in between run the database's own
// get, insert and delete (db_operations) and the query builder's own methods and running (query).
// A ModelCollection over an AsyncDatabase therefore gives awaitables where the AsyncDatabase does,
// with the model objects built on the worker that finishes the call.
//
// On the way in (`obj_to_row_dict`) a pydantic object gives its model_dump(), any other object
// dataclasses.asdict(); enum members found in it become the text the schema lists for them (their
// value when it is a str). On the way out (`dict_to_obj`) the class's hinted fields present in the
// row are passed to the class (pydantic: model_validate, or model_construct without validation);
// an integer in a datetime field becomes an aware UTC datetime, and the text of an enum member
// whose value is not a str becomes that value again.
#pragma once

#include <Python.h>

#include <string>

namespace zarnith::py {

struct ModelCollectionObject {
  PyObject_HEAD
  PyObject* database;  // Database or AsyncDatabase
  std::string name;
  PyObject* model;
  bool pydantic;
};

// A new ModelCollection or AsyncModelCollection (by the class of `database`).
PyObject* new_model_collection(PyObject* database, std::string name, PyObject* model, bool pydantic);

// The classes, made for one module object; new references.
PyObject* make_model_collection_type(PyObject* module);
PyObject* make_model_query_type(PyObject* module);
PyObject* make_async_model_collection_type(PyObject* module);
PyObject* make_async_model_query_type(PyObject* module);

}  // namespace zarnith::py
