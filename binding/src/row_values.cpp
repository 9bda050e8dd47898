#include "row_values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py_ref.hpp"
#include "zarnith/error.hpp"

namespace zarnith::py {
namespace {

// The standard-library objects one conversion call needs, imported when the call first needs them
// and released when it ends, so that a row of many UUIDs imports uuid once and a row of none not
// at all. Accessors return a borrowed reference, or nullptr with the exception set.
class StdLib {
 public:
  PyObject* uuid() { return cached(uuid_, "uuid", "UUID"); }
  PyObject* datetime() { return cached(datetime_, "datetime", "datetime"); }
  PyObject* utc() { return cached(utc_, "datetime", "timezone", "utc"); }
  // ("bytes",): the keyword names of a call uuid.UUID(bytes=...).
  PyObject* bytes_keyword() {
    if (!bytes_keyword_) bytes_keyword_ = PyRef::steal(Py_BuildValue("(s)", "bytes"));
    return bytes_keyword_.get();
  }

 private:
  template <class... Names>
  static PyObject* cached(PyRef& slot, const char* module, Names... attributes) {
    if (!slot) {
      slot = PyRef::steal(PyImport_ImportModule(module));
      for (const char* attribute : {attributes...}) {
        if (!slot) break;
        slot = PyRef::steal(PyObject_GetAttrString(slot.get(), attribute));
      }
    }
    return slot.get();
  }

  PyRef uuid_;
  PyRef datetime_;
  PyRef utc_;
  PyRef bytes_keyword_;
};

std::nullopt_t raise(PyObject* exception_type, std::string_view message) {
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(exception_type, text.get());
  return std::nullopt;
}

std::nullopt_t value_error(std::string_view message) { return raise(PyExc_ValueError, message); }

std::nullopt_t type_error_not(PyObject* obj, const char* wanted) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to %s", Py_TYPE(obj)->tp_name, wanted);
  return std::nullopt;
}

PyObject* text_to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The UTF-8 text of a str (kept inside the str object); nothing, with the exception set, for a str
// that has none (one holding lone surrogates).
std::optional<std::string_view> utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

// The text of a dict key used as a field or member name; TypeError for a key that is not a str.
std::optional<std::string_view> key_name(PyObject* key) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "field names must be str, not %.200s", Py_TYPE(key)->tp_name);
    return std::nullopt;
  }
  return utf8_of(key);
}

// dict[name] as a new reference: empty and no exception when the key is absent.
PyRef dict_item(PyObject* dict, std::string_view name) {
  PyRef key = PyRef::steal(text_to_py(name));
  if (!key) return {};
  return PyRef::borrow(PyDict_GetItemWithError(dict, key.get()));
}

// Checks, in the dict's order, that every key is a str naming an entry that `is_known` accepts.
template <class IsKnown>
bool keys_are_known(PyObject* dict, IsKnown&& is_known) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  while (PyDict_Next(dict, &pos, &key, nullptr)) {
    std::optional<std::string_view> name = key_name(key);
    if (!name) return false;
    if (!is_known(*name)) {
      value_error("unknown field in object: " + debug_quote(*name));
      return false;
    }
  }
  return true;
}

// The position after `i` among `n` items, wrapping around to the first.
std::size_t next_hint(std::size_t i, std::size_t n) { return i + 1 == n ? 0 : i + 1; }

// The index of the first item named `name`, or items.size(). The search starts at `from` and wraps
// around: a row usually lists its fields in schema order, and then each lookup takes one comparison.
template <class T, class NameOf>
std::size_t find_named(std::span<const T> items, std::size_t from, std::string_view name, NameOf&& name_of) {
  for (std::size_t n = 0, i = from; n < items.size(); ++n, i = next_hint(i, items.size())) {
    if (name_of(items[i]) == name) return i;
  }
  return items.size();
}

const std::string& field_name(const FieldDef& field) { return field.path.first(); }

bool is_optional(const FieldDef& field) { return field.type.tag() == TypeTag::Optional; }

// --- Python to engine ------------------------------------------------------------------------------

