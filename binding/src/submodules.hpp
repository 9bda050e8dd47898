// The submodules `models` (typed models) and `dbapi` (the DB-API adapter): module objects of their
// own, made by each exec of `zarnith`, attached to it as attributes and importable by their
// dotted names.
#pragma once

#include <Python.h>

namespace zarnith::py {

// Each makes its submodule and attaches it to `zarnith`; -1 with an exception set on failure.
int add_models_submodule(PyObject* zarnith);
int add_dbapi_submodule(PyObject* zarnith);

}  // namespace zarnith::py
