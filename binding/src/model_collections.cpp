/*
 * Implements the model-backed collection and query classes, in sync and async variants, which take
 * and return dataclass or pydantic objects instead of plain row dicts. On the way in, a model
 * object is dumped to a dict (model_dump or dataclasses.asdict), and its enum members are replaced
 * by their stored text. On the way out, ModelReader reads the model's type hints once per call and
 * rebuilds objects from row dicts, turning integer timestamps into datetimes and enum text back
 * into non-str values. A model query wraps a plain Query or AsyncQuery, hands each builder step to
 * it, and carries along the model, the pydantic flag and an optional selection. update is a read
 * followed by a separate write.
 */
#include "model_collections.hpp"

#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "binding_class.hpp"
#include "call_steps.hpp"
#include "db_operations.hpp"
#include "model_schema.hpp"
#include "module_state.hpp"
#include "py_ref.hpp"
#include "py_text.hpp"
#include "query.hpp"
#include "row_values.hpp"

namespace zarnith::py {
namespace {

// Instance layout of ModelQuery and AsyncModelQuery. Each object pointer is a strong reference,
// released by model_query_clear.
struct ModelQueryObject {
  PyObject_HEAD
  PyObject* query;  // the Query or AsyncQuery it builds on
  PyObject* model;
  // True builds objects through model_validate or model_construct; false calls the model class
  // with keyword arguments.
  bool pydantic;
  PyObject* selection;  // the `fields` given to select, or null
};

// These casts hold only for instances of the specs below, whose basic sizes are these structs.
ModelCollectionObject* as_collection(PyObject* self) { return reinterpret_cast<ModelCollectionObject*>(self); }
ModelQueryObject* as_query(PyObject* self) { return reinterpret_cast<ModelQueryObject*>(self); }

// Returns an empty PyRef with the import or attribute error set on failure. Each use imports
// again, for example enum.Enum on every normalisation.
PyRef import_attribute(const char* module, const char* name) {
  PyRef imported = PyRef::steal(PyImport_ImportModule(module));
  if (!imported) return {};
  return PyRef::steal(PyObject_GetAttrString(imported.get(), name));
}

// --- Model objects to rows --------------------------------------------------------------------

// Replaces, inside `container` (a dict or list) and every dict and list in it, each enum member by
// the text the schema lists for it.
bool normalize_enums_in(PyObject* container, PyObject* enum_base);

// The stored form of `value`: an enum member's text, or the value itself (its dicts and lists
// normalised in place).
PyRef normalize_value(PyObject* value, PyObject* enum_base) {
  // The enum check comes first, so an enum member is always stored as its text and never walked as
  // a container.
  int is_member = PyObject_IsInstance(value, enum_base);
  if (is_member < 0) return {};
  if (is_member) return enum_member_text(value);
  // A dict or list is changed in place and returned as the same object, so the caller sees no
  // replacement to write back.
  if ((PyDict_Check(value) || PyList_Check(value)) && !normalize_enums_in(value, enum_base)) return {};
  return PyRef::borrow(value);
}

bool normalize_enums_in(PyObject* container, PyObject* enum_base) {
  if (PyList_Check(container)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i) {
      PyObject* item = PyList_GET_ITEM(container, i);
      PyRef normal = normalize_value(item, enum_base);
      if (!normal) return false;
      // PyList_SetItem takes over the new reference and drops the old item; only items that
      // changed are written.
      if (normal.get() != item && PyList_SetItem(container, i, normal.release()) < 0) return false;
    }
    return true;
  }
  // Values of keys already present may be replaced while the dict is walked.
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(container, &pos, &key, &item)) {
    PyRef normal = normalize_value(item, enum_base);
    if (!normal) return false;
    if (normal.get() != item && PyDict_SetItem(container, key, normal.get()) < 0) return false;
  }
  return true;
}

// The row dict of a model object (`obj_to_row_dict`).
PyRef obj_to_row_dict(PyObject* obj) {
  // pydantic_is_instance returns -1 on error, so there are three outcomes.
  int pydantic = pydantic_is_instance(obj);
  if (pydantic < 0) return {};
  PyRef dict;
  if (pydantic) {
    dict = PyRef::steal(PyObject_CallMethod(obj, "model_dump", nullptr));
  } else {
    PyRef asdict = import_attribute("dataclasses", "asdict");
    if (!asdict) return {};
    // dataclasses.asdict builds new dicts and lists, recursing into nested dataclasses, so the
    // enum pass below changes that copy and not the object itself.
    dict = PyRef::steal(PyObject_CallOneArg(asdict.get(), obj));
  }
  if (!dict) return {};
  if (!PyDict_Check(dict.get())) {
    PyErr_Format(PyExc_TypeError, "a model object must dump to a dict, not %.200s", Py_TYPE(dict.get())->tp_name);
    return {};
  }
  PyRef enum_base = import_attribute("enum", "Enum");
  // Enum members at any depth of nested dicts and lists become their text before the dict is
  // handed on.
  if (!enum_base || !normalize_enums_in(dict.get(), enum_base.get())) return {};
  return dict;
}