// A byte string from bytes, bytearray or any other sequence of integers 0 to 255 except str.
std::optional<Bytes> byte_sequence(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    return Bytes(data, data + PyBytes_GET_SIZE(obj));
  }
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj));
    return Bytes(data, data + PyByteArray_GET_SIZE(obj));
  }
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return type_error_not(obj, "bytes");
  PyRef items = PyRef::steal(PySequence_Fast(obj, "expected a sequence of integers"));
  if (!items) return std::nullopt;
  Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  Bytes out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    long byte = PyLong_AsLong(PySequence_Fast_GET_ITEM(items.get(), i));
    if (byte == -1 && PyErr_Occurred()) return std::nullopt;
    if (byte < 0 || byte > 255) return raise(PyExc_OverflowError, "byte must be in range(0, 256)");
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return out;
}

std::nullopt_t uuid_length_error() { return value_error("uuid must be 16 bytes"); }

std::optional<Uuid> uuid_of_bytes(const Bytes& bytes) {
  if (bytes.size() != 16) return uuid_length_error();
  Uuid uuid;
  std::copy(bytes.begin(), bytes.end(), uuid.bytes.begin());
  return uuid;
}

// A 16-byte sequence, bytes of the wrong length (refused), a uuid.UUID, or whatever single argument
// the uuid.UUID constructor accepts (its hexadecimal text forms, mainly).
std::optional<Uuid> uuid_from_py(PyObject* obj, StdLib& std_lib) {
  if (!PyUnicode_Check(obj) && (PyBytes_Check(obj) || PyByteArray_Check(obj) || PySequence_Check(obj))) {
    std::optional<Bytes> bytes = byte_sequence(obj);
    if (bytes && bytes->size() == 16) return uuid_of_bytes(*bytes);
    if (!bytes) PyErr_Clear();
  }
  if (PyBytes_Check(obj)) return uuid_length_error();
  PyObject* uuid_class = std_lib.uuid();
  if (uuid_class == nullptr) return std::nullopt;
  int is_uuid = PyObject_IsInstance(obj, uuid_class);
  if (is_uuid < 0) return std::nullopt;
  PyRef uuid = is_uuid ? PyRef::borrow(obj) : PyRef::steal(PyObject_CallOneArg(uuid_class, obj));
  if (!uuid) return std::nullopt;
  PyRef raw = PyRef::steal(PyObject_GetAttrString(uuid.get(), "bytes"));
  if (!raw) return std::nullopt;
  std::optional<Bytes> bytes = byte_sequence(raw.get());
  if (!bytes) return std::nullopt;
  return uuid_of_bytes(*bytes);
}

