/*
 * Derives a ModelSchema (collection name, typed fields with constraints, indexes) from a dataclass
 * or pydantic class, and defines the small IndexSpec, ConstraintSpec and FieldRef classes that
 * models declare with. derive_model_schema loads the typing helpers once, reads the class's hints
 * with typing.get_type_hints(include_extras=True), maps each annotation to an engine Type
 * (recursing into lists, optionals and nested models with a depth bound), and turns top-level
 * Annotated metadata into constraints and __zarnith_indexes__ into IndexDefs. ensure_field_refs
 * separately sets a FieldRef on the class for each hinted name it lacks. Failures set a Python
 * exception and return nullopt, an empty PyRef or -1.
 */
#include "model_schema.hpp"

#include <charconv>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "binding_class.hpp"
#include "py_text.hpp"
#include "zarnith/error.hpp"

namespace zarnith::py {
namespace {

// A nested annotation deeper than this is refused; a class that contains itself stops here too.
constexpr int kMaxNesting = 32;

// Lets any optional-returning function write `return value_error(...)`; if the message itself
// cannot be converted, that conversion's exception is left set instead of a ValueError.
std::nullopt_t value_error(std::string_view message) {
  PyRef text = text_to_py(message);
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return std::nullopt;
}

// `object.name`, or empty when it has no such attribute; false with the exception set on any other
// failure.
bool optional_attribute(PyObject* object, const char* name, PyRef& out) {
  // Tells "absent" (true, `out` empty) apart from "failed" (false, exception set); only
  // AttributeError counts as absent and is cleared.
  out = PyRef::steal(PyObject_GetAttrString(object, name));
  if (out) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  return true;
}

// An unchecked cast: callers must already know the class, either as a slot of that class or after
// a PyObject_TypeCheck as in add_metadata_constraints and indexes_from_model.
template <class Object>
Object* as(PyObject* self) {
  return reinterpret_cast<Object*>(self);
}

// Getters must return an owned reference, so the stored object is handed out with one more count.
PyObject* new_ref(PyObject* object) {
  Py_INCREF(object);
  return object;
}

// Empty with the exception set when either the import or the attribute lookup fails.
PyRef import_attribute(const char* module, const char* name) {
  PyRef imported = PyRef::steal(PyImport_ImportModule(module));
  if (!imported) return {};
  return PyRef::steal(PyObject_GetAttrString(imported.get(), name));
}

// pydantic.BaseModel when pydantic has been imported; empty, with no exception, when it has not.
PyRef pydantic_base_model() {
  // PyImport_GetModule only looks in sys.modules and never imports, so pydantic support turns on
  // only once pydantic is already loaded; a pydantic class cannot exist before that anyway.
  PyRef name = PyRef::steal(PyUnicode_FromString("pydantic"));
  if (!name) return {};
  PyRef module = PyRef::steal(PyImport_GetModule(name.get()));
  // A sys.modules entry of None blocks the import, so it is treated like absence; an exception
  // from the lookup itself stays set for the caller to see.
  if (!module || module.get() == Py_None) return {};
  PyRef base = PyRef::steal(PyObject_GetAttrString(module.get(), "BaseModel"));
  if (!base) PyErr_Clear();  // a module still being imported, or not pydantic as we know it
  return base;
}

// The objects of the standard library that one derivation needs, imported once for it.
struct Typing {
  PyRef get_origin;
  PyRef get_args;
  PyRef annotated;
  PyRef union_;
  PyRef union_type;  // types.UnionType (the X | Y form); empty before Python 3.10
  PyRef enum_base;
  PyRef uuid_class;
  PyRef datetime_class;
  PyRef pydantic_base;  // empty without pydantic

