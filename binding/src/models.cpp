// The submodule `zarnith.models`: the functions that turn a model class into a collection
// (`collection`, `async_collection`) or a planned or applied schema version (`plan`, `apply` and
// their asyncio forms), the declaration functions `index`, `unique` and `constrained`, and the
// classes of model_collections and model_schema.
//
// The functions belong to the `zarnith` module object that made the submodule (their `self`), whose
// state holds the classes they make and check against.
#include <optional>
#include <string>
#include <utility>

#include "arguments.hpp"
#include "binding_class.hpp"
#include "call_steps.hpp"
#include "db_operations.hpp"
#include "model_collections.hpp"
#include "model_schema.hpp"
#include "module_state.hpp"
#include "py_ref.hpp"
#include "py_text.hpp"
#include "submodules.hpp"
#include "zarnith/schema_json.hpp"

namespace zarnith::py {
namespace {

// Every function here is bound with the `zarnith` module as its `self`, so its module state is the
// ModuleState that holds the classes they make and check against.
ModuleState& state_of(PyObject* zarnith) { return *static_cast<ModuleState*>(PyModule_GetState(zarnith)); }

// Shared body of `index` and `unique`: `field` must be a str, `name` may be left out, and the
// caller's `unique` flag is the only difference between the two declarations.
PyObject* declare_index(PyObject* zarnith, const Parameters& parameters, bool unique, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  auto arguments = Arguments::parse(parameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  PyObject* field = arguments->instance_of(0, &PyUnicode_Type, "str");
  // A failed check leaves a Python exception set, so returning null is enough here.
  if (field == nullptr || !arguments->optional_str(1)) return nullptr;
  // An omitted `name` reaches the IndexSpec as None, the same value an explicit `name=None` gives.
  PyObject* name = arguments->object(1) == nullptr ? Py_None : arguments->object(1);
  return new_index_spec(state_of(zarnith), field, name, unique);
}

PyObject* models_index(PyObject* zarnith, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"index", {"field", "name"}, 1, 2};
  return declare_index(zarnith, kParameters, false, args, nargs, kwnames);
}

PyObject* models_unique(PyObject* zarnith, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"unique", {"field", "name"}, 1, 2};
  return declare_index(zarnith, kParameters, true, args, nargs, kwnames);
}

// Takes keywords only: each keyword becomes one ConstraintSpec whose kind is the keyword's name
// and whose value is its argument, listed in keyword order, e.g. `constrained(min_i64=0,
// max_i64=9)` gives two specs, (min_i64, 0) then (max_i64, 9); no keywords gives an empty list.
PyObject* models_constrained(PyObject* zarnith, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 0) {
    PyErr_Format(PyExc_TypeError, "constrained() takes 0 positional arguments but %zd %s given", nargs,
                 nargs == 1 ? "was" : "were");
    return nullptr;
  }
  // In the vectorcall convention keyword values follow the positional ones in `args`; with `nargs`
  // at 0, `args[k]` is the value of the k-th name in `kwnames`.
  Py_ssize_t count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  // Slots stay null until filled; if a spec fails midway, dropping the list releases the specs
  // already stored and skips the empty slots.
  PyRef specs = PyRef::steal(PyList_New(count));
  if (!specs) return nullptr;
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* spec = new_constraint_spec(state_of(zarnith), PyTuple_GET_ITEM(kwnames, k), args[k]);
    if (spec == nullptr) return nullptr;
    // The list takes over the spec's reference, so it is not released here.
    PyList_SET_ITEM(specs.get(), k, spec);
  }
  return specs.release();
}

// The database argument `db`, of the class the function needs.
PyObject* database_argument(PyObject* zarnith, const Arguments& arguments, bool asynchronous) {
  ModuleState& state = state_of(zarnith);
  // The async forms accept only an AsyncDatabase and the others only a Database; a wrong class
  // raises a TypeError-style error naming the expected class.
  return asynchronous ? arguments.instance_of(0, state.async_database_type, "zarnith.AsyncDatabase")
                      : arguments.instance_of(0, state.database_type, "zarnith.Database");
}

