#include "async_database.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "async_util.hpp"
#include "database.hpp"
#include "db_handle.hpp"
#include "module_state.hpp"
#include "py_ref.hpp"
#include "query.hpp"
#include "row_values.hpp"
#include "zarnith/maintenance.hpp"
#include "zarnith/schema_json.hpp"

namespace zarnith::py {
namespace {

// The lease of an AsyncTransaction's open transaction, shared with the worker steps that begin and
// end it. The mutex is taken only while no database lock is held.
struct LeaseSlot {
  std::mutex mutex;
  std::optional<TxnGateLease> lease;
};

struct AsyncTransactionObject {
  PyObject_HEAD
  PyObject* database;  // strong reference to the AsyncDatabase
  std::shared_ptr<LeaseSlot> slot;
};

DatabaseObject* as_database(PyObject* self) { return reinterpret_cast<DatabaseObject*>(self); }
AsyncTransactionObject* as_transaction(PyObject* self) { return reinterpret_cast<AsyncTransactionObject*>(self); }

PyObject* none() { Py_RETURN_NONE; }

PyObject* text_to_py(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* raise_value_error(std::string message) { return CallError::value(std::move(message)).raise(); }

// --- Worker steps -----------------------------------------------------------------------------

// `work(const InnerDb&)` under read access, or `work(InnerDb&)` under write access; the access ends
// before the result is returned.
template <class Work>
auto under_read_access(DbHandle& handle, Work& work) {
  using Value = typename std::invoke_result_t<Work&, const InnerDb&>::value_type;
  auto access = handle.lock_inner_read();
  if (!access) return CallResult<Value>(std::unexpected(std::move(access.error())));
  return CallResult<Value>(work(access->db()));
}

template <class Work>
auto under_write_access(DbHandle& handle, Work& work) {
  using Value = typename std::invoke_result_t<Work&, InnerDb&>::value_type;
  auto access = handle.lock_inner_write();
  if (!access) return CallResult<Value>(std::unexpected(std::move(access.error())));
  return CallResult<Value>(work(access->db()));
}

// The awaitable of `work` run under read (write) access on a worker; `build` makes the awaited
// value from its result with the interpreter lock held.
template <class Work, class Build>
PyObject* await_read(PyObject* self, Work work, Build build) {
  return spawn_awaitable(
      [handle = database_handle(self), work = std::move(work), build = std::move(build)]() mutable -> Finish {
        return finish_with(under_read_access(*handle, work), std::move(build));
      },
      self);
}

template <class Work, class Build>
PyObject* await_write(PyObject* self, Work work, Build build) {
  return spawn_awaitable(
      [handle = database_handle(self), work = std::move(work), build = std::move(build)]() mutable -> Finish {
        return finish_with(under_write_access(*handle, work), std::move(build));
      },
      self);
}

template <class Work>
PyObject* await_write_none(PyObject* self, Work work) {
  return await_write(self, std::move(work), [](auto&&...) { return none(); });
}

// --- Call-time steps --------------------------------------------------------------------------

const FieldDef* field_with_path(const CollectionInfo& info, const std::vector<std::string>& segments) {
  auto found = std::ranges::find_if(info.fields, [&](const FieldDef& f) { return f.path.segments() == segments; });
  return found == info.fields.end() ? nullptr : &*found;
}

// `pk` as the primary key of the named collection.
std::optional<ScalarValue> primary_key_from_py(PyObject* self, const std::string& collection, PyObject* pk) {
  auto info = collection_info_of(*database_handle(self), collection);
  if (!info) return std::nullopt;
  const std::optional<std::string>& primary = (*info)->primary_field;
  if (!primary) {
    raise_value_error("collection has no primary key");
    return std::nullopt;
  }
  const FieldDef* field = field_with_path(**info, {*primary});
  if (field == nullptr) {
    raise_value_error("primary field not in schema");
    return std::nullopt;
  }
  return scalar_from_py(pk, field->type);
}

// The `indexes_json` argument: None, or a text that is empty once white space is trimmed, means no
// indexes (nothing).
std::optional<std::optional<std::string>> indexes_json_argument(const Arguments& arguments, std::size_t i) {
  auto text = arguments.optional_str(i);
  if (!text || !*text) return text;
  PyObject* str = arguments.object(i);
  for (Py_ssize_t k = 0, n = PyUnicode_GET_LENGTH(str); k < n; ++k) {
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(str, k))) return text;
  }
  return std::optional<std::string>();
}

struct SchemaLists {
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
};

std::optional<SchemaLists> schema_from_json(const std::string& fields_json,
                                            const std::optional<std::string>& indexes_json) {
  auto fields = fields_from_json(fields_json);
  if (!fields) {
    raise_value_error(std::move(fields.error()));
    return std::nullopt;
  }
  SchemaLists schema{std::move(*fields), {}};
  if (!indexes_json) return schema;
  auto indexes = indexes_from_json(*indexes_json, schema.fields);
  if (!indexes) {
    raise_value_error(std::move(indexes.error()));
    return std::nullopt;
  }
  schema.indexes = std::move(*indexes);
  return schema;
}

// The schema of `fields_json` (argument i) and `indexes_json` (argument j).
std::optional<SchemaLists> schema_argument(const Arguments& arguments, std::size_t i, std::size_t j) {
  auto fields_json = arguments.str(i);
  if (!fields_json) return std::nullopt;
  auto indexes_json = indexes_json_argument(arguments, j);
  if (!indexes_json) return std::nullopt;
  return schema_from_json(*fields_json, *indexes_json);
}

// --- Results ----------------------------------------------------------------------------------

PyObject* wrap_database(PyTypeObject* type, InnerDb inner) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  new (&as_database(object)->handle) std::shared_ptr<DbHandle>(std::make_shared<DbHandle>(std::move(inner)));
  return object;
}

