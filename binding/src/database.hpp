// The class Database: the synchronous Python face of one DbHandle. Its methods (db_operations,
// transactions) run each call's engine step with the interpreter lock released, on the calling
// thread, and build the result after the database lock is released (call_steps); so other Python
// threads run during engine work, fsync included.
#pragma once

#include <Python.h>

namespace zarnith::py {

// The class, made for one module object (its module is `module`); a new reference.
PyObject* make_database_type(PyObject* module);

}  // namespace zarnith::py
