// The submodules `models` (typed models) and `dbapi` (the DB-API adapter): module objects of their
// own, made by each exec of `zarnith`, attached to it as attributes and importable by their
// dotted names. Each submodule's own source defines its add_*_submodule.
#pragma once

#include <Python.h>

#include "py_ref.hpp"

namespace zarnith::py {

// Attaches `submodule` to `zarnith` as `name` and enters it in sys.modules as "zarnith.<name>";
// -1 with an exception set on failure (also when `submodule` is null: its maker failed).
int attach_submodule(PyObject* zarnith, const char* name, PyRef submodule);

// Each makes its submodule and attaches it to `zarnith`; -1 with an exception set on failure.
int add_models_submodule(PyObject* zarnith);
int add_dbapi_submodule(PyObject* zarnith);

}  // namespace zarnith::py