// --- Rows to model objects --------------------------------------------------------------------

// How `dict_to_obj` reads one hinted field of a model class.
struct HintReader {
  // The hint's field name, used as the key in every row dict and in the keyword dict.
  PyRef name;
  bool timestamp = false;  // a datetime field: an integer becomes an aware UTC datetime
  PyRef enum_values;       // an enum field: member text -> value, for members whose value is no str
};

// The hints of a model class, read once for all the rows of one call.
class ModelReader {
 public:
  // Returns nullopt with a Python exception set on any failure. A hint that resolves to neither
  // datetime nor an Enum subclass is kept, but with no conversion.
  static std::optional<ModelReader> load(PyObject* model, bool pydantic) {
    ModelReader reader(model, pydantic);
    PyRef hints = model_type_hints(model);
    if (!hints) return std::nullopt;
    PyRef get_origin = import_attribute("typing", "get_origin");
    PyRef get_args = import_attribute("typing", "get_args");
    PyRef annotated = import_attribute("typing", "Annotated");
    PyRef union_ = import_attribute("typing", "Union");
    PyRef datetime = import_attribute("datetime", "datetime");
    PyRef enum_base = import_attribute("enum", "Enum");
    if (!get_origin || !get_args || !annotated || !union_ || !datetime || !enum_base) return std::nullopt;
    PyRef union_type = import_attribute("types", "UnionType");  // absent before Python 3.10
    // Clearing the failed lookup leaves no pending exception for the calls below; union_type then
    // stays empty, and only typing.Union is unwrapped.
    if (!union_type) PyErr_Clear();

    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* annotation = nullptr;
    while (PyDict_Next(hints.get(), &pos, &name, &annotation)) {
      // The base of Annotated, and the one type of a Union with None, in any nesting.
      PyRef base = PyRef::borrow(annotation);
      // Example: for Annotated[Optional[datetime], x], the origin is Annotated, so base becomes
      // Optional[datetime]. That is a Union of datetime and NoneType with one type kept, so base
      // becomes datetime. get_args then returns an empty tuple and the loop stops.
      for (;;) {
        PyRef origin = PyRef::steal(PyObject_CallOneArg(get_origin.get(), base.get()));
        PyRef args = origin ? PyRef::steal(PyObject_CallOneArg(get_args.get(), base.get())) : PyRef();
        if (!args) return std::nullopt;
        // A plain class has no args, so the loop ends with base as it stands.
        if (!PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) == 0) break;
        if (origin.get() == annotated.get()) {
          base = PyRef::borrow(PyTuple_GET_ITEM(args.get(), 0));
          continue;
        }
        bool is_union = origin.get() == union_.get() || (union_type && origin.get() == union_type.get());
        if (!is_union) break;
        PyObject* kept = nullptr;
        Py_ssize_t kept_count = 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
          PyObject* arg = PyTuple_GET_ITEM(args.get(), i);
          // None can appear in a union's args either as None itself or as NoneType.
          if (arg == Py_None || arg == reinterpret_cast<PyObject*>(Py_TYPE(Py_None))) continue;
          kept = arg;
          ++kept_count;
        }
        // A union of two or more non-None types is left unresolved, so that field gets no
        // timestamp or enum conversion.
        if (kept_count != 1) break;
        base = PyRef::borrow(kept);
      }
      HintReader hint{PyRef::borrow(name)};
      // Only datetime.datetime itself counts; a subclass of it is not treated as a timestamp hint.
      hint.timestamp = base.get() == datetime.get();
      // PyType_Check comes first because PyObject_IsSubclass raises for hints that are not
      // classes, such as list[int].
      if (!hint.timestamp && PyType_Check(base.get())) {
        int is_enum = PyObject_IsSubclass(base.get(), enum_base.get());
        if (is_enum < 0) return std::nullopt;
        // An empty enum_values returned from a failed build means an error. An enum whose values
        // are all str still yields a dict, only an empty one.
        if (is_enum && !(hint.enum_values = enum_values_by_text(base.get()))) return std::nullopt;
      }
      reader.hints_.push_back(std::move(hint));
    }
    return reader;
  }

  // The model object of a row dict (`dict_to_obj`): with validation, or without it for a projected
  // row that lacks fields.
  PyRef build(PyObject* row, bool validate) const {
    PyRef values = PyRef::steal(PyDict_New());
    if (!values) return {};
    for (const HintReader& hint : hints_) {
      // A field missing from the row is left out of the keyword dict, so the model's own handling
      // of an absent field applies.
      PyObject* value = PyDict_GetItemWithError(row, hint.name.get());
      if (value == nullptr) {
        if (PyErr_Occurred()) return {};
        continue;
      }
      PyRef read = PyRef::borrow(value);
      // A datetime field holding an integer micros count goes through timestamp_to_py. A value
      // that is already a datetime, or None, passes through unchanged.
      if (hint.timestamp && PyLong_Check(value)) {
        long long micros = PyLong_AsLongLong(value);
        if (micros == -1 && PyErr_Occurred()) return {};
        read = PyRef::steal(timestamp_to_py(micros));
      } else if (hint.enum_values && PyUnicode_Check(value)) {
        PyObject* restored = PyDict_GetItemWithError(hint.enum_values.get(), value);
        if (restored == nullptr && PyErr_Occurred()) return {};
        if (restored != nullptr) read = PyRef::borrow(restored);
      }
      // read is empty only when timestamp_to_py failed.
      if (!read || PyDict_SetItem(values.get(), hint.name.get(), read.get()) < 0) return {};
    }
    // A dataclass gets its values as keyword arguments to its constructor. For pydantic,
    // model_validate checks the values, while model_construct takes them as given and so accepts
    // projected rows that lack required fields.
    if (!pydantic_) return call_with_keywords(model_, values.get());
    if (validate) return PyRef::steal(PyObject_CallMethod(model_, "model_validate", "O", values.get()));
    PyRef construct = PyRef::steal(PyObject_GetAttrString(model_, "model_construct"));
    if (!construct) return {};
    return call_with_keywords(construct.get(), values.get());
  }

  // A list of the model objects of a list of row dicts.
  PyObject* build_all(PyObject* rows, bool validate) const {
    // rows must be a list. PyList_SET_ITEM fills the new list's empty slots; on failure, dropping
    // objects frees the partly filled list.
    Py_ssize_t count = PyList_GET_SIZE(rows);
    PyRef objects = PyRef::steal(PyList_New(count));
    if (!objects) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyRef obj = build(PyList_GET_ITEM(rows, i), validate);
      if (!obj) return nullptr;
      PyList_SET_ITEM(objects.get(), i, obj.release());
    }
    return objects.release();
  }

 private:
  ModelReader(PyObject* model, bool pydantic) : model_(model), pydantic_(pydantic) {}

  // Calls with an empty positional tuple, so every value arrives by keyword.
  static PyRef call_with_keywords(PyObject* callable, PyObject* keywords) {
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    if (!no_args) return {};
    return PyRef::steal(PyObject_Call(callable, no_args.get(), keywords));
  }

  // {member text: member value} for the members of `enum_class` whose value is not a str: the
  // stored text of such a member reads back as its value.
  static PyRef enum_values_by_text(PyObject* enum_class) {
    PyRef by_text = PyRef::steal(PyDict_New());
    PyRef members = PyRef::steal(PyObject_GetAttrString(enum_class, "__members__"));
    if (!by_text || !members) return {};
    PyRef values = PyRef::steal(PyMapping_Values(members.get()));
    if (!values) return {};
    // PyMapping_Values returns a list, so the list macros apply to it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
      PyObject* member = PyList_GET_ITEM(values.get(), i);
      PyRef value = PyRef::steal(PyObject_GetAttrString(member, "value"));
      if (!value) return {};
      if (PyUnicode_Check(value.get())) continue;
      PyRef text = enum_member_text(member);
      // PyDict_SetDefault keeps the first value stored for a text; it returns a borrowed
      // reference, which is null only on error.
      if (!text || PyDict_SetDefault(by_text.get(), text.get(), value.get()) == nullptr) return {};
    }
    return by_text;
  }

  // Not owned by the reader, which lives only for one build call.
  PyObject* model_;  // kept alive by the collection or query that reads with it
  bool pydantic_;
  std::vector<HintReader> hints_;
};