// The awaitable of an open whose worker step is `open`; resolves to an object of class `cls`.
template <class Open>
PyObject* await_open(PyObject* cls, Open open) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  return spawn_awaitable(
      [open = std::move(open), type]() mutable -> Finish {
        return finish_with(CallResult<InnerDb>(open()),
                           [type](InnerDb inner) { return wrap_database(type, std::move(inner)); });
      },
      cls);
}

PyObject* texts_to_list(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = text_to_py(texts[i]);
    if (text == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
  }
  return list.release();
}

// {"change": ..., "reason": ... (unless safe), "steps": [...]}
PyObject* plan_to_dict(const SchemaPlan& plan) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef change = PyRef::steal(text_to_py(std::string(plan.change.kind_word())));
  if (!change || PyDict_SetItemString(dict.get(), "change", change.get()) < 0) return nullptr;
  if (plan.change.kind != SchemaChange::Kind::Safe) {
    PyRef reason = PyRef::steal(text_to_py(plan.change.reason));
    if (!reason || PyDict_SetItemString(dict.get(), "reason", reason.get()) < 0) return nullptr;
  }
  PyRef steps = PyRef::steal(PyList_New(0));
  if (!steps) return nullptr;
  for (const MigrationStep& step : plan.steps) {
    PyRef text = PyRef::steal(text_to_py(step.text()));
    if (!text || PyList_Append(steps.get(), text.get()) < 0) return nullptr;
  }
  if (PyDict_SetItemString(dict.get(), "steps", steps.get()) < 0) return nullptr;
  return dict.release();
}

// --- Opening: class methods -------------------------------------------------------------------

