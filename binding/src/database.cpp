/*
 * Implements the synchronous Python classes zarnith.Database and zarnith.Transaction over a shared
 * DbHandle. Each method first parses its arguments and reads the collection's current definition
 * with the interpreter lock held, converting Python values against that definition. The engine
 * call then runs inside with_read_access or with_write_access, and result_to_py turns its outcome
 * into a Python object or raises. Collection names are resolved to ids again inside every engine
 * step, because the collection may change between the two steps. A Transaction holds a strong
 * reference to its Database, plus a gate lease from __enter__ until __exit__ or deallocation.
 */
#include "database.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "module_state.hpp"
#include "py_ref.hpp"
#include "py_text.hpp"
#include "query.hpp"
#include "row_values.hpp"
#include "zarnith/maintenance.hpp"
#include "zarnith/schema_json.hpp"

namespace zarnith::py {
namespace {

// This is the instance layout of Transaction. tp_alloc only zero-fills memory, so the C++ members
// are built by placement new in database_transaction and destroyed by hand in transaction_dealloc.
struct TransactionObject {
  PyObject_HEAD
  PyObject* database;  // strong reference to the DatabaseObject
  // The lease of the transaction this object began, until it ends. Read and written only with
  // the interpreter lock held.
  std::optional<TxnGateLease> lease;
};

// These are plain casts with no type check, so callers pass only objects whose layout is
// DatabaseObject or TransactionObject.
DatabaseObject* as_database(PyObject* self) { return reinterpret_cast<DatabaseObject*>(self); }
TransactionObject* as_transaction(PyObject* self) { return reinterpret_cast<TransactionObject*>(self); }
// Dereferences the handle, so the object's shared_ptr must already be constructed (after
// wrap_database) and not yet destroyed (before database_dealloc).
DbHandle& handle_of(PyObject* self) { return *as_database(self)->handle; }

// Raises a ValueError carrying `message` through CallError. Its result is returned as the method's
// failure value, so a method can write `return raise_value_error(...)`.
PyObject* raise_value_error(std::string message) { return CallError::value(std::move(message)).raise(); }

// Raises the error of a failed call, or gives the value of a successful one to `build`.
template <class T, class Build>
PyObject* result_to_py(CallResult<T> result, Build&& build) {
  // A failed call raises through the error's own raise(), and that result becomes the method's
  // return value.
  if (!result) return std::move(result.error()).raise();
  // For a void value (a Status), `build` takes no argument; otherwise the value is moved into it,
  // so `build` may take it by value or by const reference.
  if constexpr (std::is_void_v<T>) {
    return build();
  } else {
    return build(std::move(*result));
  }
}

// Py_RETURN_NONE increments None's count, so the caller gets a new reference.
PyObject* none() { Py_RETURN_NONE; }

template <class T>
PyObject* result_to_none(CallResult<T> result) {
  // Any successful value, void or not, maps to None; a failure still raises.
  return result_to_py(std::move(result), [](auto&&...) { return none(); });
}

// A new Database object of `type` owning `inner`.
PyObject* wrap_database(PyTypeObject* type, InnerDb inner) {
  // On allocation failure no handle is made and null is returned with the exception set by
  // tp_alloc.
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  // Constructs the shared_ptr member in place over the zeroed memory. It is a shared_ptr so that
  // transaction leases can keep the DbHandle alive apart from this object, since
  // TxnGateLease::acquire takes a copy.
  new (&as_database(object)->handle) std::shared_ptr<DbHandle>(std::make_shared<DbHandle>(std::move(inner)));
  return object;
}

// No object is allocated when opening fails; the engine error is raised instead. On success the
// new object gets `cls`, the class the class method was called on.
PyObject* open_result_to_py(PyObject* cls, Result<InnerDb> opened) {
  if (!opened) return raise_db_error(std::move(opened.error()));
  return wrap_database(reinterpret_cast<PyTypeObject*>(cls), std::move(*opened));
}

// The definition of the collection's field whose path is exactly `segments`, or nullptr.
const FieldDef* field_with_path(const CollectionInfo& info, const std::vector<std::string>& segments) {
  // Compares whole segment lists, so {"id"} matches only a top-level field named id, never a
  // nested field ending in id. When several fields match, the first in definition order wins.
  auto found = std::ranges::find_if(info.fields, [&](const FieldDef& f) { return f.path.segments() == segments; });
  return found == info.fields.end() ? nullptr : &*found;
}

// On failure the error is raised here and nullopt is returned, so callers just return null. The
// shared_ptr keeps this definition alive for the rest of the call, even if a later schema version
// replaces it in the engine.
std::optional<std::shared_ptr<const CollectionInfo>> collection_info(PyObject* self, const std::string& name) {
  // Reads the definition with the interpreter lock released. The lambda touches only the C++
  // handle, never a Python object.
  auto info = without_gil([&] { return handle_of(self).collection_info(name); });
  if (!info) {
    std::move(info.error()).raise();
    return std::nullopt;
  }
  return std::move(*info);
}

// `pk` as the primary key of the named collection.
std::optional<ScalarValue> primary_key_from_py(PyObject* self, const std::string& collection, PyObject* pk) {
  auto info = collection_info(self, collection);
  if (!info) return std::nullopt;
  // An empty optional means the collection was registered without a primary field. Then `get` and
  // `delete` raise ValueError before any engine step.
  const std::optional<std::string>& primary = (*info)->primary_field;
  if (!primary) {
    raise_value_error("collection has no primary key");
    return std::nullopt;
  }
  // The primary field is looked up as a one-segment path, so only a top-level field can serve as
  // the key.
  const FieldDef* field = field_with_path(**info, {*primary});
  if (field == nullptr) {
    raise_value_error("primary field not in schema");
    return std::nullopt;
  }
  // Converts `pk` to the key field's type. An empty result means the conversion failed, and
  // callers return null.
  return scalar_from_py(pk, field->type);
}

// The `indexes_json` argument: None, or a text that is empty once white space is trimmed, means no
// indexes (nothing).
std::optional<std::optional<std::string>> indexes_json_argument(const Arguments& arguments, std::size_t i) {
  // An empty outer optional means the argument could not be read (an exception is set); an empty
  // inner optional means None was passed. Both are returned unchanged.
  auto text = arguments.optional_str(i);
  if (!text || !*text) return text;
  // Reads the Python str itself rather than the UTF-8 copy, because Py_UNICODE_ISSPACE classifies
  // whole code points. Non-ASCII spaces therefore count as blank too.
  PyObject* str = arguments.object(i);
  for (Py_ssize_t k = 0, n = PyUnicode_GET_LENGTH(str); k < n; ++k) {
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(str, k))) return text;
  }
  // Every character was white space, which includes the empty string. Example: "  \n" gives the
  // same result as None, while " []" is passed on as text.
  return std::optional<std::string>();
}