  // Every required name missing fails the derivation with its exception; only types.UnionType may
  // be absent, and only through AttributeError, so older Pythons still load.
  static std::optional<Typing> load() {
    Typing t;
    if (!(t.get_origin = import_attribute("typing", "get_origin"))) return std::nullopt;
    if (!(t.get_args = import_attribute("typing", "get_args"))) return std::nullopt;
    if (!(t.annotated = import_attribute("typing", "Annotated"))) return std::nullopt;
    if (!(t.union_ = import_attribute("typing", "Union"))) return std::nullopt;
    if (!(t.union_type = import_attribute("types", "UnionType"))) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
      PyErr_Clear();
    }
    if (!(t.enum_base = import_attribute("enum", "Enum"))) return std::nullopt;
    if (!(t.uuid_class = import_attribute("uuid", "UUID"))) return std::nullopt;
    if (!(t.datetime_class = import_attribute("datetime", "datetime"))) return std::nullopt;
    t.pydantic_base = pydantic_base_model();
    // pydantic_base_model can return empty with a lookup error still set, which must not be
    // mistaken for "no pydantic".
    if (PyErr_Occurred()) return std::nullopt;
    return t;
  }
};

// typing.get_args reports the None in Optional[X] as NoneType, while an annotation written
// directly as None is the None object, so both are matched.
bool is_none_type(PyObject* annotation) {
  return annotation == Py_None || annotation == reinterpret_cast<PyObject*>(Py_TYPE(Py_None));
}

// The engine error's display text after `prefix`, as a ValueError.
std::nullopt_t engine_error(std::string prefix, const DbError& error) { return value_error(prefix + error.display()); }

// Copies the text into an owned string so it outlives the Python object; nullopt with the
// exception set when the conversion fails.
std::optional<std::string> str_text(PyObject* str) {
  auto text = utf8_of(str);
  if (!text) return std::nullopt;
  return std::string(std::move(*text));
}

// --- Constraints ------------------------------------------------------------------------------

std::optional<std::int64_t> i64_of(PyObject* value) {
  // -1 is both a valid value and the error return of PyLong_AsLongLong (overflow or non-integer),
  // so only a set exception marks failure.
  long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Only exact int objects pass; a negative number makes PyLong_AsUnsignedLongLong raise
// OverflowError, and since its error return equals the maximum value, the set exception again
// decides.
std::optional<std::uint64_t> u64_of(PyObject* value) {
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer", Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(value);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// PyFloat_AsDouble also accepts ints and objects with __float__, e.g. 3 becomes 3.0; -1.0 needs
// the same exception check as above.
std::optional<double> f64_of(PyObject* value) {
  double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
  return v;
}

// The constraint a ConstraintSpec stands for.
std::optional<Constraint> constraint_spec_to_engine(const ConstraintSpecObject& spec) {
  // A kind that is not str fails here with the conversion's exception.
  auto kind = str_text(spec.kind);
  if (!kind) return std::nullopt;
  PyObject* value = spec.value;
  struct Valued {
    const char* kind;
    ConstraintKind engine;
    enum { I64, U64, F64, Text } form;
  };
  // Kinds that carry a value, each with the form its value is converted to; the plain kinds are
  // matched after the loop.
  static constexpr Valued kValued[] = {
      {"min_i64", ConstraintKind::MinI64, Valued::I64},       {"max_i64", ConstraintKind::MaxI64, Valued::I64},
      {"min_u64", ConstraintKind::MinU64, Valued::U64},       {"max_u64", ConstraintKind::MaxU64, Valued::U64},
      {"min_f64", ConstraintKind::MinF64, Valued::F64},       {"max_f64", ConstraintKind::MaxF64, Valued::F64},
      {"min_length", ConstraintKind::MinLength, Valued::U64}, {"max_length", ConstraintKind::MaxLength, Valued::U64},
      {"regex", ConstraintKind::Regex, Valued::Text},
  };
  for (const Valued& v : kValued) {
    if (*kind != v.kind) continue;
    // A value kind with no value is refused, e.g. kind "min_i64" with None gives "min_i64 requires
    // a value".
    if (value == Py_None) return value_error(*kind + " requires a value");
    switch (v.form) {
      case Valued::I64: {
        auto n = i64_of(value);
        if (!n) return std::nullopt;
        return Constraint::with_i64(v.engine, *n);
      }
      case Valued::U64: {
        auto n = u64_of(value);
        if (!n) return std::nullopt;
        return Constraint::with_u64(v.engine, *n);
      }
      case Valued::F64: {
        auto x = f64_of(value);
        if (!x) return std::nullopt;
        return Constraint::with_f64(v.engine, *x);
      }
      // A regex must already be a str; no str() conversion is applied to other objects.
      case Valued::Text: {
        if (!PyUnicode_Check(value)) {
          PyErr_Format(PyExc_TypeError, "regex constraint must be str, not %.200s", Py_TYPE(value)->tp_name);
          return std::nullopt;
        }
        auto pattern = str_text(value);
        if (!pattern) return std::nullopt;
        return Constraint::regex(std::move(*pattern));
      }
    }
  }
  // Plain kinds ignore the spec's value entirely; "nonempty" and "non_empty" are the same
  // constraint.
  if (*kind == "email") return Constraint::plain(ConstraintKind::Email);
  if (*kind == "url") return Constraint::plain(ConstraintKind::Url);
  if (*kind == "nonempty" || *kind == "non_empty") return Constraint::plain(ConstraintKind::NonEmpty);
  // Any other kind name, including a value kind with a different spelling, is refused with the
  // quoted name.
  return value_error("unknown constraint kind " + debug_quote(*kind));
}

// Adds the constraints of one `typing.Annotated` metadata item: a ConstraintSpec, or a list of
// nothing but ConstraintSpecs (what `constrained` returns). Any other item is someone else's.
bool add_metadata_constraints(const ModuleState& state, PyObject* item, std::vector<Constraint>& out) {
  // Only instances of this module state's ConstraintSpec class count as specs.
  auto is_spec = [&](PyObject* o) { return PyObject_TypeCheck(o, state.constraint_spec_type); };
  auto add = [&](PyObject* spec) {
    auto constraint = constraint_spec_to_engine(*reinterpret_cast<ConstraintSpecObject*>(spec));
    if (!constraint) return false;
    out.push_back(std::move(*constraint));
    return true;
  };
  if (is_spec(item)) return add(item);
  // Items that are neither a spec nor a list, such as other libraries' metadata or tuples of
  // specs, are skipped without error.
  if (!PyList_Check(item)) return true;
  PyRef items = PyRef::steal(PySequence_List(item));  // a copy: the checks below run Python code
  if (!items) return false;
  Py_ssize_t count = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    // A list counts only when every element is a spec: [spec, "x"] adds nothing at all rather than
    // the one spec, and an empty list adds nothing.
    if (!is_spec(PyList_GET_ITEM(items.get(), i))) return true;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!add(PyList_GET_ITEM(items.get(), i))) return false;
  }
  return true;
}

// --- Types ------------------------------------------------------------------------------------

std::optional<std::vector<FieldDef>> fields_from_model(const ModuleState& state, const Typing& typing, PyObject* model,
                                                       int depth);

// The message uses str() of the annotation, e.g. "unsupported model field type: <class 'dict'>";
// if str() fails its exception is kept instead.
std::nullopt_t unsupported(PyObject* annotation) {
  PyRef text = PyRef::steal(PyObject_Str(annotation));
  if (!text) return std::nullopt;
  auto utf8 = utf8_of(text.get());
  if (!utf8) return std::nullopt;
  return value_error("unsupported model field type: " + std::string(*utf8));
}

std::optional<Type> enum_type(PyObject* enum_class);

// typing.get_origin and typing.get_args of an annotation.
struct OriginAndArgs {
  // Later code reads `args` with the unchecked tuple macros, which is why origin_and_args checks
  // that it really is a tuple.
  PyRef origin;  // None when the annotation has none
  PyRef args;    // a tuple
};

std::optional<OriginAndArgs> origin_and_args(const Typing& typing, PyObject* annotation) {
  OriginAndArgs out{PyRef::steal(PyObject_CallOneArg(typing.get_origin.get(), annotation)), {}};
  if (!out.origin) return std::nullopt;
  out.args = PyRef::steal(PyObject_CallOneArg(typing.get_args.get(), annotation));
  if (!out.args) return std::nullopt;
  if (!PyTuple_Check(out.args.get())) {
    PyErr_SetString(PyExc_TypeError, "typing.get_args did not return a tuple");
    return std::nullopt;
  }
  return out;
}

// typing.Union covers Optional[X] and Union[...]; types.UnionType covers the X | None form, when
// that type exists.
bool is_union_origin(const Typing& typing, PyObject* origin) {
  return origin == typing.union_.get() || (typing.union_type && origin == typing.union_type.get());
}

// Builtins, UUID and datetime are matched by identity, so subclasses do not match them; a `class
// C(str, Enum)` therefore falls through to the enum case below, and bool, being its own entry, is
// never taken for int.
std::optional<Type> py_to_zarnith_type(const ModuleState& state, const Typing& typing, PyObject* annotation,
                                       int depth) {
  // Each nested annotation or model adds one level; a chain deeper than 32 levels is refused with
  // a ValueError.
  if (depth > kMaxNesting) return value_error("model type nesting too deep");
  struct Builtin {
    PyTypeObject* type;
    TypeTag tag;
  };
  for (const Builtin& b : {Builtin{&PyUnicode_Type, TypeTag::String}, Builtin{&PyLong_Type, TypeTag::Int64},
                           Builtin{&PyFloat_Type, TypeTag::Float64}, Builtin{&PyBool_Type, TypeTag::Bool},
                           Builtin{&PyBytes_Type, TypeTag::Bytes}}) {
    if (annotation == reinterpret_cast<PyObject*>(b.type)) return Type::scalar(b.tag);
  }
  if (annotation == typing.uuid_class.get()) return Type::scalar(TypeTag::Uuid);
  if (annotation == typing.datetime_class.get()) return Type::scalar(TypeTag::Timestamp);

  auto parts = origin_and_args(typing, annotation);
  if (!parts) return std::nullopt;
  PyObject* origin = parts->origin.get();
  PyObject* args = parts->args.get();
  Py_ssize_t arg_count = PyTuple_GET_SIZE(args);
  if (origin != Py_None) {
    // Metadata of an inner Annotated is dropped: list[Annotated[int, spec]] becomes a list of
    // Int64 with no constraint, since only a field's top-level Annotated yields constraints.
    if (origin == typing.annotated.get()) {
      if (arg_count == 0) return value_error("Annotated must have a base type");
      return py_to_zarnith_type(state, typing, PyTuple_GET_ITEM(args, 0), depth + 1);
    }
    // list[X] and typing.List[X] both have list as origin; a bare `list` has no origin and ends as
    // unsupported below.
    if (origin == reinterpret_cast<PyObject*>(&PyList_Type)) {
      if (arg_count != 1) return value_error("List must have one type argument");
      auto element = py_to_zarnith_type(state, typing, PyTuple_GET_ITEM(args, 0), depth + 1);
      if (!element) return std::nullopt;
      return Type::list(std::move(*element));
    }
    // Only a union of exactly one type plus None is accepted: Optional[int] becomes optional
    // Int64, while Union[int, str] or Union[int, str, None] fall through to unsupported.
    if (is_union_origin(typing, origin)) {
      PyObject* kept = nullptr;
      Py_ssize_t kept_count = 0;
      for (Py_ssize_t i = 0; i < arg_count; ++i) {
        PyObject* arg = PyTuple_GET_ITEM(args, i);
        if (is_none_type(arg)) continue;
        kept = arg;
        ++kept_count;
      }
      if (kept_count == 1) {
        auto inner = py_to_zarnith_type(state, typing, kept, depth + 1);
        if (!inner) return std::nullopt;
        return Type::optional(std::move(*inner));
      }
    }
    return unsupported(annotation);
  }

  // A class is tried as a pydantic model first, then as a dataclass, then as an Enum subclass; an
  // error from any check ends the derivation.
  if (PyType_Check(annotation)) {
    int model = pydantic_is_model(annotation);
    if (model == 0) model = is_dataclass(annotation);
    if (model < 0) return std::nullopt;
    if (model) {
      // One level deeper, so that a class that contains itself ends in the nesting error rather
      // than recursing for ever.
      auto members = fields_from_model(state, typing, annotation, depth + 1);
      if (!members) return std::nullopt;
      return Type::object(std::move(*members));
    }
    int is_enum = PyObject_IsSubclass(annotation, typing.enum_base.get());
    if (is_enum < 0) return std::nullopt;
    if (is_enum) return enum_type(annotation);
  }
  return unsupported(annotation);
}

// Variants follow __members__ order, which includes aliases, and each variant is the text
// enum_member_text gives: a str value itself, an int as decimal, a float in fixed notation,
// otherwise the member's name.
std::optional<Type> enum_type(PyObject* enum_class) {
  PyRef members = PyRef::steal(PyObject_GetAttrString(enum_class, "__members__"));
  if (!members) return std::nullopt;
  PyRef items = PyRef::steal(PyMapping_Items(members.get()));
  if (!items) return std::nullopt;
  std::vector<std::string> variants;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* name = PyTuple_GetItem(item, 0);
    PyObject* member = PyTuple_GetItem(item, 1);
    if (name == nullptr || member == nullptr) return std::nullopt;
    PyRef text = enum_member_text(member);
    if (!text) return std::nullopt;
    // An alias with a value of no listed kind is listed under its own name.
    PyObject* listed = text.get();
    PyRef value = PyRef::steal(PyObject_GetAttrString(member, "value"));
    if (!value) return std::nullopt;
    // For a value of no listed kind enum_member_text gives member.name, which for an alias is the
    // canonical name: with A = (1, 2) and alias B = (1, 2) the variants become "A", "B" instead of
    // "A" twice.
    if (!PyUnicode_Check(value.get()) && !PyLong_Check(value.get()) && !PyFloat_Check(value.get())) listed = name;
    // The __members__ key used for aliases need not be a str, so it is checked before conversion.
    if (!PyUnicode_Check(listed)) {
      PyErr_SetString(PyExc_TypeError, "enum member names must be str");
      return std::nullopt;
    }
    auto variant = str_text(listed);
    if (!variant) return std::nullopt;
    variants.push_back(std::move(*variant));
  }
  return Type::enumeration(std::move(variants));
}

