// How failures reach Python.
//
// Engine errors leave through `db_error_to_py` and nothing else: Io becomes OSError with the
// operating-system message, NotImplemented a RuntimeError "not implemented", and the five other
// kinds instances of the module's exception classes, each carrying the display text as its one
// argument, a `code` word and a `details` dict. Those classes exist once per process (made on first
// use, with the interpreter lock held) and are the objects the module exposes.
//
// Work that runs without the interpreter lock cannot raise; it returns a CallError (an engine error
// or one of the binding's own checks, a built-in exception class with its message), which the
// caller raises once it holds the lock again.
#pragma once

#include <Python.h>

#include <expected>
#include <string>
#include <variant>

#include "zarnith/error.hpp"

namespace zarnith::py {

// The engine error kinds that have an exception class of their own, a row per class, in the order
// the module adds them: X(DbError kind, class name, base class, code word).
#define ZARNITH_ENGINE_ERROR_CLASSES(X)                                          \
  X(Format, "ZarnithFormatError", PyExc_ValueError, "format")                    \
  X(Schema, "ZarnithSchemaError", PyExc_ValueError, "schema")                    \
  X(Validation, "ZarnithValidationError", PyExc_ValueError, "validation")        \
  X(Query, "ZarnithQueryError", PyExc_ValueError, "query")                       \
  X(Transaction, "ZarnithTransactionError", PyExc_RuntimeError, "transaction")

#define ZARNITH_ENGINE_ERROR_CLASS_ENUMERATOR(Variant, name, base, code) Variant,
enum class EngineErrorClass { ZARNITH_ENGINE_ERROR_CLASSES(ZARNITH_ENGINE_ERROR_CLASS_ENUMERATOR) };
inline constexpr EngineErrorClass kEngineErrorClasses[] = {
#define ZARNITH_ENGINE_ERROR_CLASS_VALUE(Variant, name, base, code) EngineErrorClass::Variant,
    ZARNITH_ENGINE_ERROR_CLASSES(ZARNITH_ENGINE_ERROR_CLASS_VALUE)
#undef ZARNITH_ENGINE_ERROR_CLASS_VALUE
};
#undef ZARNITH_ENGINE_ERROR_CLASS_ENUMERATOR

// The attribute name of a class in the module ("ZarnithFormatError", ...).
const char* engine_error_class_name(EngineErrorClass which);
// The class itself, a borrowed reference valid for the life of the process; null with a Python
// exception set if it could not be made.
PyObject* engine_error_class(EngineErrorClass which);

// The exception an engine error becomes (a new reference), or null with a Python exception set if
// even that could not be built.
PyObject* db_error_to_py(DbError error);
// Raises the engine error; returns null for the caller to return to Python.
PyObject* raise_db_error(DbError error);

// One of the binding's own checks that failed without the interpreter lock: the built-in class it
// raises (PyExc_RuntimeError, PyExc_ValueError, ...) and its message.
struct BindingError {
  PyObject* type;
  std::string message;
};

class CallError {
 public:
  CallError(DbError error) : error_(std::move(error)) {}
  CallError(BindingError error) : error_(std::move(error)) {}
  static CallError runtime(std::string message) { return BindingError{PyExc_RuntimeError, std::move(message)}; }
  static CallError value(std::string message) { return BindingError{PyExc_ValueError, std::move(message)}; }

  // Raises the error (needs the interpreter lock); returns null for the caller to return to Python.
  PyObject* raise() &&;

 private:
  std::variant<DbError, BindingError> error_;
};

template <class T>
using CallResult = std::expected<T, CallError>;

}  // namespace zarnith::py