// Seconds as a double to whole microseconds: rounded half away from zero, saturated at the limits
// of 64 bits, NaN as 0.
std::int64_t micros_of_seconds(double seconds) {
  double micros = std::round(seconds * 1'000'000.0);
  if (std::isnan(micros)) return 0;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (micros >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (micros < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(micros);
}

// Integer microseconds since the Unix epoch, or a datetime.datetime (a naive one is local time, as
// its timestamp() method takes it).
std::optional<Timestamp> timestamp_from_py(PyObject* obj, StdLib& std_lib) {
  if (PyLong_Check(obj) || PyIndex_Check(obj)) {
    long long micros = PyLong_AsLongLong(obj);
    if (micros != -1 || !PyErr_Occurred()) return Timestamp{micros};
    PyErr_Clear();
  }
  PyObject* datetime_class = std_lib.datetime();
  if (datetime_class == nullptr) return std::nullopt;
  int is_datetime = PyObject_IsInstance(obj, datetime_class);
  if (is_datetime < 0) return std::nullopt;
  if (!is_datetime) return value_error("timestamp field expects int64 (Unix microseconds) or datetime.datetime");
  PyRef seconds = PyRef::steal(PyObject_CallMethod(obj, "timestamp", nullptr));
  if (!seconds) return std::nullopt;
  double value = PyFloat_AsDouble(seconds.get());
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return Timestamp{micros_of_seconds(value)};
}

std::optional<ScalarValue> scalar(PyObject* obj, TypeTag tag, StdLib& std_lib) {
  switch (tag) {
    case TypeTag::Bool:
      if (!PyBool_Check(obj)) return type_error_not(obj, "bool");
      return ScalarValue(obj == Py_True);
    case TypeTag::Int64: {
      long long v = PyLong_AsLongLong(obj);
      if (v == -1 && PyErr_Occurred()) return std::nullopt;
      return ScalarValue(static_cast<std::int64_t>(v));
    }
    case TypeTag::Uint64: {
      PyRef index = PyLong_Check(obj) ? PyRef::borrow(obj) : PyRef::steal(PyNumber_Index(obj));
      if (!index) return std::nullopt;
      unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
      return ScalarValue(static_cast<std::uint64_t>(v));
    }
    case TypeTag::Float64: {
      double v = PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
      if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
      return ScalarValue(v);
    }
    case TypeTag::String: {
      if (!PyUnicode_Check(obj)) return type_error_not(obj, "str");
      std::optional<std::string_view> text = utf8_of(obj);
      if (!text) return std::nullopt;
      return ScalarValue::string(std::string(*text));
    }
    case TypeTag::Bytes: {
      std::optional<Bytes> bytes = byte_sequence(obj);
      if (!bytes) return std::nullopt;
      return ScalarValue::bytes(std::move(*bytes));
    }
    case TypeTag::Uuid: {
      std::optional<Uuid> uuid = uuid_from_py(obj, std_lib);
      if (!uuid) return std::nullopt;
      return ScalarValue(*uuid);
    }
    case TypeTag::Timestamp: {
      std::optional<Timestamp> timestamp = timestamp_from_py(obj, std_lib);
      if (!timestamp) return std::nullopt;
      return ScalarValue(*timestamp);
    }
    case TypeTag::Optional:
    case TypeTag::List:
    case TypeTag::Object:
    case TypeTag::Enum: break;
  }
  return value_error("internal: scalar_from_py called on composite type");
}

std::optional<RowValue> value(PyObject* obj, const Type& declared, StdLib& std_lib);

std::optional<RowValue> list_value(PyObject* obj, const Type& element, StdLib& std_lib) {
  if (!PyList_Check(obj)) return value_error("expected list for list type");
  RowValue::List items;
  items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(obj)));
  // The size is read again at every step and the element held: converting one element may run
  // Python code (__index__, __float__) that changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(obj, i));
    std::optional<RowValue> converted = value(item.get(), element, std_lib);
    if (!converted) return std::nullopt;
    items.push_back(std::move(*converted));
  }
  return RowValue(std::move(items));
}

std::optional<RowValue> object_value(PyObject* obj, const std::vector<FieldDef>& members, StdLib& std_lib) {
  if (!PyDict_Check(obj)) return value_error("expected dict for object type");
  RowValue::Object out;
  out.reserve(members.size());
  for (const FieldDef& member : members) {
    const std::string& name = field_name(member);
    PyRef item = dict_item(obj, name);
    if (!item && PyErr_Occurred()) return std::nullopt;
    std::optional<RowValue> converted;
    if (item && item.get() != Py_None) {
      converted = value(item.get(), member.type, std_lib);
      if (!converted) return std::nullopt;
    } else if (is_optional(member)) {
      converted = RowValue::null();
    } else {
      return value_error((item ? "unexpected None for required field " : "missing object field ") + debug_quote(name));
    }
    out.emplace(name, std::move(*converted));
  }
  bool known = keys_are_known(obj, [&](std::string_view key) {
    return std::ranges::any_of(members, [&](const FieldDef& member) { return field_name(member) == key; });
  });
  if (!known) return std::nullopt;
  return RowValue(std::move(out));
}