// Registers the model's collection when the database has none of that name, then checks that the
// model describes the collection the catalog holds.
CallResult<void> register_or_validate(DbHandle& handle, const std::string& name, const std::string& primary_field,
                                      const ModelSchema& schema) {
  // A failed read lock leaves `exists` false, so the write path is tried and its lock error, if
  // any, is what gets returned.
  bool exists = false;
  if (auto read = handle.lock_inner_read()) exists = read->db().engine().collection_id_named(name).has_value();
  if (!exists) {
    auto write = handle.lock_inner_write();
    if (!write) return std::unexpected(std::move(write.error()));
    Database& engine = write->db().engine();
    // Looked up again under the write lock: another caller may have registered it meanwhile.
    if (!engine.collection_id_named(name)) {
      // The primary field given to registration comes from `__zarnith_primary_key__`, not from the
      // derived schema.
      auto registered = engine.register_collection_with_indexes(name, schema.fields, schema.indexes, primary_field);
      if (!registered) return std::unexpected(CallError(std::move(registered.error())));
    }
  }
  // The write lock was released at the end of its block; a fresh read lock is taken so that
  // validation runs on both paths, checking a just-registered collection as well as an existing
  // one.
  auto read = handle.lock_inner_read();
  if (!read) return std::unexpected(std::move(read.error()));
  const Database& engine = read->db().engine();
  auto id = engine.collection_id_named(name);
  // When no id was found the default-constructed result is never read, because `!id` ends the test
  // below first.
  auto info = id ? engine.collection(*id) : Result<std::shared_ptr<const CollectionInfo>>();
  if (!id || !info || !*info) return std::unexpected(CallError::value("internal: collection missing from catalog"));
  Status valid = validate_model_fields_against_catalog(**info, primary_field, schema.fields, schema.indexes);
  if (!valid) return std::unexpected(CallError(std::move(valid.error())));
  return {};
}

// Order of checks: arguments, database class, collection name, primary key, then model kind; all
// of this runs before any database work, so a model that fails any of them registers nothing.
PyObject* model_collection_of(PyObject* zarnith, const Parameters& parameters, bool asynchronous,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto arguments = Arguments::parse(parameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  PyObject* db = database_argument(zarnith, *arguments, asynchronous);
  if (db == nullptr) return nullptr;
  PyObject* model = arguments->object(1);
  // The name is only checked here and then dropped; the name used later comes from
  // derive_model_schema.
  if (!collection_name_for(model)) return nullptr;
  auto primary_field = primary_key_for(model);
  if (!primary_field) return nullptr;
  int pydantic = pydantic_is_model(model);
  if (pydantic < 0) return nullptr;
  // A pydantic model is never asked whether it is also a dataclass; a negative answer from either
  // check means an exception is already set.
  int dataclass = pydantic ? 0 : is_dataclass(model);
  if (dataclass < 0) return nullptr;
  if (!pydantic && !dataclass) {
    return CallError::value("model must be a dataclass or a pydantic.BaseModel subclass").raise();
  }
  ModuleState& state = state_of(zarnith);
  // Field references are set on the class before the schema is derived and before the database is
  // touched.
  if (ensure_field_refs(state, model) < 0) return nullptr;
  auto schema = derive_model_schema(state, model);
  if (!schema) return nullptr;
  DbHandle& handle = *database_handle(db);
  // The interpreter lock is released while the database locks are taken; the lambda touches only
  // C++ values (the name, primary field and derived schema), not Python objects.
  CallResult<void> ready = without_gil([&] { return register_or_validate(handle, schema->name, *primary_field, *schema); });
  if (!ready) return std::move(ready.error()).raise();
  // The derived name is moved into the collection object, and `pydantic != 0` records which model
  // kind it wraps.
  return new_model_collection(db, std::move(schema->name), model, pydantic != 0);
}

PyObject* models_collection(PyObject* zarnith, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"collection", {"db", "model_cls"}, 2, 2};
  return model_collection_of(zarnith, kParameters, false, args, nargs, kwnames);
}

PyObject* models_async_collection(PyObject* zarnith, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"async_collection", {"db", "model_cls"}, 2, 2};
  return model_collection_of(zarnith, kParameters, true, args, nargs, kwnames);
}