PyObject* async_open(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"open", {"path", "read_only", "recovery"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto path = arguments->path(0);
  if (!path) return nullptr;
  auto read_only = arguments->boolean(1, false);
  if (!read_only) return nullptr;
  auto recovery = arguments->optional_str(2);
  if (!recovery) return nullptr;
  auto mode = resolve_recovery_mode(*read_only, *recovery);
  if (!mode) return raise_value_error(std::move(mode.error()));
  return await_open(cls, [path = std::move(*path), mode = *mode, read_only = *read_only] {
    return InnerDb::open_file(path, mode, read_only);
  });
}

PyObject* async_open_in_memory(PyObject* cls, PyObject*) {
  return await_open(cls, [] { return InnerDb::open_in_memory(); });
}

PyObject* async_open_snapshot_bytes(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"open_snapshot_bytes", {"data"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  PyObject* data = arguments->instance_of(0, &PyBytes_Type, "bytes");
  if (data == nullptr) return nullptr;
  const auto* start = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
  Bytes image(start, start + PyBytes_GET_SIZE(data));
  return await_open(cls, [image = std::move(image)]() mutable { return InnerDb::open_snapshot_bytes(std::move(image)); });
}

PyObject* async_open_snapshot(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"open_snapshot", {"path"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto path = arguments->path(0);
  if (!path) return nullptr;
  return await_open(cls, [path = std::move(*path)] { return InnerDb::open_snapshot_file(path); });
}

PyObject* async_restore_snapshot(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"restore_snapshot", {"snapshot_path", "dest_path"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto snapshot = arguments->path(0);
  if (!snapshot) return nullptr;
  auto destination = arguments->path(1);
  if (!destination) return nullptr;
  return spawn_awaitable(
      [snapshot = std::move(*snapshot), destination = std::move(*destination)]() -> Finish {
        CopyResult restored = restore_snapshot_to_path(snapshot, destination);
        CallResult<void> result;
        if (!restored) result = std::unexpected(CallError(std::move(restored.error().error)));
        return finish_with(std::move(result), [] { return none(); });
      },
      cls);
}

// --- Reads ------------------------------------------------------------------------------------

PyObject* async_path(PyObject* self, PyObject*) {
  return await_read(
      self, [](const InnerDb& db) -> CallResult<std::string> { return db.path().native(); },
      [](const std::string& native) {
        return PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
      });
}

PyObject* async_collection_names(PyObject* self, PyObject*) {
  return await_read(
      self, [](const InnerDb& db) { return db.engine().collection_names(); },
      [](const std::vector<std::string>& names) { return texts_to_list(names); });
}

PyObject* async_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"get", {"collection_name", "pk"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  auto pk = primary_key_from_py(self, *collection, arguments->object(1));
  if (!pk) return nullptr;
  return await_read(
      self,
      [collection = std::move(*collection), pk = std::move(*pk)](const InnerDb& db) -> Result<SharedRowTree> {
        CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(collection));
        return db.engine().get(id, pk);
      },
      [](const SharedRowTree& found) { return found ? row_to_dict(*found) : none(); });
}

PyObject* async_plan_schema_version(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"plan_schema_version", {"collection_name", "fields_json", "indexes_json"}, 2, 3};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  auto schema = schema_argument(*arguments, 1, 2);
  if (!schema) return nullptr;
  return await_read(
      self,
      [collection = std::move(*collection), schema = std::move(*schema)](const InnerDb& db) -> Result<SchemaPlan> {
        CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(collection));
        return db.engine().plan_schema_version_with_indexes(id, schema.fields, schema.indexes);
      },
      [](const SchemaPlan& plan) { return plan_to_dict(plan); });
}

PyObject* async_snapshot_bytes(PyObject* self, PyObject*) {
  return await_read(
      self, [](const InnerDb& db) { return db.snapshot_bytes(); },
      [](const Bytes& bytes) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
      });
}

// --- Writes -----------------------------------------------------------------------------------

PyObject* async_register_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{
      "register_collection", {"name", "fields_json", "primary_field", "indexes_json"}, 3, 4};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto name = arguments->str(0);
  if (!name) return nullptr;
  auto primary_field = arguments->str(2);
  if (!primary_field) return nullptr;
  auto schema = schema_argument(*arguments, 1, 3);
  if (!schema) return nullptr;
  struct Registered {
    CollectionId id;
    std::uint32_t schema_version;
  };
  return await_write(
      self,
      [name = std::move(*name), primary_field = std::move(*primary_field),
       schema = std::move(*schema)](InnerDb& db) mutable -> Result<Registered> {
        Database& engine = db.engine();
        CollectionId id = ZARNITH_TRY(engine.register_collection_with_indexes(name, std::move(schema.fields),
                                                                              std::move(schema.indexes), primary_field));
        return Registered{id, ZARNITH_TRY(engine.collection(id))->schema_version};
      },
      [](const Registered& r) {
        return Py_BuildValue("(kk)", static_cast<unsigned long>(r.id), static_cast<unsigned long>(r.schema_version));
      });
}