// A schema given as `fields_json` and `indexes_json` texts.
struct SchemaLists {
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
};

// Fields are parsed first because indexes_from_json checks the index definitions against the
// parsed fields. Parser errors become ValueError with the parser's message, before any database
// access is taken.
std::optional<SchemaLists> schema_from_json(const std::string& fields_json,
                                            const std::optional<std::string>& indexes_json) {
  auto fields = fields_from_json(fields_json);
  if (!fields) {
    raise_value_error(std::move(fields.error()));
    return std::nullopt;
  }
  SchemaLists schema{std::move(*fields), {}};
  // With no index text (None or blank), the schema keeps an empty index list.
  if (!indexes_json) return schema;
  auto indexes = indexes_from_json(*indexes_json, schema.fields);
  if (!indexes) {
    raise_value_error(std::move(indexes.error()));
    return std::nullopt;
  }
  schema.indexes = std::move(*indexes);
  return schema;
}

// --- Opening: class methods -------------------------------------------------------------------

PyObject* database_open(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only `path` is required; the docstring marks read_only and recovery as keyword-only.
  static const Parameters kParameters{"open", {"path", "read_only", "recovery"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto path = arguments->path(0);
  if (!path) return nullptr;
  auto read_only = arguments->boolean(1, false);
  if (!read_only) return nullptr;
  // Here None is accepted and gives an empty inner optional; an empty outer optional means the
  // argument was refused.
  auto recovery = arguments->optional_str(2);
  if (!recovery) return nullptr;
  // The mode is derived from both read_only and recovery. An invalid name or combination becomes
  // ValueError before any file is touched.
  auto mode = resolve_recovery_mode(*read_only, *recovery);
  if (!mode) return raise_value_error(std::move(mode.error()));
  // The file is opened with the interpreter lock released; the lambda reads only the already
  // converted C++ values.
  return open_result_to_py(cls, without_gil([&] { return InnerDb::open_file(*path, *mode, *read_only); }));
}

// This is a METH_NOARGS class method, so the second argument is always null.
PyObject* database_open_in_memory(PyObject* cls, PyObject*) {
  return open_result_to_py(cls, without_gil([] { return InnerDb::open_in_memory(); }));
}

PyObject* database_open_snapshot_bytes(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"open_snapshot_bytes", {"data"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  // Anything that is not bytes is refused, naming "bytes" in the message; the function then
  // returns null.
  PyObject* data = arguments->instance_of(0, &PyBytes_Type, "bytes");
  if (data == nullptr) return nullptr;
  // The bytes are copied into an engine buffer while the interpreter lock is still held, because
  // the Python object must not be read once the lock is released.
  const auto* start = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
  Bytes image(start, start + PyBytes_GET_SIZE(data));
  // The copy is moved into the engine, so nothing refers to the Python bytes object afterwards.
  return open_result_to_py(cls, without_gil([&] { return InnerDb::open_snapshot_bytes(std::move(image)); }));
}

PyObject* database_open_snapshot(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"open_snapshot", {"path"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto path = arguments->path(0);
  if (!path) return nullptr;
  return open_result_to_py(cls, without_gil([&] { return InnerDb::open_snapshot_file(*path); }));
}

// No database object is involved: the class argument is unused, and the copy works on the two
// paths only.
PyObject* database_restore_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"restore_snapshot", {"snapshot_path", "dest_path"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto snapshot = arguments->path(0);
  if (!snapshot) return nullptr;
  auto destination = arguments->path(1);
  if (!destination) return nullptr;
  CopyResult restored = without_gil([&] { return restore_snapshot_to_path(*snapshot, *destination); });
  // A failed copy carries the engine error in its `error` member, and that is what gets raised.
  if (!restored) return raise_db_error(std::move(restored.error().error));
  return none();
}

// --- Reads ------------------------------------------------------------------------------------

PyObject* database_path(PyObject* self, PyObject*) {
  // Only the native path string is copied out under read access. The conversion to str happens
  // after with_read_access has returned.
  auto path = with_read_access(handle_of(self), [](const InnerDb& db) -> CallResult<std::string> {
    return db.path().native();
  });
  return result_to_py(std::move(path), [](const std::string& native) {
    // Decodes with the filesystem encoding and error handler, so on POSIX undecodable bytes
    // survive as surrogates, as in os paths.
    return PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
  });
}

// Getter of the recovery_info property; the void* closure is unused. Both engine values are copied
// out under read access, and the dict is built after the access has ended.
PyObject* database_recovery_info(PyObject* self, void*) {
  struct Recovery {
    std::uint64_t truncated_bytes;
    std::optional<std::string> truncate_reason;
  };
  auto recovery = with_read_access(handle_of(self), [](const InnerDb& db) -> CallResult<Recovery> {
    return Recovery{db.engine().truncated_bytes(), db.engine().truncate_reason()};
  });
  return result_to_py(std::move(recovery), [](const Recovery& r) -> PyObject* {
    // A missing reason becomes None. If converting the reason text fails, null is returned with
    // the exception set.
    PyRef reason = r.truncate_reason ? text_to_py(*r.truncate_reason) : PyRef::borrow(Py_None);
    if (!reason) return nullptr;
    // The K code takes unsigned long long, so a full 64-bit byte count fits. The O code adds its
    // own reference to `reason`, and the PyRef drops the original.
    return Py_BuildValue("{s:K,s:O}", "truncated_bytes", static_cast<unsigned long long>(r.truncated_bytes),
                         "truncate_reason", reason.get());
  });
}

PyObject* database_collection_names(PyObject* self, PyObject*) {
  // The names are copied into a vector under read access; the Python list is built afterwards.
  auto names = with_read_access(handle_of(self), [](const InnerDb& db) { return db.engine().collection_names(); });
  return result_to_py(std::move(names), [](const std::vector<std::string>& texts) -> PyObject* {
    // PyList_New leaves every slot null, and PyList_SET_ITEM steals each text reference. If a
    // conversion fails midway, the PyRef frees the list, and list deallocation tolerates the slots
    // that are still null.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      PyRef text = text_to_py(texts[i]);
      if (!text) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text.release());
    }
    return list.release();
  });
}

PyObject* database_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"get", {"collection_name", "pk"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  // Converts the key against the primary field's definition as it stands at call time. The engine
  // step resolves the name again, so a collection changed in between gets the engine's answer
  // rather than a stale id.
  auto pk = primary_key_from_py(self, *collection, arguments->object(1));
  if (!pk) return nullptr;
  auto row = with_read_access(handle_of(self), [&](const InnerDb& db) -> Result<SharedRowTree> {
    CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(*collection));
    return db.engine().get(id, *pk);
  });
  // A null SharedRowTree means no row has that key; the result is then None rather than an
  // exception.
  return result_to_py(std::move(row), [](const SharedRowTree& found) { return found ? row_to_dict(*found) : none(); });
}

PyObject* database_plan_schema_version(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"plan_schema_version", {"collection_name", "fields_json", "indexes_json"}, 2, 3};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  auto fields_json = arguments->str(1);
  if (!fields_json) return nullptr;
  auto indexes_json = indexes_json_argument(*arguments, 2);
  if (!indexes_json) return nullptr;
  auto schema = schema_from_json(*fields_json, *indexes_json);
  if (!schema) return nullptr;
  // Read access is enough here: the plan judges the proposed fields and indexes without
  // registering anything.
  auto plan = with_read_access(handle_of(self), [&](const InnerDb& db) -> Result<SchemaPlan> {
    CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(*collection));
    return db.engine().plan_schema_version_with_indexes(id, schema->fields, schema->indexes);
  });
  // Example: a safe change gives {'change': <kind word>, 'steps': [...]} with no 'reason' key,
  // while any other kind also carries 'reason'.
  return result_to_py(std::move(plan), [](const SchemaPlan& p) -> PyObject* {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyRef change = text_to_py(p.change.kind_word());
    if (!change || PyDict_SetItemString(dict.get(), "change", change.get()) < 0) return nullptr;
    if (p.change.kind != SchemaChange::Kind::Safe) {
      PyRef reason = text_to_py(p.change.reason);
      if (!reason || PyDict_SetItemString(dict.get(), "reason", reason.get()) < 0) return nullptr;
    }
    // The 'steps' key is always set, even when it holds an empty list.
    PyRef steps = PyRef::steal(PyList_New(0));
    if (!steps) return nullptr;
    for (const MigrationStep& step : p.steps) {
      PyRef text = text_to_py(step.text());
      if (!text || PyList_Append(steps.get(), text.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(dict.get(), "steps", steps.get()) < 0) return nullptr;
    return dict.release();
  });
}

PyObject* database_snapshot_bytes(PyObject* self, PyObject*) {
  auto image = with_read_access(handle_of(self), [](const InnerDb& db) { return db.snapshot_bytes(); });
  return result_to_py(std::move(image), [](const Bytes& bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  });
}

// --- Writes -----------------------------------------------------------------------------------

PyObject* database_register_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{
      "register_collection", {"name", "fields_json", "primary_field", "indexes_json"}, 3, 4};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto name = arguments->str(0);
  if (!name) return nullptr;
  auto fields_json = arguments->str(1);
  if (!fields_json) return nullptr;
  // `primary_field` is required and must be a str; None is not accepted here.
  auto primary_field = arguments->str(2);
  if (!primary_field) return nullptr;
  auto indexes_json = indexes_json_argument(*arguments, 3);
  if (!indexes_json) return nullptr;
  auto schema = schema_from_json(*fields_json, *indexes_json);
  if (!schema) return nullptr;
  struct Registered {
    CollectionId id;
    std::uint32_t schema_version;
  };
  // The id and its schema version are read inside one write access, so the version returned
  // belongs to the collection just registered.
  auto registered = with_write_access(handle_of(self), [&](InnerDb& db) -> Result<Registered> {
    Database& engine = db.engine();
    CollectionId id = ZARNITH_TRY(engine.register_collection_with_indexes(*name, std::move(schema->fields),
                                                                          std::move(schema->indexes), *primary_field));
    // ZARNITH_TRY returns the engine's error early if the new id cannot be looked up.
    return Registered{id, ZARNITH_TRY(engine.collection(id))->schema_version};
  });
  return result_to_py(std::move(registered), [](const Registered& r) {
    // Both numbers are cast to unsigned long for the k code and returned as a 2-tuple of ints.
    return Py_BuildValue("(kk)", static_cast<unsigned long>(r.id), static_cast<unsigned long>(r.schema_version));
  });
}