// `plan` and `apply` (and their asyncio forms): the model's schema written as fields_json and
// indexes_json and handed to the database's own method, whose result (or awaitable) is returned.
PyObject* schema_version_call(PyObject* zarnith, const Parameters& parameters, bool asynchronous, bool apply,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto arguments = Arguments::parse(parameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  PyObject* db = database_argument(zarnith, *arguments, asynchronous);
  if (db == nullptr) return nullptr;
  // `force` is read only for `apply`; the assignment inside the test checks whether the optional
  // holds a value, so a valid `force=False` still passes and only a parse error returns.
  std::optional<bool> force;
  if (apply && !(force = arguments->boolean(2, false))) return nullptr;
  // Unlike `collection`, no primary-key or model-kind check happens here; only derivation errors
  // stop the call.
  auto schema = derive_model_schema(state_of(zarnith), arguments->object(1));
  if (!schema) return nullptr;
  PyRef name = text_to_py(schema->name);
  PyRef fields_json = text_to_py(schema_to_fields_json(schema->fields));
  PyRef indexes_json = text_to_py(schema_to_indexes_json(schema->indexes));
  if (!name || !fields_json || !indexes_json) return nullptr;
  // The method is looked up by name on `db`, so the same code serves both database classes: the
  // AsyncDatabase's method returns an awaitable, which is passed back unchanged.
  PyRef method = PyRef::steal(PyObject_GetAttrString(db, apply ? "register_schema_version" : "plan_schema_version"));
  // PyTuple_Pack adds its own references, so the three PyRefs still release theirs when they go
  // out of scope.
  PyRef call_args = PyRef::steal(PyTuple_Pack(3, name.get(), fields_json.get(), indexes_json.get()));
  if (!method || !call_args) return nullptr;
  // For `plan` the keywords stay null, which PyObject_Call accepts as "no keyword arguments".
  PyRef keywords;
  if (apply && !(keywords = PyRef::steal(Py_BuildValue("{s:O}", "force", *force ? Py_True : Py_False)))) {
    return nullptr;
  }
  return PyObject_Call(method.get(), call_args.get(), keywords.get());
}

PyObject* models_plan(PyObject* zarnith, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"plan", {"db", "model_cls"}, 2, 2};
  return schema_version_call(zarnith, kParameters, false, false, args, nargs, kwnames);
}

PyObject* models_apply(PyObject* zarnith, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `force` is the third parameter name but sits outside the two counted ones; the docstring
  // presents it as keyword-only.
  static const Parameters kParameters{"apply", {"db", "model_cls", "force"}, 2, 2};
  return schema_version_call(zarnith, kParameters, false, true, args, nargs, kwnames);
}

PyObject* models_async_plan(PyObject* zarnith, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"async_plan", {"db", "model_cls"}, 2, 2};
  return schema_version_call(zarnith, kParameters, true, false, args, nargs, kwnames);
}

PyObject* models_async_apply(PyObject* zarnith, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"async_apply", {"db", "model_cls", "force"}, 2, 2};
  return schema_version_call(zarnith, kParameters, true, true, args, nargs, kwnames);
}