// The hints of `model` as a list of (name, annotation) pairs, in their order.
PyRef hint_items(PyObject* model) {
  // PyMapping_Items returns a list of (name, annotation) tuples, which callers index with the list
  // macros.
  PyRef hints = model_type_hints(model);
  if (!hints) return {};
  return PyRef::steal(PyMapping_Items(hints.get()));
}

// Each hinted name becomes a one-segment field; e.g. `age: Annotated[int, spec_min, spec_max]`
// becomes field "age" of Int64 with two constraints taken from the metadata after the base type.
std::optional<std::vector<FieldDef>> fields_from_model(const ModuleState& state, const Typing& typing, PyObject* model,
                                                       int depth) {
  PyRef items = hint_items(model);
  if (!items) return std::nullopt;
  std::vector<FieldDef> fields;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* name = PyTuple_GetItem(item, 0);
    PyObject* annotation = PyTuple_GetItem(item, 1);
    if (name == nullptr || annotation == nullptr) return std::nullopt;
    // Non-str hint names are refused here; ensure_field_refs skips them and relies on this check.
    if (!PyUnicode_Check(name)) {
      PyErr_Format(PyExc_TypeError, "model field names must be str, not %.200s", Py_TYPE(name)->tp_name);
      return std::nullopt;
    }
    auto field_name = str_text(name);
    if (!field_name) return std::nullopt;

    PyObject* base = annotation;
    std::vector<Constraint> constraints;
    auto parts = origin_and_args(typing, annotation);
    if (!parts) return std::nullopt;
    // Only a top-level Annotated is split; its first argument is the base type and every later
    // argument is offered to add_metadata_constraints.
    if (parts->origin.get() == typing.annotated.get()) {
      PyObject* args = parts->args.get();
      if (PyTuple_GET_SIZE(args) == 0) return value_error("Annotated must have a base type");
      base = PyTuple_GET_ITEM(args, 0);
      for (Py_ssize_t k = 1; k < PyTuple_GET_SIZE(args); ++k) {
        if (!add_metadata_constraints(state, PyTuple_GET_ITEM(args, k), constraints)) return std::nullopt;
      }
    }
    // The depth is not raised here; py_to_zarnith_type raises it when it enters a nested model.
    auto type = py_to_zarnith_type(state, typing, base, depth);
    if (!type) return std::nullopt;
    auto path = FieldPath::from_segments({*field_name});
    // The engine may refuse a name as a path; its message is appended, e.g. "invalid field name x:
    // " followed by the engine's text.
    if (!path) return engine_error("invalid field name " + *field_name + ": ", path.error());
    fields.push_back(FieldDef{std::move(*path), std::move(*type), std::move(constraints)});
  }
  return fields;
}

