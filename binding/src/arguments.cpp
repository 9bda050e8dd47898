/*
 * Turns a fast-call argument vector into one slot per declared parameter, then reads slots as
 * typed C++ values. Arguments::parse runs first: it places positional arguments by index, matches
 * each keyword to a parameter name, and checks that every required slot is filled. The typed
 * readers run after it, one slot each. Every failure sets a Python exception and returns an empty
 * optional or null, which the caller must pass on.
 */
#include "arguments.hpp"

#include <cstring>
#include <string_view>

#include "py_ref.hpp"
#include "py_text.hpp"

namespace zarnith::py {

std::optional<Arguments> Arguments::parse(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  Arguments parsed(parameters);
  const char* function = parameters.function;
  // Positional arguments may fill only the slots before keyword_only.
  auto positional_limit = static_cast<Py_ssize_t>(parameters.keyword_only);
  if (nargs > positional_limit) {
    // With required 1 and keyword_only 1 this reads "exactly 1 positional argument"; with required
    // 0 it reads "at most".
    PyErr_Format(PyExc_TypeError, "%s() takes %s %zd positional argument%s (%zd given)", function,
                 parameters.required < parameters.keyword_only ? "at most" : "exactly", positional_limit,
                 positional_limit == 1 ? "" : "s", nargs);
    return std::nullopt;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) parsed.given_[static_cast<std::size_t>(i)] = args[i];

  // Keyword values follow the positional ones in args, in the order of kwnames.
  Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    std::size_t index = 0;
    // A linear search over the names; index ends at names.size() when none matches.
    for (const char* name : parameters.names) {
      if (PyUnicode_CompareWithASCIIString(keyword, name) == 0) break;
      ++index;
    }
    if (index == parameters.names.size()) {
      PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", keyword, function);
      return std::nullopt;
    }
    // A slot that is already filled means the same parameter was given by position before; the
    // position is reported from 1.
    if (parsed.given_[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%U') and position (%zu)", function, keyword,
                   index + 1);
      return std::nullopt;
    }
    parsed.given_[index] = args[nargs + k];
  }

  // Only the first `required` slots are checked, so required parameters must come before optional
  // ones in names.
  for (std::size_t i = 0; i < parameters.required; ++i) {
    if (parsed.given_[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                   parameters.names.begin()[i], i + 1);
      return std::nullopt;
    }
  }
  return parsed;
}

void Arguments::raise_wrong_type(std::size_t i, const char* expected, PyObject* object) const {
  // The type name is cut to 50 characters.
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.50s", parameters_->function,
               parameters_->names.begin()[i], expected, Py_TYPE(object)->tp_name);
}

std::optional<std::string> Arguments::str(std::size_t i) const {
  PyObject* object = given_[i];
  if (!PyUnicode_Check(object)) {
    raise_wrong_type(i, "str", object);
    return std::nullopt;
  }
  return utf8_of(object);
}

std::optional<std::optional<std::string>> Arguments::optional_str(std::size_t i) const {
  PyObject* object = given_[i];
  // The outer optional is empty only on error; an absent argument and None both give an empty
  // inner value.
  if (object == nullptr || object == Py_None) return std::optional<std::string>();
  if (!PyUnicode_Check(object)) {
    raise_wrong_type(i, "str or None", object);
    return std::nullopt;
  }
  auto text = utf8_of(object);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

std::optional<bool> Arguments::boolean(std::size_t i, bool fallback) const {
  PyObject* object = given_[i];
  if (object == nullptr) return fallback;
  // Only True and False pass; an int is refused.
  if (!PyBool_Check(object)) {
    raise_wrong_type(i, "bool", object);
    return std::nullopt;
  }
  return object == Py_True;
}

PyObject* Arguments::instance_of(std::size_t i, PyTypeObject* type, const char* expected) const {
  PyObject* object = given_[i];
  if (PyObject_TypeCheck(object, type)) return object;
  raise_wrong_type(i, expected, object);
  return nullptr;
}

std::optional<std::vector<std::string>> Arguments::str_sequence(std::size_t i) const {
  auto texts = str_sequence_items(given_[i]);
  // An error already set by str_sequence_items is kept, and the generic wrong-type message is
  // raised only when none was set.
  if (!texts && !PyErr_Occurred()) raise_wrong_type(i, "a sequence of str", given_[i]);
  return texts;
}

std::optional<std::filesystem::path> Arguments::path(std::size_t i) const {
  PyObject* object = given_[i];
  if (!PyUnicode_Check(object)) {
    raise_wrong_type(i, "str", object);
    return std::nullopt;
  }
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(object));
  if (!encoded) return std::nullopt;
  std::string_view bytes(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  // A NUL byte is refused before the bytes become a path, and the copy into a std::string is made
  // while `encoded` still holds them.
  if (bytes.find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return std::nullopt;
  }
  return std::filesystem::path(std::string(bytes));
}

}  // namespace zarnith::py