// The sentinel entry with a null name ends the loop in make_models.
PyMethodDef kFunctions[] = {
    ZARNITH_FASTCALL_METHOD("collection", models_collection,
                            "collection($module, db, model_cls)\n--\n\n"
                            "The ModelCollection of a model class, registering its collection in `db` (a Database) "
                            "when it has none and checking the model against it otherwise."),
    ZARNITH_FASTCALL_METHOD("async_collection", models_async_collection,
                            "async_collection($module, db, model_cls)\n--\n\n"
                            "The AsyncModelCollection of a model class in `db` (an AsyncDatabase); registers and "
                            "checks as `collection` does, before it returns."),
    ZARNITH_FASTCALL_METHOD("plan", models_plan,
                            "plan($module, db, model_cls)\n--\n\n"
                            "Judge the model class as a new schema version of its collection "
                            "(Database.plan_schema_version)."),
    ZARNITH_FASTCALL_METHOD("apply", models_apply,
                            "apply($module, db, model_cls, *, force=False)\n--\n\n"
                            "Register the model class as a new schema version of its collection; returns its "
                            "number."),
    ZARNITH_FASTCALL_METHOD("async_plan", models_async_plan,
                            "async_plan($module, db, model_cls)\n--\n\n"
                            "`plan` for an AsyncDatabase; awaitable."),
    ZARNITH_FASTCALL_METHOD("async_apply", models_async_apply,
                            "async_apply($module, db, model_cls, *, force=False)\n--\n\n"
                            "`apply` for an AsyncDatabase; awaitable."),
    ZARNITH_FASTCALL_METHOD("index", models_index,
                            "index($module, field, name=None)\n--\n\n"
                            "A non-unique index on `field` (a name or dotted path), for `__zarnith_indexes__`."),
    ZARNITH_FASTCALL_METHOD("unique", models_unique,
                            "unique($module, field, name=None)\n--\n\n"
                            "A unique index on `field` (a name or dotted path), for `__zarnith_indexes__`."),
    ZARNITH_FASTCALL_METHOD("constrained", models_constrained,
                            "constrained($module, **kwargs)\n--\n\n"
                            "Create a constraint spec for `typing.Annotated` metadata.\n\n"
                            "Example: year: Annotated[int, zarnith.models.constrained(min_i64=0)]"),
    {nullptr, nullptr, 0, nullptr},
};

using MakeClass = PyObject* (*)(PyObject*);

// Makes a class for `zarnith`, keeps it in `slot` of its state and adds it to `models` as `name`.
int add_class(PyObject* zarnith, PyObject* models, const char* name, MakeClass make, PyTypeObject*& slot) {
  // `make` returns a new reference; setting it on `models` gives the submodule its own, and the
  // remaining one is handed to the state slot, which is left untouched if either step fails.
  PyRef type = PyRef::steal(make(zarnith));
  if (!type || PyObject_SetAttrString(models, name, type.get()) < 0) return -1;
  slot = reinterpret_cast<PyTypeObject*>(type.release());
  return 0;
}

// Builds a fresh `zarnith.models` module; any failure returns an empty reference with an exception
// set, dropping the partly filled module, though state slots filled before the failure keep their
// classes.
PyRef make_models(PyObject* zarnith) {
  PyRef models = PyRef::steal(PyModule_New("models"));
  PyRef module_name = PyRef::steal(PyUnicode_FromString("zarnith.models"));
  if (!models || !module_name) return {};
  if (PyModule_SetDocString(models.get(), "Typed models: collections declared as dataclasses or pydantic models.") <
      0) {
    return {};
  }
  for (PyMethodDef* def = kFunctions; def->ml_name != nullptr; ++def) {
    // The function's `self` is `zarnith`, not the submodule, so state_of reaches the ModuleState;
    // `module_name` becomes each function's `__module__`.
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, zarnith, module_name.get()));
    if (!function || PyObject_SetAttrString(models.get(), def->ml_name, function.get()) < 0) return {};
  }
  ModuleState& state = state_of(zarnith);
  struct Class {
    const char* name;
    MakeClass make;
    // A reference to the state field, so add_class writes the class straight into ModuleState.
    PyTypeObject*& slot;
  };
  for (const Class& c : {
           Class{"ModelCollection", make_model_collection_type, state.model_collection_type},
           Class{"ModelQuery", make_model_query_type, state.model_query_type},
           Class{"AsyncModelCollection", make_async_model_collection_type, state.async_model_collection_type},
           Class{"AsyncModelQuery", make_async_model_query_type, state.async_model_query_type},
           Class{"IndexSpec", make_index_spec_type, state.index_spec_type},
           Class{"ConstraintSpec", make_constraint_spec_type, state.constraint_spec_type},
           Class{"FieldRef", make_field_ref_type, state.field_ref_type},
       }) {
    if (add_class(zarnith, models.get(), c.name, c.make, c.slot) < 0) return {};
  }
  return models;
}

}  // namespace

// The submodule built above, or an empty reference after a failure, is handed to attach_submodule
// under the name `models`.
int add_models_submodule(PyObject* zarnith) { return attach_submodule(zarnith, "models", make_models(zarnith)); }

}  // namespace zarnith::py
