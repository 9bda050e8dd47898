// INTERIM STUB, deleted at the merge of the pyvalues branch: just enough conversion for flat rows.
#include <nlohmann/json.hpp>
#include "row_values.hpp"
#include "py_ref.hpp"
namespace zarnith {
namespace {
// Maps a JSON type description to a Type. A string names one of eight scalars; its index in names
// is cast straight to TypeTag, so the list's order must match the enumerators. An object with an
// "optional" or "list" key wraps the type found under that key, recursively. For example, {"list":
// {"optional": "int64"}} becomes a list of optional int64.
std::expected<Type, std::string> type_of(const nlohmann::json& j) {
  if (j.is_string()) {
    static const char* names[] = {"bool", "int64", "uint64", "float64", "string", "bytes", "uuid", "timestamp"};
    for (int i = 0; i < 8; ++i) if (j == names[i]) return Type::scalar(static_cast<TypeTag>(i));
    return std::unexpected("unknown primitive type " + debug_quote(j.get<std::string>()));
  }
  // The "optional" key is tested first, so an object that has both keys is read as optional.
  if (j.is_object() && j.contains("optional")) { auto t = type_of(j["optional"]); if (!t) return t; return Type::optional(*t); }
  if (j.is_object() && j.contains("list")) { auto t = type_of(j["list"]); if (!t) return t; return Type::list(*t); }
  return std::unexpected(std::string("unsupported \"type\" shape"));
}
}
// Parses fields_json, an array of objects that each give a path segment list and a type, into
// FieldDefs whose third member is left empty. A JSON parse failure returns the library's message.
// A bad path or type stops the parse at the first entry that fails.
std::expected<std::vector<FieldDef>, std::string> fields_from_json(std::string_view text) {
  nlohmann::json j;
  try { j = nlohmann::json::parse(text); } catch (const std::exception& e) { return std::unexpected(std::string(e.what())); }
  if (!j.is_array()) return std::unexpected(std::string("fields_json must be a JSON array"));
  std::vector<FieldDef> out;
  for (auto& f : j) {
    auto path = FieldPath::from_segments(f["path"].get<std::vector<std::string>>());
    if (!path) return std::unexpected(path.error().display());
    auto t = type_of(f["type"]); if (!t) return std::unexpected(t.error());
    out.push_back(FieldDef{*path, *t, {}});
  }
  return out;
}
// Reads indexes_json into IndexDefs without consulting the field definitions passed in. Paths are
// taken unchecked, and any kind other than "unique" becomes NonUnique.
std::expected<std::vector<IndexDef>, std::string> indexes_from_json(std::string_view text, std::span<const FieldDef>) {
  nlohmann::json j;
  try { j = nlohmann::json::parse(text); } catch (const std::exception& e) { return std::unexpected(std::string(e.what())); }
  if (!j.is_array()) return std::unexpected(std::string("indexes_json must be a JSON array"));
  std::vector<IndexDef> out;
  for (auto& i : j) out.push_back(IndexDef{i["name"], FieldPath::unchecked(i["path"].get<std::vector<std::string>>()), i["kind"] == "unique" ? IndexKind::Unique : IndexKind::NonUnique});
  return out;
}
}
namespace zarnith::py {
// Converts one Python value to a scalar of the type's tag, or returns nullopt with a Python
// exception set. A timestamp is read as a plain integer, which becomes the Timestamp's micros.
std::optional<ScalarValue> scalar_from_py(PyObject* obj, const Type& type) {
  switch (type.tag()) {
    case TypeTag::Bool: if (!PyBool_Check(obj)) { PyErr_SetString(PyExc_TypeError, "bool"); return std::nullopt; } return ScalarValue(obj == Py_True);
    // -1 is also a valid integer, so failure is -1 together with a pending exception.
    case TypeTag::Int64: { long long v = PyLong_AsLongLong(obj); if (v == -1 && PyErr_Occurred()) return std::nullopt; return ScalarValue(std::int64_t{v}); }
    case TypeTag::Uint64: { unsigned long long v = PyLong_AsUnsignedLongLong(obj); if (PyErr_Occurred()) return std::nullopt; return ScalarValue(std::uint64_t{v}); }
    case TypeTag::Float64: { double v = PyFloat_AsDouble(obj); if (PyErr_Occurred()) return std::nullopt; return ScalarValue(v); }
    case TypeTag::String: { if (!PyUnicode_Check(obj)) { PyErr_SetString(PyExc_TypeError, "str"); return std::nullopt; } return ScalarValue::string(PyUnicode_AsUTF8(obj)); }
    case TypeTag::Timestamp: { long long v = PyLong_AsLongLong(obj); if (v == -1 && PyErr_Occurred()) return std::nullopt; return ScalarValue(Timestamp{v}); }
    default: PyErr_SetString(PyExc_ValueError, "stub"); return std::nullopt;
  }
}
// None becomes a null only when the field's own type is Optional. Every Optional layer is then
// stripped, so list elements and inner optionals are converted as their base type.
std::optional<RowValue> value_from_py(PyObject* obj, const FieldDef& field) {
  const Type* t = &field.type;
  if (obj == Py_None && t->tag() == TypeTag::Optional) return RowValue::null();
  while (t->tag() == TypeTag::Optional) t = &t->inner();
  if (t->tag() == TypeTag::List) {
    if (!PyList_Check(obj)) { PyErr_SetString(PyExc_ValueError, "expected list for list type"); return std::nullopt; }
    RowValue::List items;
    // Each element is converted against a definition that has the field's path and the list's
    // element type; this recursion handles nested lists.
    FieldDef element{field.path, t->inner(), {}};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) { auto v = value_from_py(PyList_GET_ITEM(obj, i), element); if (!v) return std::nullopt; items.push_back(*v); }
    return RowValue(std::move(items));
  }
  auto s = scalar_from_py(obj, *t); if (!s) return std::nullopt; return RowValue(*s);
}
// Builds a row from a dict keyed by top-level field names. Keys are matched only against
// one-segment paths, so a nested path never matches, and a key with no match raises ValueError.
std::optional<RowTree> row_from_dict(PyObject* dict, const CollectionInfo& info) {
  RowTree row;
  PyObject *key, *value; Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string name = PyUnicode_AsUTF8(key);
    const FieldDef* def = nullptr;
    // The scan does not stop at a match, so if two definitions share a name the last one wins.
    for (auto& f : info.fields) if (f.path.size() == 1 && f.path.first() == name) def = &f;
    if (!def) { PyErr_SetString(PyExc_ValueError, ("unknown field " + debug_quote(name)).c_str()); return std::nullopt; }
    auto v = value_from_py(value, *def); if (!v) return std::nullopt;
    row.insert_or_assign(name, std::move(*v));
  }
  return row;
}
PyObject* row_value_to_py(const RowValue& value) {
  if (value.is_null()) Py_RETURN_NONE;
  // Lists are converted element by element into a new list. Scalars are tried in the order of the
  // get_if chain; a timestamp comes back as its micros integer, and any other scalar kind as None.
  if (auto* l = value.list()) { PyObject* out = PyList_New(0); for (auto& i : *l) { PyObject* o = row_value_to_py(i); PyList_Append(out, o); Py_DECREF(o); } return out; }
  const ScalarValue& s = *value.scalar();
  if (auto* b = s.get_if<bool>()) return PyBool_FromLong(*b);
  if (auto* i = s.get_if<std::int64_t>()) return PyLong_FromLongLong(*i);
  if (auto* u = s.get_if<std::uint64_t>()) return PyLong_FromUnsignedLongLong(*u);
  if (auto* d = s.get_if<double>()) return PyFloat_FromDouble(*d);
  if (auto* t = s.get_if<std::string>()) return PyUnicode_FromStringAndSize(t->data(), t->size());
  if (auto* ts = s.get_if<Timestamp>()) return PyLong_FromLongLong(ts->micros);
  Py_RETURN_NONE;
}
PyObject* row_to_dict(const RowTree& row) {
  PyObject* d = PyDict_New();
  // Each row entry's name becomes a str key, and its value is converted with row_value_to_py.
  for (const auto& [k, v] : row) { PyObject* o = row_value_to_py(v); PyDict_SetItemString(d, std::string(k).c_str(), o); Py_DECREF(o); }
  return d;
}
}
