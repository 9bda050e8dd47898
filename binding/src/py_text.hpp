// Text between Python and the engine: a Python str is UTF-8 text to the engine, and the engine's
// texts become str. Both need the interpreter lock.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py_ref.hpp"

namespace zarnith::py {

// The UTF-8 text of a str; nothing, with UnicodeEncodeError set, for one that has none (a lone
// surrogate).
std::optional<std::string> utf8_of(PyObject* str);

// A new str of engine text. Engine texts are UTF-8; bytes that are not (a path of foreign bytes
// inside a message) become U+FFFD rather than a failure. Empty only when memory runs out.
PyRef text_to_py(std::string_view text);

// The items of `object` when it is a sequence, not a str, whose items are all str. Nothing, with no
// exception set, when it is not one; nothing with an exception set when reading it failed.
std::optional<std::vector<std::string>> str_sequence_items(PyObject* object);

}  // namespace zarnith::py