// Reads __zarnith_indexes__, which may be inherited; absent means no indexes, and anything but a
// list (a tuple included) is refused.
std::optional<std::vector<IndexDef>> indexes_from_model(const ModuleState& state, PyObject* model) {
  std::vector<IndexDef> indexes;
  PyRef declared;
  if (!optional_attribute(model, "__zarnith_indexes__", declared)) return std::nullopt;
  if (!declared) return indexes;
  if (!PyList_Check(declared.get())) {
    return value_error("__zarnith_indexes__ must be a list of zarnith.models.index/unique specs");
  }
  // The copy holds its own reference to each spec for the whole conversion below.
  PyRef specs = PyRef::steal(PySequence_List(declared.get()));
  if (!specs) return std::nullopt;
  // Every element is checked before any is converted, so one bad entry refuses the whole list.
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(specs.get()); i < n; ++i) {
    if (!PyObject_TypeCheck(PyList_GET_ITEM(specs.get(), i), state.index_spec_type)) {
      return value_error("__zarnith_indexes__ must contain IndexSpec values from zarnith.models.index/unique");
    }
  }
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(specs.get()); i < n; ++i) {
    const auto* spec = reinterpret_cast<IndexSpecObject*>(PyList_GET_ITEM(specs.get(), i));
    auto field = str_text(spec->field);
    if (!field) return std::nullopt;
    std::string name;
    if (spec->name == Py_None) {
      // With no name given, the index is named after the field: "email" gives "email_idx", and
      // "address.city" gives "address.city_idx".
      name = *field + "_idx";
    } else {
      auto given = str_text(spec->name);
      if (!given) return std::nullopt;
      name = std::move(*given);
    }
    std::vector<std::string> segments;
    std::size_t from = 0;
    // Splits the dotted field at each dot, e.g. "address.city" into ["address", "city"]; "a..b"
    // yields an empty middle segment, left for FieldPath::from_segments to judge.
    for (std::size_t dot; (dot = field->find('.', from)) != std::string::npos; from = dot + 1) {
      segments.push_back(field->substr(from, dot - from));
    }
    segments.push_back(field->substr(from));
    auto path = FieldPath::from_segments(std::move(segments));
    if (!path) return engine_error("invalid index field " + *field + ": ", path.error());
    indexes.push_back(IndexDef{std::move(name), std::move(*path), spec->unique ? IndexKind::Unique : IndexKind::NonUnique});
  }
  return indexes;
}

