// Argument parsing for the binding's methods (METH_FASTCALL | METH_KEYWORDS), in the wording of
// CPython's own C functions, so that every TypeError of parsing names its parameter:
//   open() missing required argument 'path' (pos 1)
//   open() takes at most 1 positional argument (2 given)
//   'x' is an invalid keyword argument for open()
//   argument for open() given by name ('path') and position (1)
//   open() argument 'path' must be str, not int
//
// A Parameters value lists a function's parameters in the order of its text signature: the first
// `required` must be given; those from `keyword_only` on may be given by name only.
#pragma once

#include <Python.h>

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace zarnith::py {

struct Parameters {
  const char* function;
  std::initializer_list<const char*> names;
  std::size_t required;
  std::size_t keyword_only;
};

// The arguments of one call, borrowed from the caller for the length of the call.
class Arguments {
 public:
  // Null, with TypeError set, for a missing, surplus, repeated or unknown argument.
  static std::optional<Arguments> parse(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);

  // The object given for parameter i, or null when it was not given.
  PyObject* object(std::size_t i) const { return given_[i]; }

  // Typed reads: each refuses an object of another Python type with the TypeError above. A
  // parameter that was not given reads as `fallback`.
  std::optional<std::string> str(std::size_t i) const;
  // A str, or None (as nothing).
  std::optional<std::optional<std::string>> optional_str(std::size_t i) const;
  std::optional<bool> boolean(std::size_t i, bool fallback) const;
  // The object itself, checked against `type` (subclasses pass).
  PyObject* instance_of(std::size_t i, PyTypeObject* type, const char* expected) const;
  // A list of str: any sequence whose items are all str, but not a str itself.
  std::optional<std::vector<std::string>> str_sequence(std::size_t i) const;
  // A file-system path given as str, in the file system's encoding; a NUL character is a
  // ValueError, as it is for the os module.
  std::optional<std::filesystem::path> path(std::size_t i) const;

 private:
  explicit Arguments(const Parameters& parameters) : parameters_(&parameters), given_(parameters.names.size()) {}
  // Raises "f() argument 'p' must be <expected>, not <type of object>".
  void raise_wrong_type(std::size_t i, const char* expected, PyObject* object) const;

  const Parameters* parameters_;
  std::vector<PyObject*> given_;
};

}  // namespace zarnith::py