PyObject* database_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"insert", {"collection_name", "row"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  PyObject* dict = arguments->instance_of(1, &PyDict_Type, "dict");
  if (dict == nullptr) return nullptr;
  auto info = collection_info(self, *collection);
  if (!info) return nullptr;
  // Converts the dict to a row against the call-time definition, so a bad field or value is raised
  // before any write access is taken.
  auto row = row_from_dict(dict, **info);
  if (!row) return nullptr;
  // The row is moved into the engine; a successful insert returns None.
  return result_to_none(with_write_access(handle_of(self), [&](InnerDb& db) -> Status {
    CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(*collection));
    return db.engine().insert(id, std::move(*row));
  }));
}

PyObject* database_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"delete", {"collection_name", "pk"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  auto pk = primary_key_from_py(self, *collection, arguments->object(1));
  if (!pk) return nullptr;
  // The key has gone through the same conversion as in `get`; a successful removal returns None.
  return result_to_none(with_write_access(handle_of(self), [&](InnerDb& db) -> Status {
    CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(*collection));
    return db.engine().remove(id, *pk);
  }));
}

PyObject* database_register_schema_version(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  static const Parameters kParameters{
      "register_schema_version", {"collection_name", "fields_json", "indexes_json", "force"}, 2, 4};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  auto fields_json = arguments->str(1);
  if (!fields_json) return nullptr;
  auto indexes_json = indexes_json_argument(*arguments, 2);
  if (!indexes_json) return nullptr;
  auto force = arguments->boolean(3, false);
  if (!force) return nullptr;
  auto schema = schema_from_json(*fields_json, *indexes_json);
  if (!schema) return nullptr;
  auto version = with_write_access(handle_of(self), [&](InnerDb& db) -> Result<std::uint32_t> {
    Database& engine = db.engine();
    CollectionId id = ZARNITH_TRY(engine.collection_id_named(*collection));
    // `force` selects a separate engine entry point. Both entry points take the parsed fields and
    // indexes by move.
    if (*force) {
      return engine.register_schema_version_with_indexes_force(id, std::move(schema->fields),
                                                               std::move(schema->indexes));
    }
    return engine.register_schema_version_with_indexes(id, std::move(schema->fields), std::move(schema->indexes));
  });
  // The new version number is returned as a Python int.
  return result_to_py(std::move(version),
                      [](std::uint32_t v) { return PyLong_FromUnsignedLong(static_cast<unsigned long>(v)); });
}