// --- The declaration classes ------------------------------------------------------------------


PyObject* index_spec_field(PyObject* self, void*) { return new_ref(as<IndexSpecObject>(self)->field); }
PyObject* index_spec_name(PyObject* self, void*) { return new_ref(as<IndexSpecObject>(self)->name); }
PyObject* index_spec_unique(PyObject* self, void*) { return PyBool_FromLong(as<IndexSpecObject>(self)->unique); }

// e.g. IndexSpec(field='email', name=None, unique=True).
PyObject* index_spec_repr(PyObject* self) {
  auto* spec = as<IndexSpecObject>(self);
  return PyUnicode_FromFormat("IndexSpec(field=%R, name=%R, unique=%s)", spec->field, spec->name,
                              spec->unique ? "True" : "False");
}

// The type pointer is read first because `self` is gone after tp_free; heap-type instances own a
// reference to their type, released last.
void index_spec_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(as<IndexSpecObject>(self)->field);
  Py_XDECREF(as<IndexSpecObject>(self)->name);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* constraint_spec_kind(PyObject* self, void*) { return new_ref(as<ConstraintSpecObject>(self)->kind); }
PyObject* constraint_spec_value(PyObject* self, void*) { return new_ref(as<ConstraintSpecObject>(self)->value); }

// e.g. ConstraintSpec(kind='min_i64', value=0).
PyObject* constraint_spec_repr(PyObject* self) {
  auto* spec = as<ConstraintSpecObject>(self);
  return PyUnicode_FromFormat("ConstraintSpec(kind=%R, value=%R)", spec->kind, spec->value);
}