PyObject* async_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"insert", {"collection_name", "row"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  PyObject* dict = arguments->instance_of(1, &PyDict_Type, "dict");
  if (dict == nullptr) return nullptr;
  auto info = collection_info_of(*database_handle(self), *collection);
  if (!info) return nullptr;
  auto row = row_from_dict(dict, **info);
  if (!row) return nullptr;
  return await_write_none(self, [collection = std::move(*collection), row = std::move(*row)](InnerDb& db) mutable -> Status {
    CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(collection));
    return db.engine().insert(id, std::move(row));
  });
}

PyObject* async_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"delete", {"collection_name", "pk"}, 2, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  auto pk = primary_key_from_py(self, *collection, arguments->object(1));
  if (!pk) return nullptr;
  return await_write_none(self, [collection = std::move(*collection), pk = std::move(*pk)](InnerDb& db) -> Status {
    CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(collection));
    return db.engine().remove(id, pk);
  });
}

PyObject* async_register_schema_version(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{
      "register_schema_version", {"collection_name", "fields_json", "indexes_json", "force"}, 2, 4};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  auto force = arguments->boolean(3, false);
  if (!force) return nullptr;
  auto schema = schema_argument(*arguments, 1, 2);
  if (!schema) return nullptr;
  return await_write(
      self,
      [collection = std::move(*collection), schema = std::move(*schema),
       force = *force](InnerDb& db) mutable -> Result<std::uint32_t> {
        Database& engine = db.engine();
        CollectionId id = ZARNITH_TRY(engine.collection_id_named(collection));
        if (force) {
          return engine.register_schema_version_with_indexes_force(id, std::move(schema.fields),
                                                                   std::move(schema.indexes));
        }
        return engine.register_schema_version_with_indexes(id, std::move(schema.fields), std::move(schema.indexes));
      },
      [](std::uint32_t version) { return PyLong_FromUnsignedLong(static_cast<unsigned long>(version)); });
}

PyObject* async_backfill_top_level_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"backfill_top_level_field", {"collection_name", "field", "value"}, 3, 3};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  auto field = arguments->str(1);
  if (!field) return nullptr;
  auto info = collection_info_of(*database_handle(self), *collection);
  if (!info) return nullptr;
  const FieldDef* definition = field_with_path(**info, {*field});
  if (definition == nullptr) return raise_value_error("unknown field " + debug_quote(*field));
  auto value = value_from_py(arguments->object(2), *definition);
  if (!value) return nullptr;
  return await_write_none(self, [collection = std::move(*collection), field = std::move(*field),
                                 value = std::move(*value)](InnerDb& db) mutable -> Status {
    CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(collection));
    return db.engine().backfill_top_level_field_with_value(id, std::move(field), std::move(value));
  });
}

PyObject* async_backfill_field_at_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"backfill_field_at_path", {"collection_name", "path", "value"}, 3, 3};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  auto segments = arguments->str_sequence(1);
  if (!segments) return nullptr;
  auto info = collection_info_of(*database_handle(self), *collection);
  if (!info) return nullptr;
  const FieldDef* definition = field_with_path(**info, *segments);
  if (definition == nullptr) {
    return raise_value_error("unknown field path " + FieldPath::unchecked(*segments).segments_debug());
  }
  auto value = value_from_py(arguments->object(2), *definition);
  if (!value) return nullptr;
  return await_write_none(self, [collection = std::move(*collection), path = definition->path,
                                 value = std::move(*value)](InnerDb& db) mutable -> Status {
    CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(collection));
    return db.engine().backfill_field_at_path_with_value(id, path, std::move(value));
  });
}

