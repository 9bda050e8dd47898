/*
 * Moves text between Python str objects and UTF-8 std::string, and collects the texts of a non-str
 * sequence of str; failures show up as nullopt or an empty PyRef.
 */
#include "py_text.hpp"

namespace zarnith::py {

std::optional<std::string> utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text == nullptr) return std::nullopt;
  // Copies by size, so a str with embedded NUL characters keeps them.
  return std::string(text, static_cast<std::size_t>(size));
}

PyRef text_to_py(std::string_view text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::optional<std::vector<std::string>> str_sequence_items(PyObject* object) {
  // A str is itself a sequence of one-character str, so it is ruled out first; otherwise "ab"
  // would give ["a", "b"].
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return std::nullopt;
  PyRef items = PyRef::steal(PySequence_Fast(object, ""));
  if (!items) return std::nullopt;
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), k);
    // A non-str item returns nothing with no exception set, the "not one" case.
    if (!PyUnicode_Check(item)) return std::nullopt;
    auto text = utf8_of(item);
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace zarnith::py
