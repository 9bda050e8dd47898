// The classes Transaction (of a Database: `with`) and AsyncTransaction (of an AsyncDatabase:
// `async with`): one object layout and one implementation of each step; `run_call` (call_steps)
// runs the steps now or on a worker by the kind of the database.
//
// An object holds its database object and a lease slot: the lease of the transaction it began,
// until that transaction ends. The slot is shared with the engine steps that begin and end the
// transaction; its mutex is taken only while no database lock is held, and never across Python code
// or a wait for the interpreter lock. A Transaction begins its transaction for the calling thread,
// so the gate refuses every other thread until it ends; an AsyncTransaction begins it for every
// thread, so all tasks using the database join it.
#pragma once

#include <Python.h>

namespace zarnith::py {

// `transaction($self)` of Database and AsyncDatabase: a new, idle context manager of the matching
// kind; nothing is checked or locked yet.
PyObject* database_transaction(PyObject* self, PyObject*);

// The classes, made for one module object; new references.
PyObject* make_transaction_type(PyObject* module);
PyObject* make_async_transaction_type(PyObject* module);

}  // namespace zarnith::py