std::optional<RowValue> value(PyObject* obj, const Type& declared, StdLib& std_lib) {
  const Type* type = &declared;
  if (obj == Py_None && type->tag() == TypeTag::Optional) return RowValue::null();
  while (type->tag() == TypeTag::Optional) type = &type->inner();
  switch (type->tag()) {
    case TypeTag::List: return list_value(obj, type->inner(), std_lib);
    case TypeTag::Object: return object_value(obj, type->fields(), std_lib);
    case TypeTag::Enum: {
      if (!PyUnicode_Check(obj)) return value_error("expected string for enum");
      std::optional<std::string_view> text = utf8_of(obj);
      if (!text) return std::nullopt;
      return RowValue(ScalarValue::string(std::string(*text)));
    }
    case TypeTag::Optional:  // stripped above
    case TypeTag::Bool:
    case TypeTag::Int64:
    case TypeTag::Uint64:
    case TypeTag::Float64:
    case TypeTag::String:
    case TypeTag::Bytes:
    case TypeTag::Uuid:
    case TypeTag::Timestamp: break;
  }
  std::optional<ScalarValue> converted = scalar(obj, type->tag(), std_lib);
  if (!converted) return std::nullopt;
  return RowValue(std::move(*converted));
}

// The fields that share one path segment at some depth, in declared order.
struct FieldGroup {
  std::string_view name;
  std::vector<const FieldDef*> fields;
};

// Groups `fields` whose paths are longer than `depth` by their segment at `depth`, in the order of
// the segments' first appearance.
std::vector<FieldGroup> group_by_segment(std::span<const FieldDef* const> fields, std::size_t depth) {
  std::vector<FieldGroup> groups;
  for (const FieldDef* field : fields) {
    if (field->path.size() <= depth) continue;
    std::string_view segment = field->path.segments()[depth];
    auto group = std::ranges::find(groups, segment, &FieldGroup::name);
    if (group == groups.end()) group = groups.insert(groups.end(), FieldGroup{segment, {}});
    group->fields.push_back(field);
  }
  return groups;
}

// The group's field whose path ends at `depth` segments, or nullptr.
const FieldDef* field_ending_at(const FieldGroup& group, std::size_t depth) {
  auto leaf = std::ranges::find_if(group.fields, [&](const FieldDef* f) { return f->path.size() == depth; });
  return leaf == group.fields.end() ? nullptr : *leaf;
}

std::optional<RowValue> nested_object(PyObject* obj, std::span<const FieldDef* const> fields, std::size_t depth,
                                      StdLib& std_lib) {
  if (!PyDict_Check(obj)) return value_error("expected dict for nested object");
  std::vector<FieldGroup> groups = group_by_segment(fields, depth);
  std::ranges::sort(groups, {}, &FieldGroup::name);
  RowValue::Object out;
  out.reserve(groups.size());
  for (const FieldGroup& group : groups) {
    const FieldDef* leaf = field_ending_at(group, depth + 1);
    PyRef item = dict_item(obj, group.name);
    if (!item && PyErr_Occurred()) return std::nullopt;
    std::optional<RowValue> converted;
    if (item) {
      converted = leaf ? value(item.get(), leaf->type, std_lib)
                       : nested_object(item.get(), group.fields, depth + 1, std_lib);
      if (!converted) return std::nullopt;
    } else if (leaf && is_optional(*leaf)) {
      converted = RowValue::null();
    } else if (std::ranges::all_of(group.fields, [](const FieldDef* f) { return is_optional(*f); })) {
      // An absent group of optional fields is left out: the engine takes a null here for a value
      // at a path that no field declares, and would refuse the row.
      continue;
    } else {
      return value_error("missing field " + debug_quote(group.name));
    }
    // Groups come in ascending name order, so each entry is appended.
    out.emplace(group.name, std::move(*converted));
  }
  bool known = keys_are_known(
      obj, [&](std::string_view key) { return std::ranges::find(groups, key, &FieldGroup::name) != groups.end(); });
  if (!known) return std::nullopt;
  return RowValue(std::move(out));
}

std::nullopt_t unknown_field(std::string_view name) { return value_error("unknown field " + debug_quote(name)); }

// The row of `dict`: each key's value converted by `convert(name, item, hint)`, which finds the key's
// place among the row's parts from `hint` on (returned with it: a dict built in schema order finds
// each next key at once), and gives nothing, with the exception raised, to refuse the row.
template <class Convert>
std::optional<RowTree> row_of_items(PyObject* dict, Convert&& convert) {
  RowTree row;
  row.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
  std::size_t hint = 0;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(dict, &pos, &key, &item)) {
    // Held: converting a value may run Python code that changes the dict.
    PyRef held_key = PyRef::borrow(key);
    PyRef held_item = PyRef::borrow(item);
    std::optional<std::string_view> name = key_name(key);
    if (!name) return std::nullopt;
    std::optional<RowValue> converted = convert(*name, item, hint);
    if (!converted) return std::nullopt;
    row.emplace(*name, std::move(*converted));
  }
  return row;
}