// --- Objects ----------------------------------------------------------------------------------

PyObject* new_model_query(PyTypeObject* type, PyObject* query, PyObject* model, bool pydantic, PyObject* selection) {
  // tp_alloc returns zeroed memory, so every field is null until set. query and model get new
  // references; selection gets one only if present.
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  ModelQueryObject* built = as_query(object);
  Py_INCREF(query);
  built->query = query;
  Py_INCREF(model);
  built->model = model;
  built->pydantic = pydantic;
  Py_XINCREF(selection);
  built->selection = selection;
  return object;
}

// A new ModelQuery of the kind of `self` (a ModelQuery), over `query`, with the selection kept.
PyObject* derived_query(PyObject* self, PyObject* query) {
  // query is the builder's new reference, or null with an exception set. It is stolen so that the
  // reference is released even if new_model_query fails.
  if (query == nullptr) return nullptr;
  PyRef owned = PyRef::steal(query);
  ModelQueryObject* q = as_query(self);
  // new_model_query takes its own reference, so the one in owned is dropped on return and the new
  // object holds the only remaining reference.
  return new_model_query(Py_TYPE(self), owned.get(), q->model, q->pydantic, q->selection);
}

// A path argument handed on to the query builder as a tuple of its segments.
PyRef path_any_to_py(PyObject* path) {
  // The parsed segments become a tuple of str that the plain query's where, and_where and order_by
  // receive as the path.
  auto segments = parse_path_or_field_ref(path);
  if (!segments) return {};
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(segments->size())));
  if (!tuple) return {};
  for (std::size_t i = 0; i < segments->size(); ++i) {
    PyRef segment = text_to_py((*segments)[i]);
    if (!segment) return {};
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), segment.release());
  }
  return tuple;
}

