// How the binding makes its classes: heap types from a spec, for one module object, without a
// constructor (instances come only from the binding's factory methods), and the method-table entry
// of a METH_FASTCALL | METH_KEYWORDS function.
#pragma once

#include <Python.h>

namespace zarnith::py {

#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
inline constexpr unsigned long kBindingClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else  // before Python 3.10: make_binding_class removes the inherited constructor instead
inline constexpr unsigned long kBindingClassFlags = Py_TPFLAGS_DEFAULT;
#endif

// A class of the binding from `spec`, for `module`; a new reference.
inline PyObject* make_binding_class(PyObject* module, PyType_Spec& spec) {
  PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
  if (type != nullptr) reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
#endif
  return type;
}

#define ZARNITH_FASTCALL_FUNCTION(function) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

// A method-table entry of a METH_FASTCALL | METH_KEYWORDS function; with METH_CLASS for a class method.
#define ZARNITH_FASTCALL_METHOD(name, function, doc) \
  {name, ZARNITH_FASTCALL_FUNCTION(function), METH_FASTCALL | METH_KEYWORDS, doc}
#define ZARNITH_CLASS_FASTCALL_METHOD(name, function, doc) \
  {name, ZARNITH_FASTCALL_FUNCTION(function), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc}

}  // namespace zarnith::py
