// Conversion between Python values and the engine's row values.
//
// On the way in the collection's schema directs the conversion: the declared type of each field
// decides which Python objects it accepts (a bool only for Bool, a str only for String, any integer
// in range for Int64 and Uint64, anything float() takes for Float64, a byte sequence for Bytes, a
// uuid.UUID, 16 bytes or UUID text for Uuid, integer microseconds or a datetime for Timestamp, a str
// for Enum, a list for List, a dict with exactly the declared members for Object). On the way out
// no schema is needed: each RowValue variant has one Python form, and a Timestamp comes back as its
// integer microseconds.
//
// A Python row is a dict keyed by top-level field names; a field whose path has several segments is
// given as nested dicts, one per segment, and lives in the engine row as nested Objects.
//
// Every function needs the interpreter lock. A failure returns nullopt (or nullptr) with a Python
// exception set, and stops at the first problem: ValueError with this module's messages, TypeError
// and OverflowError from the standard scalar conversions. The modules uuid and datetime are imported
// when a call first needs them and at most once per call.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zarnith/catalog.hpp"
#include "zarnith/row_value.hpp"
#include "zarnith/scalar.hpp"
#include "zarnith/schema.hpp"

namespace zarnith::py {

// The engine row of a dict against the collection's current fields. Fields absent from the dict
// are left to the engine's validation of the row.
std::optional<RowTree> row_from_dict(PyObject* dict, const CollectionInfo& collection);
// The Object of the nested dict `obj` for the fields that share the path prefix of length `depth`
// (at least 1) that leads to it.
std::optional<RowValue> build_nested_object(PyObject* obj, std::span<const FieldDef> fields, std::size_t depth);
// The value of `obj` for `field`'s type.
std::optional<RowValue> value_from_py(PyObject* obj, const FieldDef& field);
// The scalar of `obj` for one of the eight scalar types; a composite type is a misuse (ValueError).
std::optional<ScalarValue> scalar_from_py(PyObject* obj, const Type& type);

// New references.
PyObject* row_to_dict(const RowTree& row);

// Builds the dicts of many rows, as row_to_dict does: the str of each top-level field name is made
// once and shared by the dicts of rows that list the same names in the same places (the rows of
// one collection, mostly), which saves decoding and hashing a name per field of every row.
class RowDictBuilder {
 public:
  RowDictBuilder();
  ~RowDictBuilder();
  RowDictBuilder(const RowDictBuilder&) = delete;
  RowDictBuilder& operator=(const RowDictBuilder&) = delete;

  // A new reference; nothing, with the exception set, on failure.
  PyObject* dict_of(const RowTree& row);

 private:
  struct Names;
  std::unique_ptr<Names> names_;
};
PyObject* row_value_to_py(const RowValue& value);
// An aware datetime.datetime in UTC.
PyObject* timestamp_to_py(std::int64_t micros);

}  // namespace zarnith::py