PyObject* async_rebuild_indexes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"rebuild_indexes", {"collection_name"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto collection = arguments->str(0);
  if (!collection) return nullptr;
  return await_write_none(self, [collection = std::move(*collection)](InnerDb& db) -> Status {
    CollectionId id = ZARNITH_TRY(db.engine().collection_id_named(collection));
    return db.engine().rebuild_indexes_for_collection(id);
  });
}

// --- Maintenance ------------------------------------------------------------------------------

// A maintenance call that writes one destination file: export_snapshot and compact_to.
template <class Operation>
PyObject* await_write_to_destination(const Parameters& parameters, PyObject* self, PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames, Operation operation) {
  auto arguments = Arguments::parse(parameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto destination = arguments->path(0);
  if (!destination) return nullptr;
  return await_write_none(self, [destination = std::move(*destination), operation](InnerDb& db) {
    return operation(db, destination);
  });
}

PyObject* async_export_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"export_snapshot", {"dest_path"}, 1, 1};
  return await_write_to_destination(kParameters, self, args, nargs, kwnames,
                                    [](InnerDb& db, const std::filesystem::path& destination) {
                                      return db.export_snapshot_to_path(destination);
                                    });
}

PyObject* async_compact_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"compact_to", {"dest_path"}, 1, 1};
  return await_write_to_destination(
      kParameters, self, args, nargs, kwnames,
      [](InnerDb& db, const std::filesystem::path& destination) { return db.compact_to(destination); });
}

PyObject* async_compact(PyObject* self, PyObject*) {
  return await_write_none(self, [](InnerDb& db) { return db.compact_in_place(); });
}

PyObject* async_checkpoint(PyObject* self, PyObject*) {
  return await_write_none(self, [](InnerDb& db) { return db.engine().checkpoint(); });
}

// --- Transactions -----------------------------------------------------------------------------

PyObject* async_transaction(PyObject* self, PyObject*) {
  PyTypeObject* type = module_state_of(Py_TYPE(self)).async_transaction_type;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  AsyncTransactionObject* transaction = as_transaction(object);
  Py_INCREF(self);
  transaction->database = self;
  new (&transaction->slot) std::shared_ptr<LeaseSlot>(std::make_shared<LeaseSlot>());
  return object;
}

PyObject* transaction_aenter(PyObject* self, PyObject*) {
  AsyncTransactionObject* transaction = as_transaction(self);
  return spawn_awaitable(
      [handle = database_handle(transaction->database), slot = transaction->slot]() -> Finish {
        auto lease = TxnGateLease::acquire(handle, true);
        if (lease) {
          // A lease in the slot is one whose transaction has ended: the engine refuses a second one.
          std::lock_guard lock(slot->mutex);
          slot->lease = std::move(*lease);
        }
        return finish_with(lease ? CallResult<void>() : std::unexpected(std::move(lease.error())),
                           [] { return none(); });
      },
      self);
}

PyObject* transaction_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"__aexit__", {"exc_type", "_exc_value", "_traceback"}, 0, 3};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  PyObject* exc_type = arguments->object(0);
  bool rollback = exc_type != nullptr && exc_type != Py_None;
  return spawn_awaitable(
      [slot = as_transaction(self)->slot, rollback]() -> Finish {
        auto returns_false = [] { Py_RETURN_FALSE; };
        std::optional<TxnGateLease> lease;
        {
          std::lock_guard lock(slot->mutex);
          lease = slot->lease;
        }
        if (!lease) {
          // Never entered, or already ended: nothing to roll back, nothing to commit.
          if (rollback) return finish_with(CallResult<void>(), returns_false);
          return finish_with(CallResult<void>(std::unexpected(
                                 CallError(TransactionError{TransactionError::Kind::NoActiveTransaction}))),
                             returns_false);
        }
        CallResult<void> finished = lease->finish(rollback);
        {
          // Only a thread the gate refused leaves the transaction open, and its lease in place.
          std::lock_guard lock(slot->mutex);
          if (!lease->is_current() && slot->lease && slot->lease->token() == lease->token()) slot->lease.reset();
        }
        return finish_with(std::move(finished), returns_false);
      },
      self);
}

