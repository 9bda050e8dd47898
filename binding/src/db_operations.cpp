/*
 * Implements each Python method of the database object in three phases: parse the vector-call
 * arguments against a static Parameters table, then convert Python values and schema JSON against
 * the collection's catalog entry while holding the interpreter lock, then hand an engine step and
 * a result step to run_call. Engine steps reach the engine only through under_read_access,
 * under_write_access, read_from_collection or write_to_collection on the handle returned by
 * database_handle. A failure before run_call raises a Python exception and returns nullptr without
 * touching the engine. wrap_database constructs the handle in place and database_dealloc destroys
 * it by hand, so the two must stay paired.
 */
#include "db_operations.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <new>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "call_steps.hpp"
#include "py_ref.hpp"
#include "py_text.hpp"
#include "row_values.hpp"
#include "zarnith/maintenance.hpp"
#include "zarnith/schema_json.hpp"

namespace zarnith::py {
namespace {

// Raises a ValueError carrying `message` and returns what raise() returns, so a PyObject* method
// can write `return raise_value_error(...)`. Callers that return an optional ignore the result and
// return nullopt.
PyObject* raise_value_error(std::string message) { return CallError::value(std::move(message)).raise(); }

// --- Call-time steps --------------------------------------------------------------------------

// The definition of the collection's field whose path is exactly `segments`, or nullptr.
const FieldDef* field_with_path(const CollectionInfo& info, const std::vector<std::string>& segments) {
  // Compares whole segment lists, so {"a"} matches only a top-level field a and never a nested
  // a.b. The first match in declaration order wins.
  auto found = std::ranges::find_if(info.fields, [&](const FieldDef& f) { return f.path.segments() == segments; });
  // The pointer points into info.fields and is valid only while `info` is alive.
  return found == info.fields.end() ? nullptr : &*found;
}

// The `indexes_json` argument: None, or a text that is empty once white space is trimmed, means no
// indexes (nothing).
std::optional<std::optional<std::string>> indexes_json_argument(const Arguments& arguments, std::size_t i) {
  // An empty outer optional means the argument failed to convert and an exception is already set.
  // An empty inner optional means None. Both cases pass through unchanged.
  auto text = arguments.optional_str(i);
  if (!text || !*text) return text;
  // White space is tested on the original Python str with Py_UNICODE_ISSPACE, so Unicode spaces
  // count as well as ASCII ones. For example, "  \n\t" yields no indexes.
  PyObject* str = arguments.object(i);
  for (Py_ssize_t k = 0, n = PyUnicode_GET_LENGTH(str); k < n; ++k) {
    // Stops at the first non-space character. The untrimmed text then goes to the JSON parser as
    // given.
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(str, k))) return text;
  }
  // A filled outer optional holding nothing: "no indexes", which is not an error.
  return std::optional<std::string>();
}

// A schema given as `fields_json` and `indexes_json` texts.
struct SchemaLists {
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
};

// Fields are parsed first because indexes_from_json resolves index definitions against the parsed
// fields. Either parse error becomes a ValueError with the parser's message, and the result is
// nullopt with that exception set.
std::optional<SchemaLists> schema_from_json(const std::string& fields_json,
                                            const std::optional<std::string>& indexes_json) {
  auto fields = fields_from_json(fields_json);
  if (!fields) {
    raise_value_error(std::move(fields.error()));
    return std::nullopt;
  }
  SchemaLists schema{std::move(*fields), {}};
  // Without indexes JSON the schema keeps an empty index list instead of failing.
  if (!indexes_json) return schema;
  auto indexes = indexes_from_json(*indexes_json, schema.fields);
  if (!indexes) {
    raise_value_error(std::move(indexes.error()));
    return std::nullopt;
  }
  schema.indexes = std::move(*indexes);
  return schema;
}