// A comparison value handed on to the query builder: an enum member as the text it is stored as.
PyRef comparison_value(PyObject* value) {
  PyRef enum_base = import_attribute("enum", "Enum");
  if (!enum_base) return {};
  int is_member = PyObject_IsInstance(value, enum_base.get());
  if (is_member < 0) return {};
  // Only a top-level enum member is converted; enum members inside a list or dict value pass
  // through as they are.
  return is_member ? enum_member_text(value) : PyRef::borrow(value);
}

// The primary key given as `pk_or_obj`: an instance of the model class stands for its primary-key
// attribute, anything else for itself.
PyRef primary_key_argument(PyObject* model, PyObject* pk_or_obj) {
  // Matched with isinstance against the model class, so an instance of a subclass counts as well.
  int is_instance = PyObject_IsInstance(pk_or_obj, model);
  if (is_instance < 0) return {};
  if (!is_instance) return PyRef::borrow(pk_or_obj);
  auto field = primary_key_for(model);
  if (!field) return {};
  // The primary key's field name comes from primary_key_for; an object lacking that attribute
  // raises AttributeError.
  return PyRef::steal(PyObject_GetAttrString(pk_or_obj, field->c_str()));
}

// `all` over `database` for the built query `spec`: model objects of the rows, projected to
// `fields` (null or None: whole rows, which are validated). `receiver` keeps `model` alive.
PyObject* run_model_all(PyObject* receiver, PyObject* database, QuerySpec spec, PyObject* fields, PyObject* model,
                        bool pydantic) {
  std::optional<std::vector<FieldDef>> projection;
  if (fields != nullptr && fields != Py_None) {
    // The selection is resolved against the collection's field definitions before the query runs,
    // so a bad field fails before any rows are read.
    auto info = collection_info_of(*database_handle(database), spec.collection);
    if (!info) return nullptr;
    auto selected = field_defs_allowlist((*info)->fields, fields);
    if (!selected) return nullptr;
    projection = std::move(*selected);
  }
  // Projected rows may lack required fields, so only whole-row results are validated.
  bool validate = !projection;
  return run_query(receiver, database, std::move(spec), std::move(projection),
                   [model, pydantic, validate](PyObject* dicts) -> PyObject* {
                     // The hints are loaded once when the callback runs, not once per row.
                     auto reader = ModelReader::load(model, pydantic);
                     if (!reader) return nullptr;
                     return reader->build_all(dicts, validate);
                   });
}

// The `fields` keyword of `all`, or null.
std::optional<PyObject*> fields_keyword(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"all", {"fields"}, 0, 0};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  // nullopt means an argument error with an exception set; a fields argument that was not given
  // comes back as a null pointer inside the optional.
  if (!arguments) return std::nullopt;
  return arguments->object(0);
}

// --- ModelCollection --------------------------------------------------------------------------

PyObject* model_collection_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"insert", {"obj"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  ModelCollectionObject* c = as_collection(self);
  // The object is dumped, with its enum members normalised, before anything reaches the database.
  PyRef row = obj_to_row_dict(arguments->object(0));
  if (!row) return nullptr;
  return insert_row(c->database, self, c->name, row.get());
}

