// The classes AsyncDatabase and AsyncTransaction: the asyncio face of one DbHandle.
//
// Each method does what its Database counterpart does, split in two. The call-time step runs on the
// calling thread with the interpreter lock: it parses the arguments, converts values and schema
// JSON and reads the collection's definition, so its errors are raised by the call itself. The
// worker step (async_util) takes the gate and the database lock exactly as the synchronous method
// does and calls the engine; its errors are raised by the await. `collection` and `transaction`
// are immediate.
//
// An AsyncDatabase object is a DatabaseObject: it shares its handle with every collection, query,
// transaction and pending worker step made from it, so the engine database stays open until the
// last of them is gone. An AsyncTransaction keeps the lease of its transaction in a slot shared
// with the worker steps that begin and end it; while it is open every thread passes the gate, so
// all tasks using the database join the transaction.
#pragma once

#include <Python.h>

namespace zarnith::py {

// The classes, made for one module object; new references.
PyObject* make_async_database_type(PyObject* module);
PyObject* make_async_transaction_type(PyObject* module);

}  // namespace zarnith::py