// A ConstraintSpec holds any object as its value, which may refer back to it.
int constraint_spec_traverse(PyObject* self, visitproc visit, void* arg) {
  // Heap-type instances hold a reference to their class, so the class is visited along with the
  // value.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as<ConstraintSpecObject>(self)->value);
  return 0;
}

// Only the value can take part in a cycle through this object; the kind is released in dealloc.
int constraint_spec_clear(PyObject* self) {
  Py_CLEAR(as<ConstraintSpecObject>(self)->value);
  return 0;
}

void constraint_spec_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked before clearing so the collector never visits a half-torn object.
  PyObject_GC_UnTrack(self);
  constraint_spec_clear(self);
  Py_CLEAR(as<ConstraintSpecObject>(self)->kind);
  type->tp_free(self);
  Py_DECREF(type);
}

// Builds a fresh list on each access, so changing the returned list never changes the FieldRef; on
// a failed segment the partly filled list is released.
PyObject* field_ref_path(PyObject* self, void*) {
  const std::vector<std::string>& path = as<FieldRefObject>(self)->path;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(path.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < path.size(); ++i) {
    PyRef segment = text_to_py(path[i]);
    if (!segment) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), segment.release());
  }
  return list.release();
}

// e.g. FieldRef(path=['age']).
PyObject* field_ref_repr(PyObject* self) {
  PyRef path = PyRef::steal(field_ref_path(self, nullptr));
  if (!path) return nullptr;
  return PyUnicode_FromFormat("FieldRef(path=%R)", path.get());
}

void field_ref_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The path is a C++ vector built in place by ensure_field_refs, so its destructor must run by
  // hand before the memory is freed; every FieldRef must have its path constructed before it can
  // be released.
  as<FieldRefObject>(self)->path.~vector();
  type->tp_free(self);
  Py_DECREF(type);
}

PyGetSetDef kIndexSpecGetters[] = {
    {"field", index_spec_field, nullptr, "The indexed field: a name or a dotted path.", nullptr},
    {"name", index_spec_name, nullptr, "The index name, or None for the field followed by \"_idx\".", nullptr},
    {"unique", index_spec_unique, nullptr, "Whether the index is unique.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kConstraintSpecGetters[] = {
    {"kind", constraint_spec_kind, nullptr, "The constraint kind, e.g. \"min_i64\".", nullptr},
    {"value", constraint_spec_value, nullptr, "The constraint's value, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kFieldRefGetters[] = {
    {"path", field_ref_path, nullptr, "The field's path, a list of names.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kIndexSpecSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(index_spec_dealloc)},
    {Py_tp_getset, kIndexSpecGetters},
    {Py_tp_repr, reinterpret_cast<void*>(index_spec_repr)},
    {0, nullptr},
};

// Only ConstraintSpec takes part in garbage collection, matching the Py_TPFLAGS_HAVE_GC flag in
// its spec below.
PyType_Slot kConstraintSpecSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(constraint_spec_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(constraint_spec_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(constraint_spec_clear)},
    {Py_tp_getset, kConstraintSpecGetters},
    {Py_tp_repr, reinterpret_cast<void*>(constraint_spec_repr)},
    {0, nullptr},
};

PyType_Slot kFieldRefSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(field_ref_dealloc)},
    {Py_tp_getset, kFieldRefGetters},
    {Py_tp_repr, reinterpret_cast<void*>(field_ref_repr)},
    {0, nullptr},
};

// Fixed-size classes (item size 0) under the zarnith.models names; the flags come from
// kBindingClassFlags.
PyType_Spec kIndexSpecSpec = {"zarnith.models.IndexSpec", sizeof(IndexSpecObject), 0, kBindingClassFlags,
                              kIndexSpecSlots};
PyType_Spec kConstraintSpecSpec = {"zarnith.models.ConstraintSpec", sizeof(ConstraintSpecObject), 0,
                                   kBindingClassFlags | Py_TPFLAGS_HAVE_GC, kConstraintSpecSlots};
PyType_Spec kFieldRefSpec = {"zarnith.models.FieldRef", sizeof(FieldRefObject), 0, kBindingClassFlags,
                             kFieldRefSlots};

}  // namespace