PyObject* model_collection_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"get", {"pk_or_obj"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  ModelCollectionObject* c = as_collection(self);
  PyRef pk = primary_key_argument(c->model, arguments->object(0));
  if (!pk) return nullptr;
  return get_row(c->database, self, c->name, pk.get(),
                 [model = c->model, pydantic = c->pydantic](const RowTree& row) -> PyObject* {
                   PyRef dict = PyRef::steal(row_to_dict(row));
                   if (!dict) return nullptr;
                   auto reader = ModelReader::load(model, pydantic);
                   if (!reader) return nullptr;
                   return reader->build(dict.get(), true).release();
                 });
}

PyObject* model_collection_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"delete", {"pk_or_obj"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  ModelCollectionObject* c = as_collection(self);
  PyRef pk = primary_key_argument(c->model, arguments->object(0));
  if (!pk) return nullptr;
  return delete_row(c->database, self, c->name, pk.get());
}

// Merges `patch` into `stored`, both dicts: a key whose values are dicts on both sides is merged
// the same way; any other patch value replaces the stored one (or is added). Only dicts made from
// the stored row are changed; the patch's own dicts are shared, never written.
bool deep_merge_dicts(PyObject* stored, PyObject* patch) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(patch, &pos, &key, &value)) {
    PyObject* current = PyDict_GetItemWithError(stored, key);
    if (current == nullptr && PyErr_Occurred()) return false;
    if (current != nullptr && PyDict_Check(current) && PyDict_Check(value)) {
      // A copy: a stored dict may be one the patch put there earlier in this merge.
      PyRef merged = PyRef::steal(PyDict_Copy(current));
      if (!merged || !deep_merge_dicts(merged.get(), value) || PyDict_SetItem(stored, key, merged.get()) < 0) {
        return false;
      }
    } else if (PyDict_SetItem(stored, key, value) < 0) {
      return false;
    }
  }
  return true;
}

// The row `update` read and the definition it is converted against afterwards.
struct RowToUpdate {
  // Empty when no row has the key.
  std::optional<RowTree> row;
  // The collection definition, read in the same call as the row, so that the conversion uses the
  // definition that goes with the row.
  std::shared_ptr<const CollectionInfo> info;
};

PyObject* model_collection_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"update", {"pk", "patch"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  ModelCollectionObject* c = as_collection(self);
  const std::shared_ptr<DbHandle>& handle = database_handle(c->database);
  // The key is converted against the collection before any read, so a key of the wrong type fails
  // at once.
  auto key = primary_key_from_py(*handle, c->name, arguments->object(0));
  if (!key) return nullptr;
  PyObject* given = arguments->object(1);
  // A dict patch is used as given, without enum normalisation. A model object is dumped in full,
  // so every field it has replaces the stored one.
  PyRef patch = PyDict_Check(given) ? PyRef::borrow(given) : obj_to_row_dict(given);
  if (!patch) return nullptr;
  // The awaitable of an AsyncModelCollection keeps the collection and the patch alive.
  PyRef keep_alive = PyRef::steal(PyTuple_Pack(2, self, patch.get()));
  if (!keep_alive) return nullptr;
  // Two database calls, as a get and an insert would be: a write between them is overwritten.
  return run_call(
      Py_TYPE(c->database), keep_alive.get(),
      read_from_collection(handle, c->name,
                           [key = std::move(*key)](const Database& engine, CollectionId id) -> Result<RowToUpdate> {
                             // Runs without the interpreter lock. A key that get does not find
                             // yields an empty row rather than an error.
                             StoredRow row = ZARNITH_TRY(engine.get(id, key));
                             std::optional<RowTree> tree;
                             if (row) tree = ZARNITH_TRY(row.tree());
                             return RowToUpdate{std::move(tree), ZARNITH_TRY(engine.collection(id))};
                           }),
      [handle, name = c->name, patch = patch.get()](RowToUpdate stored) -> PyObject* {
        // A missing key raises ValueError, and nothing is written.
        if (!stored.row) return CallError::value("cannot update missing row").raise();
        PyRef merged = PyRef::steal(row_to_dict(*stored.row));
        // merged is a fresh dict built from the stored row. The patch's nested dicts may be placed
        // into it but are never written.
        if (!merged || !deep_merge_dicts(merged.get(), patch)) return nullptr;
        // The merged dict is converted against the definition read with the row; an unknown
        // top-level key raises ValueError.
        auto row = row_from_dict(merged.get(), *stored.info);
        if (!row) return nullptr;
        auto write = write_to_collection(handle, name, [row = std::move(*row)](Database& engine, CollectionId id) mutable {
          return engine.insert(id, std::move(row));
        });
        // The insert runs after the interpreter lock is released. Any error is raised here, once
        // the lock is held again.
        CallResult<void> written = without_gil(write);
        if (!written) return std::move(written.error()).raise();
        Py_RETURN_NONE;
      });
}