// Every field of the schema has a one-segment path: each key of the row names its field directly.
std::optional<RowTree> flat_row(PyObject* dict, std::span<const FieldDef> fields, StdLib& std_lib) {
  return row_of_items(dict, [&](std::string_view name, PyObject* item, std::size_t& hint) -> std::optional<RowValue> {
    std::size_t i = find_named(fields, hint, name, field_name);
    if (i == fields.size()) return unknown_field(name);
    hint = next_hint(i, fields.size());
    return value(item, fields[i].type, std_lib);
  });
}

// Some field has a path of several segments: keys name the first segments, and a key whose fields
// all lie deeper holds a nested dict.
std::optional<RowTree> nested_row(PyObject* dict, const CollectionInfo& collection, StdLib& std_lib) {
  std::vector<const FieldDef*> all;
  all.reserve(collection.fields.size());
  for (const FieldDef& field : collection.fields) all.push_back(&field);
  std::vector<FieldGroup> groups = group_by_segment(all, 0);

  return row_of_items(dict, [&](std::string_view name, PyObject* item, std::size_t& hint) -> std::optional<RowValue> {
    std::size_t i = find_named(std::span<const FieldGroup>(groups), hint, name, [](const FieldGroup& g) { return g.name; });
    if (i == groups.size()) return unknown_field(name);
    hint = next_hint(i, groups.size());
    const FieldGroup& group = groups[i];
    const FieldDef* top_level = field_ending_at(group, 1);
    if (!top_level && collection.primary_field == name) return value_error("primary field not in schema");
    return top_level ? value(item, top_level->type, std_lib) : nested_object(item, group.fields, 1, std_lib);
  });
}

// --- Engine to Python ------------------------------------------------------------------------------

PyObject* uuid_to_py(const Uuid& uuid, StdLib& std_lib) {
  PyObject* uuid_class = std_lib.uuid();
  PyObject* keyword = uuid_class ? std_lib.bytes_keyword() : nullptr;
  if (keyword == nullptr) return nullptr;
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(uuid.bytes.data()), 16));
  if (!bytes) return nullptr;
  PyObject* args[] = {bytes.get()};
  return PyObject_Vectorcall(uuid_class, args, 0, keyword);
}

PyObject* scalar_to_py(const ScalarValue& scalar, StdLib& std_lib) {
  switch (scalar.tag()) {
    case TypeTag::Bool: return PyBool_FromLong(*scalar.get_if<bool>());
    case TypeTag::Int64: return PyLong_FromLongLong(*scalar.get_if<std::int64_t>());
    case TypeTag::Uint64: return PyLong_FromUnsignedLongLong(*scalar.get_if<std::uint64_t>());
    case TypeTag::Float64: return PyFloat_FromDouble(*scalar.get_if<double>());
    case TypeTag::String: return text_to_py(*scalar.get_if<std::string>());
    case TypeTag::Bytes: {
      const Bytes& bytes = *scalar.get_if<Bytes>();
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
    }
    case TypeTag::Uuid: return uuid_to_py(*scalar.get_if<Uuid>(), std_lib);
    case TypeTag::Timestamp: return PyLong_FromLongLong(scalar.get_if<Timestamp>()->micros);
    case TypeTag::Optional:
    case TypeTag::List:
    case TypeTag::Object:
    case TypeTag::Enum: break;  // never the tag of a scalar
  }
  PyErr_SetString(PyExc_SystemError, "scalar value with a composite tag");
  return nullptr;
}

PyObject* to_py(const RowValue& value, StdLib& std_lib);