// The arguments (collection_name, fields_json, indexes_json) that begin register_schema_version and
// plan_schema_version, as texts.
struct SchemaVersionArguments {
  std::string collection;
  std::string fields_json;
  std::optional<std::string> indexes_json;
};

// Reads positions 0, 1 and 2 in order and stops at the first failure, leaving that argument's
// exception set. Both schema-version methods put these three arguments at the same positions, so
// one reader serves both.
std::optional<SchemaVersionArguments> schema_version_arguments(const Arguments& arguments) {
  auto collection = arguments.str(0);
  if (!collection) return std::nullopt;
  auto fields_json = arguments.str(1);
  if (!fields_json) return std::nullopt;
  auto indexes_json = indexes_json_argument(arguments, 2);
  if (!indexes_json) return std::nullopt;
  return SchemaVersionArguments{std::move(*collection), std::move(*fields_json), std::move(*indexes_json)};
}

// The argument `value` of a backfill, converted for the collection's field whose path is exactly
// `segments`; a collection without that field is the ValueError `unknown_field(segments)`.
struct Backfill {
  FieldPath path;
  RowValue value;
};

// Reads the catalog entry (with the lock released), finds the field by exact path, then converts
// `value` with value_from_py against that field's definition. Each failure leaves a Python
// exception set and returns nullopt. The caller supplies `unknown_field` so each method words its
// own missing-field message.
std::optional<Backfill> backfill_argument(DbHandle& handle, const std::string& collection,
                                          const std::vector<std::string>& segments, PyObject* value,
                                          std::string (*unknown_field)(const std::vector<std::string>&)) {
  auto info = collection_info_of(handle, collection);
  if (!info) return std::nullopt;
  const FieldDef* definition = field_with_path(**info, segments);
  if (definition == nullptr) {
    raise_value_error(unknown_field(segments));
    return std::nullopt;
  }
  auto converted = value_from_py(value, *definition);
  if (!converted) return std::nullopt;
  // The path is copied from the catalog's definition, so the backfill carries the same FieldPath
  // the value was converted for.
  return Backfill{definition->path, std::move(*converted)};
}

// --- Results ----------------------------------------------------------------------------------

// The result of an open whose engine step is `open`: a database object of class `cls`.
template <class Open>
PyObject* run_open(PyObject* cls, Open open) {
  // A class method receives its class as `cls`. It serves as the type that makes run_call run now
  // or return an awaitable, and as the receiver kept alive. wrap_database then allocates an object
  // of that same class, so a subclass gets instances of itself.
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  return run_call(type, cls, std::move(open), [type](InnerDb inner) { return wrap_database(type, std::move(inner)); });
}

PyObject* texts_to_list(const std::vector<std::string>& texts) {
  // The list is created with texts.size() slots and each slot is filled once. PyList_SET_ITEM
  // steals the reference, hence release().
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyRef text = text_to_py(texts[i]);
    // On a conversion failure the partly filled list is dropped with its PyRef while its later
    // slots are still NULL.
    if (!text) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text.release());
  }
  return list.release();
}

// {"change": ..., "reason": ... (unless safe), "steps": [...]}
PyObject* plan_to_dict(const SchemaPlan& plan) {
  // PyDict_SetItemString and PyList_Append do not steal references, so `change`, `reason`, `text`
  // and `steps` keep their own references and drop them when their PyRefs go out of scope.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef change = text_to_py(plan.change.kind_word());
  if (!change || PyDict_SetItemString(dict.get(), "change", change.get()) < 0) return nullptr;
  // Only a non-safe change carries a reason. For a safe plan the "reason" key is absent, not None.
  if (plan.change.kind != SchemaChange::Kind::Safe) {
    PyRef reason = text_to_py(plan.change.reason);
    if (!reason || PyDict_SetItemString(dict.get(), "reason", reason.get()) < 0) return nullptr;
  }
  // A plan with no steps gives an empty list under "steps".
  PyRef steps = PyRef::steal(PyList_New(0));
  if (!steps) return nullptr;
  for (const MigrationStep& step : plan.steps) {
    PyRef text = text_to_py(step.text());
    if (!text || PyList_Append(steps.get(), text.get()) < 0) return nullptr;
  }
  if (PyDict_SetItemString(dict.get(), "steps", steps.get()) < 0) return nullptr;
  return dict.release();
}