PyTypeObject* model_query_type_for(PyObject* collection) {
  ModuleState& state = module_state_of(Py_TYPE(collection));
  // A sync ModelCollection gives a ModelQuery; the async collection type gives an AsyncModelQuery.
  return Py_TYPE(collection) == state.model_collection_type ? state.model_query_type : state.async_model_query_type;
}

PyObject* model_collection_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"where", {"path", "value"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  ModelCollectionObject* c = as_collection(self);
  PyRef path = path_any_to_py(arguments->object(0));
  if (!path) return nullptr;
  PyRef name = text_to_py(c->name);
  if (!name) return nullptr;
  PyObject* name_args[] = {name.get()};
  // A plain collection object is made through the database's collection method, and its where
  // builds the query that the model query wraps.
  PyRef collection = PyRef::steal(database_collection(c->database, name_args, 1, nullptr));
  if (!collection) return nullptr;
  PyRef value = comparison_value(arguments->object(1));
  if (!value) return nullptr;
  PyObject* where_args[] = {path.get(), value.get()};
  PyRef query = PyRef::steal(collection_where(collection.get(), where_args, 2, nullptr));
  if (!query) return nullptr;
  // A new model query starts with no selection.
  return new_model_query(model_query_type_for(self), query.get(), c->model, c->pydantic, nullptr);
}

PyObject* model_collection_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto fields = fields_keyword(args, nargs, kwnames);
  if (!fields) return nullptr;
  ModelCollectionObject* c = as_collection(self);
  // Only the collection name is set in the spec; its other members are left empty.
  return run_model_all(self, c->database, QuerySpec{c->name, {}, {}, {}}, *fields, c->model, c->pydantic);
}

PyObject* model_collection_name(PyObject* self, void*) { return text_to_py(as_collection(self)->name).release(); }

int model_collection_traverse(PyObject* self, visitproc visit, void* arg) {
  // The type is visited because every instance of a heap type holds a reference to it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_collection(self)->database);
  Py_VISIT(as_collection(self)->model);
  return 0;
}

int model_collection_clear(PyObject* self) {
  Py_CLEAR(as_collection(self)->database);
  Py_CLEAR(as_collection(self)->model);
  return 0;
}

void model_collection_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  model_collection_clear(self);
  // name was constructed with placement new in new_model_collection and is not touched by clear,
  // so its destructor is run by hand before the memory is freed.
  as_collection(self)->name.~basic_string();
  type->tp_free(self);
  // The type reference is dropped last, after tp_free no longer needs the type.
  Py_DECREF(type);
}

// --- ModelQuery -------------------------------------------------------------------------------

PyObject* model_query_select(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"select", {"fields"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  ModelQueryObject* q = as_query(self);
  // select keeps the same wrapped query and replaces only the selection. fields is stored as given
  // and resolved only when all runs.
  return new_model_query(Py_TYPE(self), q->query, q->model, q->pydantic, arguments->object(0));
}

PyObject* model_query_and_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"and_where", {"path", "value"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  PyRef path = path_any_to_py(arguments->object(0));
  if (!path) return nullptr;
  PyRef value = comparison_value(arguments->object(1));
  if (!value) return nullptr;
  PyObject* where_args[] = {path.get(), value.get()};
  return derived_query(self, query_and_where(as_query(self)->query, where_args, 2, nullptr));
}

PyObject* model_query_order_by(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"order_by", {"path", "desc"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  PyRef path = path_any_to_py(arguments->object(0));
  if (!path) return nullptr;
  PyObject* desc = arguments->object(1);
  PyObject* order_args[] = {path.get(), desc};
  PyRef desc_keyword;
  // desc goes on as a keyword: nargs is 1 and the tuple ("desc",) names the second entry of
  // order_args. With no desc, only the path is passed.
  if (desc != nullptr && !(desc_keyword = PyRef::steal(Py_BuildValue("(s)", "desc")))) return nullptr;
  return derived_query(self, query_order_by(as_query(self)->query, order_args, 1, desc_keyword.get()));
}

PyObject* model_query_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The limit arguments are forwarded unchanged to the wrapped query's limit.
  return derived_query(self, query_limit(as_query(self)->query, args, nargs, kwnames));
}

// The plan comes from the wrapped query; the selection and the model play no part.
PyObject* model_query_explain(PyObject* self, PyObject*) { return query_explain(as_query(self)->query, nullptr); }

PyObject* model_query_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto fields = fields_keyword(args, nargs, kwnames);
  if (!fields) return nullptr;
  ModelQueryObject* q = as_query(self);
  // A fields keyword replaces the selection made by select; None or an absent keyword falls back
  // to that selection.
  PyObject* selected = *fields != nullptr && *fields != Py_None ? *fields : q->selection;
  // The database and spec are read from the wrapped query object through the QueryObject layout,
  // whichever of the two query types it is.
  const QueryObject* query = reinterpret_cast<const QueryObject*>(q->query);
  return run_model_all(self, query->database, query->spec, selected, q->model, q->pydantic);
}