PyObject* database_backfill_top_level_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  static const Parameters kParameters{"backfill_top_level_field", {"collection_name", "field", "value"}, 3, 3};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  auto field = arguments->str(1);
  if (!field) return nullptr;
  auto info = collection_info(self, *collection);
  if (!info) return nullptr;
  // {*field} is a one-segment path, so only a top-level field qualifies; a nested field of that
  // name gives "unknown field".
  const FieldDef* definition = field_with_path(**info, {*field});
  if (definition == nullptr) return raise_value_error("unknown field " + debug_quote(*field));
  // The value is checked and converted against the field's definition at call time, with the
  // interpreter lock held.
  auto value = value_from_py(arguments->object(2), *definition);
  if (!value) return nullptr;
  return result_to_none(with_write_access(handle_of(self), [&](InnerDb& db) -> Status {
    CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(*collection));
    return db.engine().backfill_top_level_field_with_value(id, *field, std::move(*value));
  }));
}

PyObject* database_backfill_field_at_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  static const Parameters kParameters{"backfill_field_at_path", {"collection_name", "path", "value"}, 3, 3};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  // Reads a sequence of str names, one per level of the path.
  auto segments = arguments->str_sequence(1);
  if (!segments) return nullptr;
  auto info = collection_info(self, *collection);
  if (!info) return nullptr;
  const FieldDef* definition = field_with_path(**info, *segments);
  if (definition == nullptr) {
    // FieldPath::unchecked builds the path from the segments only to format the message; the
    // segments are not validated.
    return raise_value_error("unknown field path " + FieldPath::unchecked(*segments).segments_debug());
  }
  auto value = value_from_py(arguments->object(2), *definition);
  if (!value) return nullptr;
  return result_to_none(with_write_access(handle_of(self), [&](InnerDb& db) -> Status {
    CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(*collection));
    // definition->path points into the call-time CollectionInfo. That object is kept alive by
    // `info` while the engine step runs.
    return db.engine().backfill_field_at_path_with_value(id, definition->path, std::move(*value));
  }));
}