// --- Types ------------------------------------------------------------------------------------

void async_database_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The handle lives on while collections, queries, transactions or worker steps still share it.
  as_database(self)->handle.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

void async_transaction_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  AsyncTransactionObject* transaction = as_transaction(self);
  // No worker step of this object is pending (each keeps the object alive), so the slot is settled.
  std::optional<TxnGateLease> lease = std::move(transaction->slot->lease);
  if (lease) {
    // Nobody can end this transaction any more: it is rolled back, so that its gate record does not
    // keep the database in the transaction for good.
    without_gil([&] { lease->abandon(); });
  }
  transaction->slot.~shared_ptr();
  Py_DECREF(transaction->database);
  type->tp_free(self);
  Py_DECREF(type);
}

#define ZARNITH_CLASS_FASTCALL_METHOD(name, function, doc)                                                     \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),                                \
   METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc}

PyMethodDef kAsyncDatabaseMethods[] = {
    ZARNITH_CLASS_FASTCALL_METHOD("open", async_open,
                                  "open($cls, path, *, read_only=False, recovery=None)\n--\n\n"
                                  "Open (or create) the database file at `path`; awaitable."),
    {"open_in_memory", async_open_in_memory, METH_NOARGS | METH_CLASS,
     "open_in_memory($cls)\n--\n\nOpen a new, empty in-memory database; awaitable."},
    ZARNITH_CLASS_FASTCALL_METHOD("open_snapshot_bytes", async_open_snapshot_bytes,
                                  "open_snapshot_bytes($cls, data)\n--\n\n"
                                  "Open an in-memory database from a snapshot's bytes; awaitable."),
    ZARNITH_CLASS_FASTCALL_METHOD("open_snapshot", async_open_snapshot,
                                  "open_snapshot($cls, path)\n--\n\n"
                                  "Open an in-memory database from a snapshot file; awaitable."),
    ZARNITH_CLASS_FASTCALL_METHOD("restore_snapshot", async_restore_snapshot,
                                  "restore_snapshot($cls, snapshot_path, dest_path)\n--\n\n"
                                  "Atomically replace the database file at `dest_path` by a copy of the snapshot "
                                  "file; awaitable."),
    {"path", async_path, METH_NOARGS, "path($self)\n--\n\nThe database's path; awaitable."},
    ZARNITH_FASTCALL_METHOD("register_collection", async_register_collection,
                            "register_collection($self, name, fields_json, primary_field, indexes_json=None)\n--\n\n"
                            "Register a collection; awaits (collection id, schema version)."),
    {"collection_names", async_collection_names, METH_NOARGS,
     "collection_names($self)\n--\n\nThe names of the collections; awaitable."},
    ZARNITH_FASTCALL_METHOD("collection", database_collection,
                            "collection($self, name)\n--\n\nThe AsyncCollection of an existing collection."),
    ZARNITH_FASTCALL_METHOD("insert", async_insert,
                            "insert($self, collection_name, row)\n--\n\n"
                            "Insert a row, or replace the row with its primary key; awaitable."),
    ZARNITH_FASTCALL_METHOD("delete", async_delete,
                            "delete($self, collection_name, pk)\n--\n\nDelete the row with this primary key; awaitable."),
    ZARNITH_FASTCALL_METHOD("get", async_get,
                            "get($self, collection_name, pk)\n--\n\n"
                            "The row with this primary key as a dict, or None; awaitable."),
    ZARNITH_FASTCALL_METHOD("register_schema_version", async_register_schema_version,
                            "register_schema_version($self, collection_name, fields_json, indexes_json=None, "
                            "force=False)\n--\n\n"
                            "Register a new schema version of a collection; awaits its number."),
    ZARNITH_FASTCALL_METHOD("plan_schema_version", async_plan_schema_version,
                            "plan_schema_version($self, collection_name, fields_json, indexes_json=None)\n--\n\n"
                            "Judge a proposed schema version; awaits {'change', 'reason' (unless safe), 'steps'}."),
    ZARNITH_FASTCALL_METHOD("backfill_top_level_field", async_backfill_top_level_field,
                            "backfill_top_level_field($self, collection_name, field, value)\n--\n\n"
                            "Set a top-level field to `value` in every row of the collection; awaitable."),
    ZARNITH_FASTCALL_METHOD("backfill_field_at_path", async_backfill_field_at_path,
                            "backfill_field_at_path($self, collection_name, path, value)\n--\n\n"
                            "Set the field at `path` (a list of names) to `value` in every row; awaitable."),
    ZARNITH_FASTCALL_METHOD("rebuild_indexes", async_rebuild_indexes,
                            "rebuild_indexes($self, collection_name)\n--\n\n"
                            "Rebuild the collection's indexes from its rows; awaitable."),
    {"snapshot_bytes", async_snapshot_bytes, METH_NOARGS,
     "snapshot_bytes($self)\n--\n\nThe whole image of an in-memory database; awaitable."},
    ZARNITH_FASTCALL_METHOD("export_snapshot", async_export_snapshot,
                            "export_snapshot($self, dest_path)\n--\n\n"
                            "Write a snapshot file of the database to `dest_path`; awaitable."),
    ZARNITH_FASTCALL_METHOD("compact_to", async_compact_to,
                            "compact_to($self, dest_path)\n--\n\n"
                            "Write a compacted copy of the database file to `dest_path`; awaitable."),
    {"compact", async_compact, METH_NOARGS,
     "compact($self)\n--\n\nReplace the database file by a compacted copy of itself; awaitable."},
    {"checkpoint", async_checkpoint, METH_NOARGS, "checkpoint($self)\n--\n\nWrite a checkpoint; awaitable."},
    {"transaction", async_transaction, METH_NOARGS,
     "transaction($self)\n--\n\nAn async context manager for one transaction on this database."},
    {nullptr, nullptr, 0, nullptr},
};