// New class objects made per module through make_binding_class.
PyObject* make_index_spec_type(PyObject* module) { return make_binding_class(module, kIndexSpecSpec); }
PyObject* make_constraint_spec_type(PyObject* module) { return make_binding_class(module, kConstraintSpecSpec); }
PyObject* make_field_ref_type(PyObject* module) { return make_binding_class(module, kFieldRefSpec); }

// Stores new references to `field` and `name` without checking them; a non-str field or name is
// refused only later, when indexes_from_model converts it.
PyObject* new_index_spec(const ModuleState& state, PyObject* field, PyObject* name, bool unique) {
  PyObject* object = state.index_spec_type->tp_alloc(state.index_spec_type, 0);
  if (object == nullptr) return nullptr;
  auto* spec = as<IndexSpecObject>(object);
  spec->field = new_ref(field);
  spec->name = new_ref(name);
  spec->unique = unique;
  return object;
}

// The value may be None or any object; whether the kind and value fit together is checked only
// when constraint_spec_to_engine converts the spec.
PyObject* new_constraint_spec(const ModuleState& state, PyObject* kind, PyObject* value) {
  PyObject* object = state.constraint_spec_type->tp_alloc(state.constraint_spec_type, 0);
  if (object == nullptr) return nullptr;
  auto* spec = as<ConstraintSpecObject>(object);
  spec->kind = new_ref(kind);
  spec->value = new_ref(value);
  return object;
}

// A str __zarnith_collection__ wins; None or absence means the name comes from the class name,
// e.g. "UserProfile" gives "user_profiles" and "Address" gives "addresses".
std::optional<std::string> collection_name_for(PyObject* model) {
  PyRef declared;
  if (!optional_attribute(model, "__zarnith_collection__", declared)) return std::nullopt;
  if (declared && declared.get() != Py_None) {
    if (!PyUnicode_Check(declared.get())) {
      PyErr_Format(PyExc_TypeError, "__zarnith_collection__ must be a str, not %.200s",
                   Py_TYPE(declared.get())->tp_name);
      return std::nullopt;
    }
    return str_text(declared.get());
  }
  PyRef class_name = PyRef::steal(PyObject_GetAttrString(model, "__name__"));
  if (!class_name) return std::nullopt;
  if (!PyUnicode_Check(class_name.get())) {
    PyErr_SetString(PyExc_TypeError, "the model's __name__ must be a str");
    return std::nullopt;
  }
  auto text = str_text(class_name.get());
  if (!text) return std::nullopt;
  // Byte by byte: an ASCII capital is one byte, and no byte of a longer UTF-8 sequence is ASCII.
  std::string snake;
  for (std::size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    // Each ASCII capital becomes "_" plus its lower case, except at the start: "HTTPLog" gives
    // "h_t_t_p_log", then "h_t_t_p_logs".
    if (c >= 'A' && c <= 'Z') {
      if (i != 0) snake += '_';
      snake += static_cast<char>(c - 'A' + 'a');
    } else {
      snake += c;
    }
  }
  // A name ending in "s" takes "es", any other "s"; an empty class name gives "s".
  snake += !snake.empty() && snake.back() == 's' ? "es" : "s";
  return snake;
}

// The key is required and must be a str; strip() is used only to reject a blank or whitespace-only
// name.
std::optional<std::string> primary_key_for(PyObject* model) {
  PyRef declared;
  if (!optional_attribute(model, "__zarnith_primary_key__", declared)) return std::nullopt;
  if (!declared) return value_error("model must define __zarnith_primary_key__ = \"field\"");
  if (!PyUnicode_Check(declared.get())) return value_error("__zarnith_primary_key__ must be a string field name");
  PyRef stripped = PyRef::steal(PyObject_CallMethod(declared.get(), "strip", nullptr));
  if (!stripped) return std::nullopt;
  if (PyUnicode_GetLength(stripped.get()) == 0) return value_error("__zarnith_primary_key__ cannot be empty");
  return str_text(declared.get());
}

// Returns 1, 0 or -1 like PyObject_IsSubclass; non-classes and a session without pydantic loaded
// give 0.
int pydantic_is_model(PyObject* cls) {
  PyRef base = pydantic_base_model();
  if (!base) return PyErr_Occurred() ? -1 : 0;
  if (!PyType_Check(cls)) return 0;
  return PyObject_IsSubclass(cls, base.get());
}

// 1, 0 or -1 like PyObject_IsInstance, with 0 whenever pydantic is not loaded.
int pydantic_is_instance(PyObject* obj) {
  PyRef base = pydantic_base_model();
  if (!base) return PyErr_Occurred() ? -1 : 0;
  return PyObject_IsInstance(obj, base.get());
}

