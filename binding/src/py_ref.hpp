// PyRef: the one owner of a strong reference to a Python object in the binding.
//
// A PyRef is empty or holds exactly one strong reference, which it releases when it goes away, so
// no early return can leak or double-release a reference. Every operation, the destructor
// included, needs the interpreter lock: a PyRef never outlives a region that holds it, and is never
// dropped inside Py_BEGIN_ALLOW_THREADS.
//
// The two ways in name where the reference comes from: `steal` takes over a new reference (what a
// C API call returning "a new reference" gives; a null result stays empty, so the caller checks the
// PyRef instead of the pointer), `borrow` adds one to a borrowed pointer. `release` hands the
// reference to a caller that takes ownership (a return value to Python, a stealing C API call).
#pragma once

#include <Python.h>

#include <utility>

namespace zarnith::py {

class PyRef {
 public:
  PyRef() noexcept = default;
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // A further strong reference to the same object, for a caller that takes ownership while this
  // PyRef keeps its own.
  PyObject* new_reference() const noexcept {
    Py_XINCREF(object_);
    return object_;
  }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace zarnith::py