// A maintenance call that writes one destination file: export_snapshot and compact_to.
template <class Operation>
PyObject* write_to_destination(const Parameters& parameters, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, Operation operation) {
  // The destination is parsed here, before any engine access. The operation's own result is
  // replaced by None through build_none.
  auto arguments = Arguments::parse(parameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto destination = arguments->path(0);
  if (!destination) return nullptr;
  // The path is moved into the step by value, so the step does not depend on this call's arguments
  // if run_call defers it for an AsyncDatabase.
  return run_call(self,
                  under_write_access(database_handle(self), [destination = std::move(*destination), operation](
                                                                InnerDb& db) { return operation(db, destination); }),
                  build_none);
}

}  // namespace

PyObject* wrap_database(PyTypeObject* type, InnerDb inner) {
  // tp_alloc returns raw object memory, not a constructed shared_ptr, so the handle is built in
  // place with placement new. database_dealloc must run its destructor explicitly for the same
  // reason. If tp_alloc fails, `inner` is destroyed with this function's parameter.
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  new (&reinterpret_cast<DatabaseObject*>(object)->handle)
      std::shared_ptr<DbHandle>(std::make_shared<DbHandle>(std::move(inner)));
  return object;
}

// No type check is done here: `database` must be a DatabaseObject. The reference is valid only as
// long as the object, so copy the shared_ptr to keep the handle beyond that.
const std::shared_ptr<DbHandle>& database_handle(PyObject* database) {
  return reinterpret_cast<DatabaseObject*>(database)->handle;
}

std::optional<std::shared_ptr<const CollectionInfo>> collection_info_of(DbHandle& handle, const std::string& name) {
  // The catalog read runs with the interpreter lock released, so the lambda must not touch Python
  // objects. Only the handle and the name are used inside it.
  auto info = without_gil([&] { return handle.collection_info(name); });
  if (!info) {
    // raise() sets the Python exception, and the empty optional tells the caller to return
    // nullptr.
    std::move(info.error()).raise();
    return std::nullopt;
  }
  return std::move(*info);
}

std::optional<ScalarValue> primary_key_from_py(DbHandle& handle, const std::string& collection, PyObject* pk) {
  auto info = collection_info_of(handle, collection);
  if (!info) return std::nullopt;
  // This is a reference into the catalog entry, which `info` keeps alive until the function
  // returns.
  const std::optional<std::string>& primary = (*info)->primary_field;
  if (!primary) {
    raise_value_error("collection has no primary key");
    return std::nullopt;
  }
  // The primary field name is looked up as a one-segment path, so only a top-level field can serve
  // as the key. `pk` is then converted to a scalar of that field's type.
  const FieldDef* field = field_with_path(**info, {*primary});
  if (field == nullptr) {
    raise_value_error("primary field not in schema");
    return std::nullopt;
  }
  return scalar_from_py(pk, field->type);
}

// --- Opening: class methods -------------------------------------------------------------------

PyObject* database_open(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"open", {"path", "read_only", "recovery"}, 1, 1};
  // Converts each argument in order and returns at the first failure; read_only defaults to false.
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto path = arguments->path(0);
  if (!path) return nullptr;
  auto read_only = arguments->boolean(1, false);
  if (!read_only) return nullptr;
  auto recovery = arguments->optional_str(2);
  if (!recovery) return nullptr;
  // resolve_recovery_mode checks the recovery text together with read_only before any file is
  // opened. Its error becomes a ValueError.
  auto mode = resolve_recovery_mode(*read_only, *recovery);
  if (!mode) return raise_value_error(std::move(mode.error()));
  // Captures only converted C++ values, never the Python arguments, so the engine step holds no
  // Python reference.
  return run_open(cls, [path = std::move(*path), mode = *mode, read_only = *read_only] {
    return InnerDb::open_file(path, mode, read_only);
  });
}