int model_query_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_query(self)->query);
  Py_VISIT(as_query(self)->model);
  Py_VISIT(as_query(self)->selection);
  return 0;
}

int model_query_clear(PyObject* self) {
  Py_CLEAR(as_query(self)->query);
  Py_CLEAR(as_query(self)->model);
  Py_CLEAR(as_query(self)->selection);
  return 0;
}

void model_query_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  model_query_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// --- Classes ----------------------------------------------------------------------------------

#define ZARNITH_MODEL_COLLECTION_METHODS(awaitable)                                                             \
  ZARNITH_FASTCALL_METHOD("insert", model_collection_insert,                                                    \
                          "insert($self, obj)\n--\n\nInsert a model object, or replace the row with its primary key" \
                          awaitable "."),                                                                       \
      ZARNITH_FASTCALL_METHOD("get", model_collection_get,                                                      \
                              "get($self, pk_or_obj)\n--\n\nThe model object with this primary key (or the primary " \
                              "key of this model object), or None" awaitable "."),                              \
      ZARNITH_FASTCALL_METHOD("delete", model_collection_delete,                                                \
                              "delete($self, pk_or_obj)\n--\n\nDelete the row with this primary key (or the primary " \
                              "key of this model object)" awaitable "."),                                       \
      ZARNITH_FASTCALL_METHOD("update", model_collection_update,                                                \
                              "update($self, pk, patch)\n--\n\nMerge `patch` (a dict or a model object) into the " \
                              "stored row with primary key `pk`" awaitable "."),                                \
      ZARNITH_FASTCALL_METHOD("where", model_collection_where,                                                  \
                              "where($self, path, value)\n--\n\nA query for the rows whose value at `path` equals " \
                              "`value`."),                                                                      \
      ZARNITH_FASTCALL_METHOD("all", model_collection_all,                                                      \
                              "all($self, *, fields=None)\n--\n\nEvery row as a model object; with `fields`, "   \
                              "projected and built without validation" awaitable "."),                          \
  {                                                                                                             \
    nullptr, nullptr, 0, nullptr                                                                                \
  }

// awaitable is text appended to the docstrings of the methods that call the database; the builder
// methods take none.
#define ZARNITH_MODEL_QUERY_METHODS(awaitable)                                                                   \
  ZARNITH_FASTCALL_METHOD("select", model_query_select,                                                          \
                          "select($self, fields)\n--\n\nThis query returning only `fields` (a path or a list of " \
                          "paths)."),                                                                            \
      ZARNITH_FASTCALL_METHOD("and_where", model_query_and_where,                                                \
                              "and_where($self, path, value)\n--\n\nThis query AND the value at `path` equals "   \
                              "`value`."),                                                                       \
      ZARNITH_FASTCALL_METHOD("order_by", model_query_order_by,                                                  \
                              "order_by($self, path, *, desc=False)\n--\n\nThis query ordered by the value at "   \
                              "`path`."),                                                                        \
      ZARNITH_FASTCALL_METHOD("limit", model_query_limit,                                                        \
                              "limit($self, n)\n--\n\nThis query returning at most `n` rows."),                  \
      {"explain", model_query_explain, METH_NOARGS,                                                              \
       "explain($self)\n--\n\nThe engine's plan for the query, as text" awaitable "."},                          \
      ZARNITH_FASTCALL_METHOD("all", model_query_all,                                                            \
                              "all($self, *, fields=None)\n--\n\nThe matching rows as model objects; projected " \
                              "rows are built without validation" awaitable "."),                                \
  {                                                                                                              \
    nullptr, nullptr, 0, nullptr                                                                                 \
  }

// Both variants share the same method functions; only the docstring suffix differs.
PyMethodDef kModelCollectionMethods[] = {ZARNITH_MODEL_COLLECTION_METHODS("")};
PyMethodDef kAsyncModelCollectionMethods[] = {ZARNITH_MODEL_COLLECTION_METHODS("; awaitable")};
PyMethodDef kModelQueryMethods[] = {ZARNITH_MODEL_QUERY_METHODS("")};
PyMethodDef kAsyncModelQueryMethods[] = {ZARNITH_MODEL_QUERY_METHODS("; awaitable")};

