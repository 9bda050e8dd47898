// Typed models: how a dataclass or pydantic model class becomes a collection (its name, primary
// field, field definitions and indexes), and the declaration objects a model uses for that:
// IndexSpec (from `index` and `unique`), ConstraintSpec (from `constrained`, as `typing.Annotated`
// metadata) and FieldRef (the class attribute that stands for a field in a query path).
//
// Derivation reads the class through Python's own library (typing.get_type_hints with extras,
// typing.get_origin and get_args, dataclasses, enum), so forward references and `from __future__
// import annotations` resolve as Python resolves them. It touches no database: everything here
// runs before a collection is registered, so a model that cannot be derived registers nothing.
//
// pydantic is optional. A pydantic class or instance exists only once pydantic has been imported,
// so the checks look for the module among the imported ones and never import it themselves; a
// program that has no pydantic (or has it blocked with a None entry in sys.modules) gets
// dataclasses only.
//
// Every function needs the interpreter lock; a failure returns nothing (or null, or -1) with a
// Python exception set.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "module_state.hpp"
#include "py_ref.hpp"
#include "zarnith/schema.hpp"

namespace zarnith::py {

// Read-only declaration objects; none can be made by calling its class.
struct IndexSpecObject {
  PyObject_HEAD
  PyObject* field;  // str
  PyObject* name;   // str or None
  bool unique;
};

struct ConstraintSpecObject {
  PyObject_HEAD
  PyObject* kind;   // str
  PyObject* value;  // any object, or None
};

struct FieldRefObject {
  PyObject_HEAD
  std::vector<std::string> path;
};

PyObject* make_index_spec_type(PyObject* module);
PyObject* make_constraint_spec_type(PyObject* module);
PyObject* make_field_ref_type(PyObject* module);

PyObject* new_index_spec(const ModuleState& state, PyObject* field, PyObject* name, bool unique);
PyObject* new_constraint_spec(const ModuleState& state, PyObject* kind, PyObject* value);

// `__zarnith_collection__`, or the class name in snake case and plural (UserProfile: user_profiles).
std::optional<std::string> collection_name_for(PyObject* model);
// `__zarnith_primary_key__`, a non-blank str.
std::optional<std::string> primary_key_for(PyObject* model);
// 1 when `cls` is a subclass of pydantic.BaseModel, 0 when not (or pydantic was never imported).
int pydantic_is_model(PyObject* cls);
// 1 when `obj` is an instance of pydantic.BaseModel, 0 when not.
int pydantic_is_instance(PyObject* obj);
// 1 when `cls` is a dataclass, 0 when not.
int is_dataclass(PyObject* cls);

// The collection a model class describes, derived without the primary-field and model-kind checks
// (which `collection` adds).
struct ModelSchema {
  std::string name;
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
};
std::optional<ModelSchema> derive_model_schema(const ModuleState& state, PyObject* model);

// Sets a FieldRef class attribute for every hinted field the class has no attribute of.
int ensure_field_refs(const ModuleState& state, PyObject* model);

// The text the schema lists for an enum member: its value when that is a str, the decimal text of
// an integer (bool included), the shortest round-trip text of a float without exponent (2.0 gives
// 2), and the member's name for any other value.
PyRef enum_member_text(PyObject* member);

// typing.get_type_hints(cls, include_extras=True).
PyRef model_type_hints(PyObject* cls);

}  // namespace zarnith::py