PyObject* object_to_py(const RowValue::Object& members, StdLib& std_lib) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, member] : members) {
    PyRef key = PyRef::steal(text_to_py(name));
    if (!key) return nullptr;
    PyRef converted = PyRef::steal(to_py(member, std_lib));
    if (!converted || PyDict_SetItem(dict.get(), key.get(), converted.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* to_py(const RowValue& value, StdLib& std_lib) {
  switch (value.kind()) {
    case RowValue::Kind::Scalar: return scalar_to_py(*value.scalar(), std_lib);
    case RowValue::Kind::Null: Py_RETURN_NONE;
    case RowValue::Kind::List: {
      const RowValue::List& items = *value.list();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* converted = to_py(items[i], std_lib);
        if (converted == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), converted);  // steals `converted`
      }
      return list.release();
    }
    case RowValue::Kind::Object: return object_to_py(*value.object(), std_lib);
  }
  PyErr_SetString(PyExc_SystemError, "row value of an unknown kind");
  return nullptr;
}

}  // namespace

std::optional<RowTree> row_from_dict(PyObject* dict, const CollectionInfo& collection) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "row must be a dict, not %.200s", Py_TYPE(dict)->tp_name);
    return std::nullopt;
  }
  StdLib std_lib;
  bool flat = std::ranges::all_of(collection.fields, [](const FieldDef& f) { return f.path.size() == 1; });
  return flat ? flat_row(dict, collection.fields, std_lib) : nested_row(dict, collection, std_lib);
}

std::optional<RowValue> build_nested_object(PyObject* obj, std::span<const FieldDef> fields, std::size_t depth) {
  std::vector<const FieldDef*> pointers;
  pointers.reserve(fields.size());
  for (const FieldDef& field : fields) pointers.push_back(&field);
  StdLib std_lib;
  return nested_object(obj, pointers, depth, std_lib);
}

std::optional<RowValue> value_from_py(PyObject* obj, const FieldDef& field) {
  StdLib std_lib;
  return value(obj, field.type, std_lib);
}

std::optional<ScalarValue> scalar_from_py(PyObject* obj, const Type& type) {
  StdLib std_lib;
  return scalar(obj, type.tag(), std_lib);
}

PyObject* row_to_dict(const RowTree& row) {
  StdLib std_lib;
  return object_to_py(row, std_lib);
}

struct RowDictBuilder::Names {
  StdLib std_lib;
  // The name last seen in each place of a row, and its str.
  std::vector<std::pair<std::string, PyRef>> by_place;
};

RowDictBuilder::RowDictBuilder() : names_(std::make_unique<Names>()) {}
RowDictBuilder::~RowDictBuilder() = default;

PyObject* RowDictBuilder::dict_of(const RowTree& row) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  std::size_t place = 0;
  for (const auto& [name, member] : row) {
    if (place == names_->by_place.size()) names_->by_place.emplace_back();
    auto& [seen, key] = names_->by_place[place++];
    if (!key || seen != name) {
      key = PyRef::steal(text_to_py(name));
      if (!key) return nullptr;
      seen = name;
    }
    PyRef converted = PyRef::steal(to_py(member, names_->std_lib));
    if (!converted || PyDict_SetItem(dict.get(), key.get(), converted.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* row_value_to_py(const RowValue& value) {
  StdLib std_lib;
  return to_py(value, std_lib);
}

PyObject* timestamp_to_py(std::int64_t micros) {
  StdLib std_lib;
  PyObject* datetime_class = std_lib.datetime();
  PyObject* utc = datetime_class ? std_lib.utc() : nullptr;
  if (utc == nullptr) return nullptr;
  PyRef from_timestamp = PyRef::steal(PyObject_GetAttrString(datetime_class, "fromtimestamp"));
  PyRef seconds = PyRef::steal(PyFloat_FromDouble(static_cast<double>(micros) / 1'000'000.0));
  if (!from_timestamp || !seconds) return nullptr;
  PyObject* args[] = {seconds.get(), utc};
  PyRef keyword_names = PyRef::steal(Py_BuildValue("(s)", "tz"));
  if (!keyword_names) return nullptr;
  return PyObject_Vectorcall(from_timestamp.get(), args, 1, keyword_names.get());
}

}  // namespace zarnith::py