PyGetSetDef kModelCollectionGetters[] = {
    {"name", model_collection_name, nullptr, "The collection name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#define ZARNITH_MODEL_COLLECTION_SLOTS(methods, doc)                          \
  {                                                                           \
    {Py_tp_doc, const_cast<char*>(doc)},                                      \
    {Py_tp_dealloc, reinterpret_cast<void*>(model_collection_dealloc)},       \
    {Py_tp_traverse, reinterpret_cast<void*>(model_collection_traverse)},     \
    {Py_tp_clear, reinterpret_cast<void*>(model_collection_clear)},           \
    {Py_tp_methods, methods},                                                 \
    {Py_tp_getset, kModelCollectionGetters},                                  \
    {0, nullptr},                                                             \
  }

#define ZARNITH_MODEL_QUERY_SLOTS(methods, doc)                          \
  {                                                                      \
    {Py_tp_doc, const_cast<char*>(doc)},                                 \
    {Py_tp_dealloc, reinterpret_cast<void*>(model_query_dealloc)},       \
    {Py_tp_traverse, reinterpret_cast<void*>(model_query_traverse)},     \
    {Py_tp_clear, reinterpret_cast<void*>(model_query_clear)},           \
    {Py_tp_methods, methods},                                            \
    {0, nullptr},                                                        \
  }

PyType_Slot kModelCollectionSlots[] =
    ZARNITH_MODEL_COLLECTION_SLOTS(kModelCollectionMethods, "A registered model-backed collection.");
PyType_Slot kAsyncModelCollectionSlots[] = ZARNITH_MODEL_COLLECTION_SLOTS(
    kAsyncModelCollectionMethods, "Async model-backed collection (see [`AsyncDatabase`]).");
PyType_Slot kModelQuerySlots[] =
    ZARNITH_MODEL_QUERY_SLOTS(kModelQueryMethods, "Query builder that returns model instances.");
PyType_Slot kAsyncModelQuerySlots[] =
    ZARNITH_MODEL_QUERY_SLOTS(kAsyncModelQueryMethods, "Async query builder returning model instances.");

// GC support lets cycles through the database, model, query or selection be collected through
// traverse and clear.
constexpr unsigned long kFlags = kBindingClassFlags | Py_TPFLAGS_HAVE_GC;

PyType_Spec kModelCollectionSpec = {"zarnith.models.ModelCollection", sizeof(ModelCollectionObject), 0, kFlags,
                                    kModelCollectionSlots};
PyType_Spec kAsyncModelCollectionSpec = {"zarnith.models.AsyncModelCollection", sizeof(ModelCollectionObject), 0,
                                         kFlags, kAsyncModelCollectionSlots};
PyType_Spec kModelQuerySpec = {"zarnith.models.ModelQuery", sizeof(ModelQueryObject), 0, kFlags, kModelQuerySlots};
PyType_Spec kAsyncModelQuerySpec = {"zarnith.models.AsyncModelQuery", sizeof(ModelQueryObject), 0, kFlags,
                                    kAsyncModelQuerySlots};

}  // namespace

PyObject* new_model_collection(PyObject* database, std::string name, PyObject* model, bool pydantic) {
  ModuleState& state = module_state_of(Py_TYPE(database));
  // The collection type follows the database's type: a Database yields a ModelCollection, and any
  // other type an AsyncModelCollection.
  PyTypeObject* type = Py_TYPE(database) == state.database_type ? state.model_collection_type
                                                                 : state.async_model_collection_type;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  ModelCollectionObject* c = as_collection(object);
  // The memory from tp_alloc is raw, so the std::string is constructed in place;
  // model_collection_dealloc destroys it.
  new (&c->name) std::string(std::move(name));
  Py_INCREF(database);
  c->database = database;
  Py_INCREF(model);
  c->model = model;
  c->pydantic = pydantic;
  return object;
}

// Each class is built from its spec by make_binding_class for the given module.
PyObject* make_model_collection_type(PyObject* module) { return make_binding_class(module, kModelCollectionSpec); }
PyObject* make_model_query_type(PyObject* module) { return make_binding_class(module, kModelQuerySpec); }
PyObject* make_async_model_collection_type(PyObject* module) {
  return make_binding_class(module, kAsyncModelCollectionSpec);
}
PyObject* make_async_model_query_type(PyObject* module) { return make_binding_class(module, kAsyncModelQuerySpec); }

}  // namespace zarnith::py