PyObject* database_rebuild_indexes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"rebuild_indexes", {"collection_name"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  // No call-time definition is read here, so an unknown collection is reported only by the engine
  // step.
  return result_to_none(with_write_access(handle_of(self), [&](InnerDb& db) -> Status {
    CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(*collection));
    return db.engine().rebuild_indexes_for_collection(id);
  }));
}

// --- Maintenance ------------------------------------------------------------------------------

// A maintenance call that writes one destination file: export_snapshot and compact_to.
template <class Operation>
PyObject* write_to_destination(const Parameters& parameters, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, Operation operation) {
  auto arguments = Arguments::parse(parameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto destination = arguments->path(0);
  if (!destination) return nullptr;
  // Both destination operations take write access, so no write runs while the destination file is
  // being produced.
  return result_to_none(with_write_access(handle_of(self), [&](InnerDb& db) { return operation(db, *destination); }));
}

PyObject* database_export_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"export_snapshot", {"dest_path"}, 1, 1};
  return write_to_destination(kParameters, self, args, nargs, kwnames, [](InnerDb& db, const auto& destination) {
    return db.export_snapshot_to_path(destination);
  });
}

PyObject* database_compact_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"compact_to", {"dest_path"}, 1, 1};
  return write_to_destination(kParameters, self, args, nargs, kwnames,
                              [](InnerDb& db, const auto& destination) { return db.compact_to(destination); });
}

