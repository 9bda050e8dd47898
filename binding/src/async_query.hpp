// The classes AsyncCollection and AsyncQuery: Collection and Query for asyncio.
//
// They share the objects and the methods of Collection and Query (query.hpp) and hold an
// AsyncDatabase. `all` and `explain` are awaitable: at call time `all` reads the `fields` argument
// against the collection's current definition; on a worker the engine's iterator is made under read
// access, the access ends, and the worker then converts the rows with the interpreter lock, letting
// it go while it pulls each batch.
#pragma once

#include <Python.h>

namespace zarnith::py {

// The classes, made for one module object; new references.
PyObject* make_async_collection_type(PyObject* module);
PyObject* make_async_query_type(PyObject* module);

}  // namespace zarnith::py
