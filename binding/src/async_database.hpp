// The class AsyncDatabase: the asyncio face of one DbHandle, with the methods of Database
// (db_operations, transactions). A call does its call-time step on the calling thread, so bad
// arguments, values, schema JSON and an unknown collection or field are raised by the call itself;
// its engine step runs on the worker pool, taking the gate and the database lock exactly as the
// synchronous method does, and its errors are raised by the await (call_steps). `collection` and
// `transaction` are immediate.
#pragma once

#include <Python.h>

namespace zarnith::py {

// The class, made for one module object; a new reference.
PyObject* make_async_database_type(PyObject* module);

}  // namespace zarnith::py