PyObject* database_compact(PyObject* self, PyObject*) {
  // Replaces the open database file by its compacted copy while holding write access.
  return result_to_none(with_write_access(handle_of(self), [](InnerDb& db) { return db.compact_in_place(); }));
}

PyObject* database_checkpoint(PyObject* self, PyObject*) {
  // The checkpoint is written under write access, like every other maintenance call.
  return result_to_none(with_write_access(handle_of(self), [](InnerDb& db) { return db.engine().checkpoint(); }));
}

// --- Transactions -----------------------------------------------------------------------------

PyObject* database_transaction(PyObject* self, PyObject*) {
  // The Transaction class comes from the module state of this object's class. No lease is taken
  // yet; the transaction begins only at __enter__.
  PyTypeObject* type = module_state_of(Py_TYPE(self)).transaction_type;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  TransactionObject* transaction = as_transaction(object);
  // This strong reference is dropped in transaction_dealloc. It keeps the Database, and with it
  // the handle, alive while the Transaction exists.
  Py_INCREF(self);
  transaction->database = self;
  // The optional is constructed over the zeroed memory and starts empty, which means "not
  // entered".
  new (&transaction->lease) std::optional<TxnGateLease>();
  return object;
}

PyObject* transaction_enter(PyObject* self, PyObject*) {
  TransactionObject* transaction = as_transaction(self);
  // The handle is copied, so the lease holds the DbHandle even if the Database object is later
  // freed.
  std::shared_ptr<DbHandle> handle = as_database(transaction->database)->handle;
  // Acquiring may have to wait for the gate, so it runs with the interpreter lock released.
  auto lease = without_gil([&] { return TxnGateLease::acquire(std::move(handle), false); });
  // On failure the error is raised, and the slot keeps whatever it held before.
  if (!lease) return std::move(lease.error()).raise();
  // A lease in the slot is one whose transaction has ended: the engine refuses a second one.
  transaction->lease = std::move(*lease);
  return none();
}

PyObject* transaction_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // All three parameters are optional, so calling __exit__() with no arguments commits.
  static const Parameters kParameters{"__exit__", {"exc_type", "_exc_value", "_traceback"}, 0, 3};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  PyObject* exc_type = arguments->object(0);
  // A non-None exception type means the block raised, so the transaction rolls back; None, as on a
  // clean exit, commits.
  bool rollback = exc_type != nullptr && exc_type != Py_None;

  TransactionObject* transaction = as_transaction(self);
  if (!transaction->lease) {
    // Never entered, or already ended: nothing to roll back, nothing to commit.
    if (rollback) Py_RETURN_FALSE;
    // Example: leaving a never-entered transaction with an exception returns False, so that
    // exception propagates; leaving it cleanly raises NoActiveTransaction.
    return raise_db_error(TransactionError{TransactionError::Kind::NoActiveTransaction});
  }
  // The lease is copied rather than moved, so the slot still holds it while finish runs without
  // the interpreter lock.
  TxnGateLease lease = *transaction->lease;
  auto finished = without_gil([&] { return lease.finish(rollback); });
  // Only a thread the gate refused leaves the transaction open, and its lease in place.
  if (!lease.is_current() && transaction->lease && transaction->lease->token() == lease.token()) {
    transaction->lease.reset();
  }
  // Any error from finish is raised only after the slot has been updated. On success, False tells
  // Python not to suppress an exception.
  if (!finished) return std::move(finished.error()).raise();
  Py_RETURN_FALSE;
}

// --- Types ------------------------------------------------------------------------------------

