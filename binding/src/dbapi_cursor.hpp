// The class Cursor of zarnith.dbapi: one SELECT of the SQL subset at a time, its rows handed out as
// tuples, one value per column.
//
// A cursor is in one of four states:
//   new        nothing planned; fetches give None or an empty list
//   executed   a statement planned against the collection's current fields, not yet run
//   fetching   the statement has run; its whole result is kept as engine rows (cut down to the
//              listed columns), converted to tuples only as fetches ask for them
//   closed     everything dropped; execute refuses, fetches give None or an empty list
// `execute` plans and never runs: the first fetch after it runs the statement to its end. A failed
// execute leaves the cursor exactly as it found it.
//
// Engine work (reading the collection's definition, running the statement) lets go of the
// interpreter lock, so another thread may execute or close the same cursor meanwhile; a result or
// a converted row is kept only when nothing changed the cursor in between.
#pragma once

#include <Python.h>

namespace zarnith::py {

// The class, made for one module object; a new reference.
PyObject* make_cursor_type(PyObject* module);

// A new cursor of class `type` on `database` (a Database object, which it keeps alive until it is
// closed), in the new state.
PyObject* new_cursor(PyTypeObject* type, PyObject* database);

}  // namespace zarnith::py