#undef ZARNITH_CLASS_FASTCALL_METHOD

PyMethodDef kAsyncTransactionMethods[] = {
    {"__aenter__", transaction_aenter, METH_NOARGS, "__aenter__($self)\n--\n\nBegin the transaction; awaitable."},
    ZARNITH_FASTCALL_METHOD("__aexit__", transaction_aexit,
                            "__aexit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
                            "Commit the transaction, or roll it back when the block raised; awaits False."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kAsyncDatabaseSlots[] = {
    {Py_tp_doc, const_cast<char*>("Python `AsyncDatabase`: the Zarnith engine for asyncio, with its operations run "
                                  "on a thread pool.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(async_database_dealloc)},
    {Py_tp_methods, kAsyncDatabaseMethods},
    {0, nullptr},
};

PyType_Slot kAsyncTransactionSlots[] = {
    {Py_tp_doc, const_cast<char*>("Async context manager for ``AsyncDatabase.transaction()``.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(async_transaction_dealloc)},
    {Py_tp_methods, kAsyncTransactionMethods},
    {0, nullptr},
};

PyType_Spec kAsyncDatabaseSpec = {"zarnith.AsyncDatabase", sizeof(DatabaseObject), 0, kBindingClassFlags,
                                  kAsyncDatabaseSlots};
PyType_Spec kAsyncTransactionSpec = {"zarnith.AsyncTransaction", sizeof(AsyncTransactionObject), 0,
                                     kBindingClassFlags, kAsyncTransactionSlots};

}  // namespace

PyObject* make_async_database_type(PyObject* module) { return make_binding_class(module, kAsyncDatabaseSpec); }
PyObject* make_async_transaction_type(PyObject* module) { return make_binding_class(module, kAsyncTransactionSpec); }

}  // namespace zarnith::py