void database_dealloc(PyObject* self) {
  // The type is read first because tp_free releases the object. Instances of a heap type hold a
  // reference to their type, and that reference is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  // The last reference to the handle closes the engine database and releases its file locks.
  as_database(self)->handle.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

void transaction_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  TransactionObject* transaction = as_transaction(self);
  if (transaction->lease) {
    // Nobody can end this transaction any more: it is rolled back, so that its gate record does not
    // lock the other threads out of the database for good.
    TxnGateLease lease = std::move(*transaction->lease);
    // The lease is abandoned with the interpreter lock released, like finish in __exit__.
    without_gil([&] { lease.abandon(); });
  }
  // Destroys the optional by hand to match its placement new. Dropping the Database reference
  // afterwards may deallocate that object and its handle.
  transaction->lease.~optional();
  Py_DECREF(transaction->database);
  type->tp_free(self);
  Py_DECREF(type);
}

// Casts through a plain function-pointer type so the fastcall signatures can fill PyCFunction
// slots without an incompatible-function-cast warning. It is #undef'd after the tables.
#define ZARNITH_FASTCALL(function) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

// The docstrings follow the same signature-line convention; the open* functions and
// restore_snapshot are class methods. recovery_info is a property and is listed in
// kDatabaseProperties instead.
PyMethodDef kDatabaseMethods[] = {
    {"open", ZARNITH_FASTCALL(database_open), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "open($cls, path, *, read_only=False, recovery=None)\n--\n\n"
     "Open (or create) the database file at `path`."},
    {"open_in_memory", database_open_in_memory, METH_NOARGS | METH_CLASS,
     "open_in_memory($cls)\n--\n\nOpen a new, empty in-memory database."},
    {"open_snapshot_bytes", ZARNITH_FASTCALL(database_open_snapshot_bytes), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "open_snapshot_bytes($cls, data)\n--\n\nOpen an in-memory database from a snapshot's bytes."},
    {"open_snapshot", ZARNITH_FASTCALL(database_open_snapshot), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "open_snapshot($cls, path)\n--\n\n"
     "Open an in-memory database from a snapshot file; later writes never touch the file."},
    {"restore_snapshot", ZARNITH_FASTCALL(database_restore_snapshot), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "restore_snapshot($cls, snapshot_path, dest_path)\n--\n\n"
     "Atomically replace the database file at `dest_path` by a copy of the snapshot file."},
    {"path", database_path, METH_NOARGS, "path($self)\n--\n\nThe database's path."},
    {"register_collection", ZARNITH_FASTCALL(database_register_collection), METH_FASTCALL | METH_KEYWORDS,
     "register_collection($self, name, fields_json, primary_field, indexes_json=None)\n--\n\n"
     "Register a collection; returns (collection id, schema version)."},
    {"collection_names", database_collection_names, METH_NOARGS,
     "collection_names($self)\n--\n\nThe names of the collections."},
    {"collection", ZARNITH_FASTCALL(database_collection), METH_FASTCALL | METH_KEYWORDS,
     "collection($self, name)\n--\n\nThe Collection of an existing collection, for queries."},
    {"insert", ZARNITH_FASTCALL(database_insert), METH_FASTCALL | METH_KEYWORDS,
     "insert($self, collection_name, row)\n--\n\nInsert a row, or replace the row with its primary key."},
    {"delete", ZARNITH_FASTCALL(database_delete), METH_FASTCALL | METH_KEYWORDS,
     "delete($self, collection_name, pk)\n--\n\nDelete the row with this primary key."},
    {"get", ZARNITH_FASTCALL(database_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, collection_name, pk)\n--\n\nThe row with this primary key as a dict, or None."},
    {"register_schema_version", ZARNITH_FASTCALL(database_register_schema_version), METH_FASTCALL | METH_KEYWORDS,
     "register_schema_version($self, collection_name, fields_json, indexes_json=None, force=False)\n--\n\n"
     "Register a new schema version of a collection; returns its number."},
    {"plan_schema_version", ZARNITH_FASTCALL(database_plan_schema_version), METH_FASTCALL | METH_KEYWORDS,
     "plan_schema_version($self, collection_name, fields_json, indexes_json=None)\n--\n\n"
     "Judge a proposed schema version: {'change', 'reason' (unless safe), 'steps'}."},
    {"backfill_top_level_field", ZARNITH_FASTCALL(database_backfill_top_level_field), METH_FASTCALL | METH_KEYWORDS,
     "backfill_top_level_field($self, collection_name, field, value)\n--\n\n"
     "Set a top-level field to `value` in every row of the collection."},
    {"backfill_field_at_path", ZARNITH_FASTCALL(database_backfill_field_at_path), METH_FASTCALL | METH_KEYWORDS,
     "backfill_field_at_path($self, collection_name, path, value)\n--\n\n"
     "Set the field at `path` (a list of names) to `value` in every row of the collection."},
    {"rebuild_indexes", ZARNITH_FASTCALL(database_rebuild_indexes), METH_FASTCALL | METH_KEYWORDS,
     "rebuild_indexes($self, collection_name)\n--\n\nRebuild the collection's indexes from its rows."},
    {"snapshot_bytes", database_snapshot_bytes, METH_NOARGS,
     "snapshot_bytes($self)\n--\n\nThe whole image of an in-memory database."},
    {"export_snapshot", ZARNITH_FASTCALL(database_export_snapshot), METH_FASTCALL | METH_KEYWORDS,
     "export_snapshot($self, dest_path)\n--\n\nWrite a snapshot file of the database to `dest_path`."},
    {"compact_to", ZARNITH_FASTCALL(database_compact_to), METH_FASTCALL | METH_KEYWORDS,
     "compact_to($self, dest_path)\n--\n\nWrite a compacted copy of the database file to `dest_path`."},
    {"compact", database_compact, METH_NOARGS,
     "compact($self)\n--\n\nReplace the database file by a compacted copy of itself."},
    {"checkpoint", database_checkpoint, METH_NOARGS,
     "checkpoint($self)\n--\n\nWrite a checkpoint, so that the next open replays only the log after it."},
    {"transaction", database_transaction, METH_NOARGS,
     "transaction($self)\n--\n\nA context manager for one transaction on this database."},
    {nullptr, nullptr, 0, nullptr},
};

// The setter is null, so assigning to recovery_info raises AttributeError.
PyGetSetDef kDatabaseProperties[] = {
    {"recovery_info", database_recovery_info, nullptr,
     "The recovery run when the file was opened: {'truncated_bytes': int, 'truncate_reason': str or None}.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __enter__ returns None, so `with db.transaction() as t` binds None to t.
PyMethodDef kTransactionMethods[] = {
    {"__enter__", transaction_enter, METH_NOARGS, "__enter__($self)\n--\n\nBegin the transaction."},
    {"__exit__", ZARNITH_FASTCALL(transaction_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Commit the transaction, or roll it back when the block raised."},
    {nullptr, nullptr, 0, nullptr},
};

#undef ZARNITH_FASTCALL

// Classes without a constructor: instances come only from the factory methods.
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else  // before Python 3.10: make_class removes the inherited constructor instead
// Without the flag, make_class clears tp_new on each type made, so calling the class raises
// TypeError.
constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT;
#endif

// Unlike AsyncDatabase, this slot list includes Py_tp_getset, which provides recovery_info.
PyType_Slot kDatabaseSlots[] = {
    {Py_tp_doc, const_cast<char*>("Python `Database`: Zarnith engine with concurrent reads and exclusive writes.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(database_dealloc)},
    {Py_tp_methods, kDatabaseMethods},
    {Py_tp_getset, kDatabaseProperties},
    {0, nullptr},
};

PyType_Slot kTransactionSlots[] = {
    {Py_tp_doc, const_cast<char*>("Context manager returned by ``Database.transaction()`` "
                                  "(``with`` / ``__enter__`` / ``__exit__``).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(transaction_dealloc)},
    {Py_tp_methods, kTransactionMethods},
    {0, nullptr},
};

// Both specs have an item size of 0: instances are fixed-size, with their C++ members inside the
// basic size.
PyType_Spec kDatabaseSpec = {"zarnith.Database", sizeof(DatabaseObject), 0, kClassFlags, kDatabaseSlots};
PyType_Spec kTransactionSpec = {"zarnith.Transaction", sizeof(TransactionObject), 0, kClassFlags, kTransactionSlots};

// Same as make_binding_class. The type is tied to `module`, so module_state_of can reach the
// module's types from an instance's class.
PyObject* make_class(PyObject* module, PyType_Spec& spec) {
  PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
  if (type != nullptr) reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
#endif
  return type;
}

}  // namespace

// Each function gives a new reference, or null with an exception set.
PyObject* make_database_type(PyObject* module) { return make_class(module, kDatabaseSpec); }
PyObject* make_transaction_type(PyObject* module) { return make_class(module, kTransactionSpec); }

}  // namespace zarnith::py