// dataclasses.is_dataclass is true for instances too, so non-classes are turned away first; the
// result's truth value gives 1 or 0, and any failure -1.
int is_dataclass(PyObject* cls) {
  if (!PyType_Check(cls)) return 0;
  PyRef test = import_attribute("dataclasses", "is_dataclass");
  if (!test) return -1;
  PyRef result = PyRef::steal(PyObject_CallOneArg(test.get(), cls));
  if (!result) return -1;
  return PyObject_IsTrue(result.get());
}

// The name is resolved first, then the typing helpers once, shared by every nested field, then
// fields from depth 0, then indexes; the first failure ends the derivation with its exception set.
std::optional<ModelSchema> derive_model_schema(const ModuleState& state, PyObject* model) {
  auto name = collection_name_for(model);
  if (!name) return std::nullopt;
  auto typing = Typing::load();
  if (!typing) return std::nullopt;
  auto fields = fields_from_model(state, *typing, model, 0);
  if (!fields) return std::nullopt;
  auto indexes = indexes_from_model(state, model);
  if (!indexes) return std::nullopt;
  return ModelSchema{std::move(*name), std::move(*fields), std::move(*indexes)};
}

// Every str hint name that the class lacks as an attribute gets a FieldRef with that single name
// as its path; names with class-level defaults, e.g. `age: int = 0`, keep their value.
int ensure_field_refs(const ModuleState& state, PyObject* model) {
  PyRef items = hint_items(model);
  if (!items) return -1;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    PyObject* name = PyTuple_GetItem(PyList_GET_ITEM(items.get(), i), 0);
    if (name == nullptr) return -1;
    if (!PyUnicode_Check(name)) continue;  // refused by the derivation that follows
    PyRef present = PyRef::steal(PyObject_GetAttr(model, name));
    if (present) continue;
    // Only AttributeError means "missing"; any other error stops here, with refs already set on
    // earlier names left in place.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    auto text = str_text(name);
    if (!text) return -1;
    PyObject* object = state.field_ref_type->tp_alloc(state.field_ref_type, 0);
    if (object == nullptr) return -1;
    PyRef ref = PyRef::steal(object);
    // tp_alloc gives raw memory, so the vector is constructed in place; this happens before
    // anything can release `ref`, since field_ref_dealloc destroys the path.
    new (&as<FieldRefObject>(object)->path) std::vector<std::string>{std::move(*text)};
    if (PyObject_SetAttr(model, name, ref.get()) < 0) return -1;
  }
  return 0;
}

// Gives the text a schema lists for an enum member: str values as they are, int values (IntEnum
// members included) through int() so the decimal digits are used, floats as below, anything else
// the member's name.
PyRef enum_member_text(PyObject* member) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(member, "value"));
  if (!value) return {};
  if (PyUnicode_Check(value.get())) return value;
  if (PyLong_Check(value.get())) {
    PyRef number = PyRef::steal(PyNumber_Long(value.get()));  // True is 1
    if (!number) return {};
    return PyRef::steal(PyObject_Str(number.get()));
  }
  if (PyFloat_Check(value.get())) {
    char text[512];
    // Shortest round-trip digits in fixed notation, never exponent form: 2.5 gives "2.5" and 1e20
    // gives "100000000000000000000".
    auto written = std::to_chars(text, text + sizeof text, PyFloat_AS_DOUBLE(value.get()), std::chars_format::fixed);
    if (written.ec != std::errc()) {
      PyErr_SetString(PyExc_ValueError, "enum value has no decimal text");
      return {};
    }
    return text_to_py(std::string_view(text, static_cast<std::size_t>(written.ptr - text)));
  }
  return PyRef::steal(PyObject_GetAttrString(member, "name"));
}

// include_extras=True keeps Annotated wrappers, without which fields_from_model would find no
// metadata and no constraints; unresolvable forward references raise from get_type_hints and
// propagate.
PyRef model_type_hints(PyObject* cls) {
  PyRef get_type_hints = import_attribute("typing", "get_type_hints");
  if (!get_type_hints) return {};
  PyRef keywords = PyRef::steal(Py_BuildValue("{s:O}", "include_extras", Py_True));
  PyRef args = PyRef::steal(PyTuple_Pack(1, cls));
  if (!keywords || !args) return {};
  PyRef hints = PyRef::steal(PyObject_Call(get_type_hints.get(), args.get(), keywords.get()));
  // Callers take the mapping's items and index them with list macros, so anything other than a
  // dict is refused.
  if (hints && !PyDict_Check(hints.get())) {
    PyErr_SetString(PyExc_TypeError, "typing.get_type_hints did not return a dict");
    return {};
  }
  return hints;
}

}  // namespace zarnith::py
