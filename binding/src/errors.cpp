#include "errors.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "py_ref.hpp"
#include "py_text.hpp"

namespace zarnith::py {
namespace {

// The rows of ZARNITH_ENGINE_ERROR_CLASSES, indexed by EngineErrorClass.
struct ClassRow {
  const char* name;
  PyObject* const* base;
  const char* code;
};
#define ZARNITH_CLASS_ROW(Variant, name, base, code) {name, &base, code},
const ClassRow kClassRows[] = {ZARNITH_ENGINE_ERROR_CLASSES(ZARNITH_CLASS_ROW)};
#undef ZARNITH_CLASS_ROW

const ClassRow& row_of(EngineErrorClass which) { return kClassRows[static_cast<std::size_t>(which)]; }

// The classes made so far. Only touched with the interpreter lock held, and never freed: every
// module object made in this process exposes the same ones.
PyObject* made_classes[std::size(kEngineErrorClasses)] = {};

PyObject* builtin_exception(PyObject* type, std::string_view message) {
  PyRef text = text_to_py(message);
  if (!text) return nullptr;
  return PyObject_CallOneArg(type, text.get());
}

// The class of an engine error kind, or nothing for the kinds that map to built-in exceptions.
std::optional<EngineErrorClass> class_of(DbError::Kind kind) {
  switch (kind) {
    case DbError::Kind::Io:
    case DbError::Kind::NotImplemented:
      return std::nullopt;
#define ZARNITH_CLASS_OF_CASE(Variant, name, base, code) \
  case DbError::Kind::Variant:                           \
    return EngineErrorClass::Variant;
      ZARNITH_ENGINE_ERROR_CLASSES(ZARNITH_CLASS_OF_CASE)
#undef ZARNITH_CLASS_OF_CASE
  }
  return std::nullopt;
}

// Sets `code` and `details` on an engine exception. A failure only leaves an attribute or a pair
// out: the exception itself is still worth raising.
void attach_code_and_details(PyObject* exception, const char* code, const Details& details) {
  PyRef code_text = PyRef::steal(PyUnicode_FromString(code));
  if (!code_text || PyObject_SetAttrString(exception, "code", code_text.get()) < 0) PyErr_Clear();
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) {
    PyErr_Clear();
    return;
  }
  for (const auto& [key, value] : details) {  // ascending key order, as the engine keeps them
    PyRef key_text = text_to_py(key);
    PyRef value_text = text_to_py(value);
    if (!key_text || !value_text || PyDict_SetItem(dict.get(), key_text.get(), value_text.get()) < 0) PyErr_Clear();
  }
  if (PyObject_SetAttrString(exception, "details", dict.get()) < 0) PyErr_Clear();
}

}  // namespace

const char* engine_error_class_name(EngineErrorClass which) { return row_of(which).name; }

PyObject* engine_error_class(EngineErrorClass which) {
  PyObject*& made = made_classes[static_cast<std::size_t>(which)];
  if (made == nullptr) {
    std::string qualified_name = std::string("zarnith.") + row_of(which).name;
    made = PyErr_NewException(qualified_name.c_str(), *row_of(which).base, nullptr);
  }
  return made;
}

PyObject* db_error_to_py(DbError error) {
  std::optional<EngineErrorClass> which = class_of(error.kind());
  if (!which) {
    if (const IoError* io = error.as<IoError>()) return builtin_exception(PyExc_OSError, io->text());
    return builtin_exception(PyExc_RuntimeError, "not implemented");
  }
  PyObject* type = engine_error_class(*which);
  if (type == nullptr) return nullptr;
  PyObject* exception = builtin_exception(type, error.display());
  if (exception != nullptr) attach_code_and_details(exception, row_of(*which).code, error.details());
  return exception;
}

PyObject* raise_db_error(DbError error) {
  PyRef exception = PyRef::steal(db_error_to_py(std::move(error)));
  if (exception) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return nullptr;
}

PyObject* CallError::raise() && {
  if (auto* engine = std::get_if<DbError>(&error_)) return raise_db_error(std::move(*engine));
  auto& own = std::get<BindingError>(error_);
  PyRef exception = PyRef::steal(builtin_exception(own.type, own.message));
  if (exception) PyErr_SetObject(own.type, exception.get());
  return nullptr;
}

}  // namespace zarnith::py