PyObject* database_open_in_memory(PyObject* cls, PyObject*) {
  // Takes no arguments. The class it is called on alone decides between Database and
  // AsyncDatabase.
  return run_open(cls, [] { return InnerDb::open_in_memory(); });
}

PyObject* database_open_snapshot_bytes(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"open_snapshot_bytes", {"data"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  PyObject* data = arguments->instance_of(0, &PyBytes_Type, "bytes");
  if (data == nullptr) return nullptr;
  // The bytes are copied into an owned Bytes buffer now, while the bytes object is surely alive.
  // The engine step then owns the image outright.
  const auto* start = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
  Bytes image(start, start + PyBytes_GET_SIZE(data));
  // `mutable` lets the step move its captured image into the engine instead of copying it, so the
  // step is meant to run once.
  return run_open(cls, [image = std::move(image)]() mutable { return InnerDb::open_snapshot_bytes(std::move(image)); });
}

PyObject* database_open_snapshot(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"open_snapshot", {"path"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto path = arguments->path(0);
  if (!path) return nullptr;
  return run_open(cls, [path = std::move(*path)] { return InnerDb::open_snapshot_file(path); });
}

PyObject* database_restore_snapshot(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"restore_snapshot", {"snapshot_path", "dest_path"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto snapshot = arguments->path(0);
  if (!snapshot) return nullptr;
  auto destination = arguments->path(1);
  if (!destination) return nullptr;
  // Builds no database object. The class only chooses how run_call runs the copy, and the result
  // is None.
  return run_call(
      reinterpret_cast<PyTypeObject*>(cls), cls,
      [snapshot = std::move(*snapshot), destination = std::move(*destination)]() -> CallResult<void> {
        // Works on the two paths alone, so no handle or access wrapper is involved. A copy error
        // is rewrapped as a CallError.
        CopyResult restored = restore_snapshot_to_path(snapshot, destination);
        if (!restored) return std::unexpected(CallError(std::move(restored.error().error)));
        return {};
      },
      build_none);
}

// --- Reads ------------------------------------------------------------------------------------

PyObject* database_path(PyObject* self, PyObject*) {
  // The native path string is copied out under read access and then decoded with
  // PyUnicode_DecodeFSDefaultAndSize, which uses the file system encoding and error handler that
  // Python uses for os paths.
  return run_call(
      self,
      under_read_access(database_handle(self),
                        [](const InnerDb& db) -> CallResult<std::string> { return db.path().native(); }),
      [](const std::string& native) {
        return PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
      });
}

PyObject* database_recovery_info(PyObject* self, void*) {
  // Both values are copied out under read access, so the result step reads no engine state.
  struct Recovery {
    std::uint64_t truncated_bytes;
    std::optional<std::string> truncate_reason;
  };
  return run_call(
      self,
      under_read_access(database_handle(self),
                        [](const InnerDb& db) -> CallResult<Recovery> {
                          return Recovery{db.engine().truncated_bytes(), db.engine().truncate_reason()};
                        }),
      [](const Recovery& r) -> PyObject* {
        // A missing reason becomes None. The O format adds its own reference, so `reason` is
        // dropped with its PyRef in both branches.
        PyRef reason = r.truncate_reason ? text_to_py(*r.truncate_reason) : PyRef::borrow(Py_None);
        if (!reason) return nullptr;
        // The K format takes unsigned long long, hence the cast from uint64_t.
        return Py_BuildValue("{s:K,s:O}", "truncated_bytes", static_cast<unsigned long long>(r.truncated_bytes),
                             "truncate_reason", reason.get());
      });
}

PyObject* database_collection_names(PyObject* self, PyObject*) {
  // The names are copied out under read access and built into a list of str. An empty catalog
  // gives an empty list.
  return run_call(self,
                  under_read_access(database_handle(self),
                                    [](const InnerDb& db) { return db.engine().collection_names(); }),
                  [](const std::vector<std::string>& names) { return texts_to_list(names); });
}

PyObject* get_row(PyObject* database, PyObject* receiver, std::string collection, PyObject* pk, RowFinish finish) {
  // The key is converted now, with the lock held, against the catalog entry read at call time. The
  // engine step then looks the row up in the collection that read_from_collection resolves by
  // name.
  const std::shared_ptr<DbHandle>& handle = database_handle(database);
  auto key = primary_key_from_py(*handle, collection, pk);
  if (!key) return nullptr;
  return run_call(Py_TYPE(database), receiver,
                  read_from_collection(handle, std::move(collection),
                                       [key = std::move(*key)](const Database& engine, CollectionId id)
                                           -> Result<std::optional<RowTree>> {
                                         // ZARNITH_TRY passes an engine error out of the step. A
                                         // missing row is not an error and becomes an empty
                                         // optional.
                                         StoredRow row = ZARNITH_TRY(engine.get(id, key));
                                         if (!row) return std::nullopt;
                                         // The row tree is built inside the engine step, so the
                                         // result step only converts it.
                                         return ZARNITH_TRY(row.tree());
                                       }),
                  [finish = std::move(finish)](const std::optional<RowTree>& found) mutable {
                    // `finish` runs only for a found row; otherwise the result is None.
                    return found ? finish(*found) : build_none();
                  });
}

PyObject* database_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"get", {"collection_name", "pk"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  // Here self is both the database and the receiver, and the found row becomes a plain dict.
  return get_row(self, self, std::move(*collection), arguments->object(1),
                 [](const RowTree& row) { return row_to_dict(row); });
}

PyObject* database_plan_schema_version(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"plan_schema_version", {"collection_name", "fields_json", "indexes_json"}, 2, 3};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto given = schema_version_arguments(*arguments);
  if (!given) return nullptr;
  // The schema JSON is parsed before the collection is resolved, so malformed JSON fails with a
  // ValueError even when the collection name is unknown.
  auto schema = schema_from_json(given->fields_json, given->indexes_json);
  if (!schema) return nullptr;
  return run_call(self,
                  read_from_collection(database_handle(self), std::move(given->collection),
                                       [schema = std::move(*schema)](const Database& engine, CollectionId id) {
                                         // The engine is const here, so planning cannot change the
                                         // collection. The plan compares the given schema with the
                                         // collection's current one.
                                         return engine.plan_schema_version_with_indexes(id, schema.fields,
                                                                                        schema.indexes);
                                       }),
                  [](const SchemaPlan& plan) { return plan_to_dict(plan); });
}

PyObject* database_snapshot_bytes(PyObject* self, PyObject*) {
  // The whole snapshot image is built under read access and then copied into a new bytes object.
  return run_call(self, under_read_access(database_handle(self), [](const InnerDb& db) { return db.snapshot_bytes(); }),
                  [](const Bytes& bytes) {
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
  auto primary_field = arguments->str(2);
  if (!primary_field) return nullptr;
  // Only indexes_json goes through the white-space rule. The other three are plain str arguments.
  auto indexes_json = indexes_json_argument(*arguments, 3);
  if (!indexes_json) return nullptr;
  // Both JSON texts are parsed before write access is requested, so a parse error never reaches
  // the engine.
  auto schema = schema_from_json(*fields_json, *indexes_json);
  if (!schema) return nullptr;
  struct Registered {
    CollectionId id;
    std::uint32_t schema_version;
  };
  return run_call(
      self,
      under_write_access(database_handle(self),
                         [name = std::move(*name), primary_field = std::move(*primary_field),
                          schema = std::move(*schema)](InnerDb& db) mutable -> Result<Registered> {
                           Database& engine = db.engine();
                           // After registration, the schema version is read back from the catalog
                           // entry of the new id rather than assumed. Either engine failure is
                           // passed out by ZARNITH_TRY.
                           CollectionId id = ZARNITH_TRY(engine.register_collection_with_indexes(
                               name, std::move(schema.fields), std::move(schema.indexes), primary_field));
                           return Registered{id, ZARNITH_TRY(engine.collection(id))->schema_version};
                         }),
      [](const Registered& r) {
        // Returns a tuple (collection id, schema version) built with the k (unsigned long) format.
        return Py_BuildValue("(kk)", static_cast<unsigned long>(r.id), static_cast<unsigned long>(r.schema_version));
      });
}

PyObject* insert_row(PyObject* database, PyObject* receiver, std::string collection, PyObject* dict) {
  const std::shared_ptr<DbHandle>& handle = database_handle(database);
  // The dict is converted against the catalog entry read at call time, before write access is
  // requested for the insert.
  auto info = collection_info_of(*handle, collection);
  if (!info) return nullptr;
  auto row = row_from_dict(dict, **info);
  if (!row) return nullptr;
  return run_call(Py_TYPE(database), receiver,
                  write_to_collection(handle, std::move(collection),
                                      [row = std::move(*row)](Database& engine, CollectionId id) mutable {
                                        // `mutable` lets the converted row move into the engine
                                        // instead of being copied.
                                        return engine.insert(id, std::move(row));
                                      }),
                  build_none);
}

PyObject* database_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"insert", {"collection_name", "row"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  // The row must be a dict. Its conversion is done in insert_row, which other callers share.
  PyObject* dict = arguments->instance_of(1, &PyDict_Type, "dict");
  if (dict == nullptr) return nullptr;
  return insert_row(self, self, std::move(*collection), dict);
}

PyObject* delete_row(PyObject* database, PyObject* receiver, std::string collection, PyObject* pk) {
  const std::shared_ptr<DbHandle>& handle = database_handle(database);
  // Uses the same key conversion as get_row. What a missing row means is left to engine.remove.
  auto key = primary_key_from_py(*handle, collection, pk);
  if (!key) return nullptr;
  return run_call(Py_TYPE(database), receiver,
                  write_to_collection(handle, std::move(collection),
                                      [key = std::move(*key)](Database& engine, CollectionId id) {
                                        return engine.remove(id, key);
                                      }),
                  build_none);
}

PyObject* database_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"delete", {"collection_name", "pk"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  return delete_row(self, self, std::move(*collection), arguments->object(1));
}

PyObject* database_register_schema_version(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  static const Parameters kParameters{
      "register_schema_version", {"collection_name", "fields_json", "indexes_json", "force"}, 2, 4};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto given = schema_version_arguments(*arguments);
  if (!given) return nullptr;
  // `force` defaults to false. It chooses between the two engine calls, both of which return the
  // new schema version number.
  auto force = arguments->boolean(3, false);
  if (!force) return nullptr;
  auto schema = schema_from_json(given->fields_json, given->indexes_json);
  if (!schema) return nullptr;
  return run_call(
      self,
      write_to_collection(database_handle(self), std::move(given->collection),
                          [schema = std::move(*schema), force = *force](Database& engine, CollectionId id) mutable {
                            // The choice is made inside the engine step from the captured flag, so
                            // both paths share all the parsing above.
                            if (force) {
                              return engine.register_schema_version_with_indexes_force(
                                  id, std::move(schema.fields), std::move(schema.indexes));
                            }
                            return engine.register_schema_version_with_indexes(id, std::move(schema.fields),
                                                                               std::move(schema.indexes));
                          }),
      [](std::uint32_t version) { return PyLong_FromUnsignedLong(static_cast<unsigned long>(version)); });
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
  const std::shared_ptr<DbHandle>& handle = database_handle(self);
  // The field name becomes a one-segment path, so only a top-level field matches. The value is
  // converted for that field now, with the lock held.
  auto backfill = backfill_argument(*handle, *collection, {*field}, arguments->object(2),
                                    [](const std::vector<std::string>& path) {
                                      return "unknown field " + debug_quote(path.front());
                                    });
  if (!backfill) return nullptr;
  return run_call(self,
                  write_to_collection(handle, std::move(*collection),
                                      [field = std::move(*field), value = std::move(backfill->value)](
                                          Database& engine, CollectionId id) mutable {
                                        return engine.backfill_top_level_field_with_value(id, std::move(field),
                                                                                          std::move(value));
                                      }),
                  build_none);
}

PyObject* database_backfill_field_at_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  static const Parameters kParameters{"backfill_field_at_path", {"collection_name", "path", "value"}, 3, 3};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  // The path is read as a sequence of str segments, one per nesting level; for example ["address",
  // "city"] names the field city inside address.
  auto segments = arguments->str_sequence(1);
  if (!segments) return nullptr;
  const std::shared_ptr<DbHandle>& handle = database_handle(self);
  auto backfill = backfill_argument(*handle, *collection, *segments, arguments->object(2),
                                    [](const std::vector<std::string>& path) {
                                      // FieldPath::unchecked is used here only to render the
                                      // segments for the error message.
                                      return "unknown field path " + FieldPath::unchecked(path).segments_debug();
                                    });
  if (!backfill) return nullptr;
  return run_call(self,
                  write_to_collection(handle, std::move(*collection),
                                      [backfill = std::move(*backfill)](Database& engine, CollectionId id) mutable {
                                        // The whole backfill is captured, and the catalog's
                                        // FieldPath is passed to the engine together with the
                                        // converted value.
                                        return engine.backfill_field_at_path_with_value(id, backfill.path,
                                                                                        std::move(backfill.value));
                                      }),
                  build_none);
}

PyObject* database_rebuild_indexes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"rebuild_indexes", {"collection_name"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  // Takes only a collection name. The index rebuild is the engine's work, run under write access.
  return run_call(self,
                  write_to_collection(database_handle(self), std::move(*collection),
                                      [](Database& engine, CollectionId id) {
                                        return engine.rebuild_indexes_for_collection(id);
                                      }),
                  build_none);
}

// --- Maintenance ------------------------------------------------------------------------------

PyObject* database_export_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"export_snapshot", {"dest_path"}, 1, 1};
  // Shares argument parsing and the None result with compact_to through write_to_destination. Only
  // the engine call differs.
  return write_to_destination(kParameters, self, args, nargs, kwnames,
                              [](InnerDb& db, const std::filesystem::path& destination) {
                                return db.export_snapshot_to_path(destination);
                              });
}

PyObject* database_compact_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"compact_to", {"dest_path"}, 1, 1};
  return write_to_destination(
      kParameters, self, args, nargs, kwnames,
      [](InnerDb& db, const std::filesystem::path& destination) { return db.compact_to(destination); });
}

PyObject* database_compact(PyObject* self, PyObject*) {
  // Compacts the open database in place under write access and returns None.
  return run_call(self, under_write_access(database_handle(self), [](InnerDb& db) { return db.compact_in_place(); }),
                  build_none);
}

PyObject* database_checkpoint(PyObject* self, PyObject*) {
  // Runs the engine's checkpoint under write access and returns None.
  return run_call(self,
                  under_write_access(database_handle(self), [](InnerDb& db) { return db.engine().checkpoint(); }),
                  build_none);
}

void database_dealloc(PyObject* self) {
  // The type is read before tp_free because the object's memory is gone afterwards. Each heap-type
  // instance holds a reference to its type, which is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  // Destroys the handle that wrap_database placed. The engine closes only when no other holder of
  // the shared handle remains.
  reinterpret_cast<DatabaseObject*>(self)->handle.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace zarnith::py
