// INTERIM STUB, replaced by the pyvalues branch at merge.
#pragma once
#include <Python.h>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "zarnith/catalog.hpp"
#include "zarnith/row_value.hpp"
#include "zarnith/schema.hpp"
namespace zarnith {
std::expected<std::vector<FieldDef>, std::string> fields_from_json(std::string_view text);
std::expected<std::vector<IndexDef>, std::string> indexes_from_json(std::string_view text, std::span<const FieldDef> fields);
}
namespace zarnith::py {
std::optional<RowTree> row_from_dict(PyObject* dict, const CollectionInfo& collection);
std::optional<RowValue> value_from_py(PyObject* obj, const FieldDef& field);
std::optional<ScalarValue> scalar_from_py(PyObject* obj, const Type& type);
PyObject* row_to_dict(const RowTree& row);
PyObject* row_value_to_py(const RowValue& value);
PyObject* timestamp_to_py(std::int64_t micros);
}
