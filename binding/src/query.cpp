/*
 * Builds the Collection and Query classes, which turn Python path arguments into engine
 * predicates, orderings, limits and projections. A path may be an object with a usable `path`
 * attribute, a dotted str, or a sequence of str; its segments are checked against the collection's
 * declared fields before a value is converted for comparison. Each builder method leaves its
 * receiver unchanged and returns a new object holding its own QuerySpec and a new reference to the
 * database object, so queries can be chained and reused. The class of each new object follows its
 * receiver's class through the module state, so sync and async objects each build their own kind.
 * `all` and `explain` go through run_call: the first callable does the engine work, and the second
 * turns its result into Python objects.
 */
#include "query.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "arguments.hpp"
#include "call_steps.hpp"
#include "db_operations.hpp"
#include "module_state.hpp"
#include "py_ref.hpp"
#include "py_text.hpp"
#include "row_values.hpp"

namespace zarnith::py {
namespace {

// Rows pulled from the engine per turn without the interpreter lock, then converted with it.
constexpr std::size_t kRowBatch = 256;

// Returns nullptr so that a method returning PyObject* can raise and return in one statement.
PyObject* raise_value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return nullptr;
}

// For example, "a..b" splits into ["a", "", "b"], and this returns true.
bool has_empty_segment(std::span<const std::string> segments) {
  return std::ranges::any_of(segments, [](const std::string& s) { return s.empty(); });
}

// A dotted str, white space trimmed from both ends, split at every ".".
std::optional<std::vector<std::string>> segments_of_dotted(PyObject* text) {
  // Trims by code point on the str itself, before any UTF-8 conversion, so "  a.b " becomes "a.b".
  Py_ssize_t start = 0;
  Py_ssize_t end = PyUnicode_GET_LENGTH(text);
  while (start < end && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, start))) ++start;
  while (end > start && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, end - 1))) --end;
  // Raised for an empty str and for one that is all white space.
  if (start == end) {
    raise_value_error("path must be non-empty");
    return std::nullopt;
  }
  PyRef trimmed = PyRef::steal(PyUnicode_Substring(text, start, end));
  if (!trimmed) return std::nullopt;
  auto dotted = utf8_of(trimmed.get());
  if (!dotted) return std::nullopt;
  std::vector<std::string> segments;
  std::size_t from = 0;
  // `from` moves past each dot, and the tail after the last dot is pushed after the loop: "a.b.c"
  // gives "a", "b", then "c". Empty segments are kept here, so "a." gives ["a", ""], and ".a"
  // gives ["", "a"].
  for (std::size_t dot; (dot = dotted->find('.', from)) != std::string::npos; from = dot + 1) {
    segments.push_back(dotted->substr(from, dot - from));
  }
  segments.push_back(dotted->substr(from));
  return segments;
}

// The segments of the attribute `path`, when the object has one that is a usable path; nothing,
// with no exception set, when it has none or one that is not.
std::optional<std::vector<std::string>> segments_of_path_attribute(PyObject* object) {
  // Exceptions other than AttributeError from the lookup stay set, and parse_path_or_field_ref
  // checks for them with PyErr_Occurred.
  PyRef attribute = PyRef::steal(PyObject_GetAttrString(object, "path"));
  if (!attribute) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return std::nullopt;
  }
  auto segments = str_sequence_items(attribute.get());
  // A str `path` attribute is not taken here, because str_sequence_items rejects a str; the object
  // then falls through to the other accepted forms.
  if (!segments || segments->empty() || has_empty_segment(*segments)) return std::nullopt;
  return segments;
}

// The type a comparison value converts to: the declared type less one Optional layer. An Enum is
// stored as its variant's String, so a comparison with it takes a str.
const Type& comparison_type(const Type& declared) {
  // Static, so the reference returned for an Enum stays valid after the call.
  static const Type kEnumValue = Type::scalar(TypeTag::String);
  // Only one Optional layer is removed: Optional[Optional[Int]] compares as Optional[Int].
  const Type& type = declared.tag() == TypeTag::Optional ? declared.inner() : declared;
  return type.tag() == TypeTag::Enum ? kEnumValue : type;
}

}  // namespace

// Order matters: an object with a usable `path` attribute is taken that way even if it is also a
// str or a sequence. A str is read as a dotted path, and only then is a sequence of str tried.
std::optional<std::vector<std::string>> parse_path_or_field_ref(PyObject* path) {
  if (auto segments = segments_of_path_attribute(path)) return segments;
  // Stops on an error raised while reading the `path` attribute, rather than falling through to
  // the other forms.
  if (PyErr_Occurred()) return std::nullopt;
  if (PyUnicode_Check(path)) return segments_of_dotted(path);
  if (auto segments = str_sequence_items(path)) {
    if (segments->empty()) {
      raise_value_error("path must have at least one segment");
      return std::nullopt;
    }
    if (has_empty_segment(*segments)) {
      raise_value_error("path segments must be non-empty");
      return std::nullopt;
    }
    return segments;
  }
  // str_sequence_items may already have set an exception while reading the object; this generic
  // message is raised only when it did not.
  if (!PyErr_Occurred()) raise_value_error("path must be a dotted string (\"a.b\") or list[str]");
  return std::nullopt;
}

// These emptiness checks are the only ones this function makes before building the path with
// FieldPath::unchecked.
std::optional<FieldPath> to_field_path(std::vector<std::string> segments) {
  if (segments.empty() || has_empty_segment(segments)) {
    raise_value_error("invalid path");
    return std::nullopt;
  }
  return FieldPath::unchecked(std::move(segments));
}

// First looks for a declared field whose whole path equals the segments. Otherwise it walks from
// the top-level field named by the first segment, through Object members, removing any number of
// Optional layers at each step. Example: a field "address" of type Optional[Object{city: String}]
// with segments ["address", "city"] reaches "address", unwraps the Optional, finds the member
// "city", and returns that member's FieldDef.
const FieldDef* resolve_leaf_type(std::span<const FieldDef> fields, std::span<const std::string> segments) {
  auto declared = std::ranges::find_if(
      fields, [&](const FieldDef& f) { return std::ranges::equal(f.path.segments(), segments); });
  if (declared != fields.end()) return &*declared;
  // With no exact match, empty segments have no first segment to start a walk from.
  if (segments.empty()) return nullptr;
  auto top = std::ranges::find_if(
      fields, [&](const FieldDef& f) { return f.path.size() == 1 && f.path.first() == segments.front(); });
  if (top == fields.end()) return nullptr;
  const FieldDef* reached = &*top;
  for (const std::string& segment : segments.subspan(1)) {
    const Type* type = &reached->type;
    while (type->tag() == TypeTag::Optional) type = &type->inner();
    // A segment below a non-object type fails: ["age", "x"] where "age" is Int gives nullptr.
    if (type->tag() != TypeTag::Object) return nullptr;
    const std::vector<FieldDef>& members = type->fields();
    // A member is matched by the first segment of its own path.
    auto member = std::ranges::find_if(members, [&](const FieldDef& m) { return m.path.first() == segment; });
    if (member == members.end()) return nullptr;
    reached = &*member;
  }
  return reached;
}

// The value is converted against the leaf's comparison type, so a field declared Optional[Enum]
// takes a str.
std::optional<ScalarValue> scalar_for_path(std::span<const FieldDef> fields, std::span<const std::string> segments,
                                           PyObject* value) {
  if (segments.empty() || has_empty_segment(segments)) {
    raise_value_error("invalid path");
    return std::nullopt;
  }
  const FieldDef* field = resolve_leaf_type(fields, segments);
  if (field == nullptr) {
    raise_value_error("unknown field path");
    return std::nullopt;
  }
  return scalar_from_py(value, comparison_type(field->type));
}

std::optional<FieldDef> one_path_to_field_def(std::span<const FieldDef> fields, PyObject* path) {
  auto segments = parse_path_or_field_ref(path);
  if (!segments) return std::nullopt;
  auto field_path = to_field_path(std::move(*segments));
  if (!field_path) return std::nullopt;
  const FieldDef* field = resolve_leaf_type(fields, field_path->segments());
  if (field == nullptr) {
    std::string message = "unknown field path for this collection: " + field_path->segments_debug();
    raise_value_error(message.c_str());
    return std::nullopt;
  }
  // The result keeps the full requested path with the resolved leaf's type. For a nested member,
  // this means ["address", "city"] rather than the member's own one-segment path.
  return FieldDef{std::move(*field_path), field->type, {}};
}

// A list or tuple is a list of paths; anything else, a str included, is one path. So ["a", "b"]
// selects the two fields "a" and "b", not the path a.b; inside a list, a nested path is written as
// "a.b" or ["a", "b"].
std::optional<std::vector<FieldDef>> field_defs_allowlist(std::span<const FieldDef> fields, PyObject* selection) {
  std::vector<FieldDef> selected;
  if (PyList_Check(selection) || PyTuple_Check(selection)) {
    PyRef items = PyRef::steal(PySequence_Fast(selection, ""));
    if (!items) return std::nullopt;
    for (Py_ssize_t k = 0, n = PySequence_Fast_GET_SIZE(items.get()); k < n; ++k) {
      auto field = one_path_to_field_def(fields, PySequence_Fast_GET_ITEM(items.get(), k));
      if (!field) return std::nullopt;
      selected.push_back(std::move(*field));
    }
  } else {
    auto field = one_path_to_field_def(fields, selection);
    if (!field) return std::nullopt;
    selected.push_back(std::move(*field));
  }
  // Only an empty list or tuple gets here, since every other branch adds one field or fails.
  if (selected.empty()) {
    raise_value_error("fields must list at least one schema path");
    return std::nullopt;
  }
  return selected;
}

// Keeps a conjunction flat: And(a, b) merged with c gives And(a, b, c) rather than And(And(a, b),
// c). Any other current predicate, an Or included, becomes the first item of a new two-item And.
Predicate merge_and(std::optional<Predicate> current, Predicate term) {
  if (!current) return term;
  if (current->kind() == Predicate::Kind::And) {
    std::vector<Predicate> items = current->items();
    items.push_back(std::move(term));
    return Predicate::all_of(std::move(items));
  }
  return Predicate::all_of({std::move(*current), std::move(term)});
}

// --- Python objects ---------------------------------------------------------------------------

namespace {

CollectionObject* as_collection(PyObject* self) { return reinterpret_cast<CollectionObject*>(self); }
QueryObject* as_query(PyObject* self) { return reinterpret_cast<QueryObject*>(self); }

// tp_alloc returns memory in which no C++ constructor has run, so the spec is built in place with
// placement new. query_dealloc runs its destructor and drops the database reference taken here.
PyObject* query_object(PyTypeObject* type, PyObject* database, QuerySpec spec) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  QueryObject* query = as_query(object);
  Py_INCREF(database);
  query->database = database;
  new (&query->spec) QuerySpec(std::move(spec));
  return object;
}

// The Query class that goes with a collection object's class (Query or AsyncQuery).
PyTypeObject* query_type_for(PyObject* collection) {
  // Only the exact Collection class maps to Query; any other collection class gets AsyncQuery.
  ModuleState& state = module_state_of(Py_TYPE(collection));
  return Py_TYPE(collection) == state.collection_type ? state.query_type : state.async_query_type;
}

// The comparison of kind `kind` that the arguments (path, value) ask for, converted against the
// collection's current definition.
std::optional<Predicate> comparison_argument(const Parameters& parameters, Predicate::Kind kind, PyObject* database,
                                             const std::string& collection, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  // The collection's definition is looked up on every call, so the path and value are checked
  // against the fields the collection has now, not the ones it had when the collection object was
  // made.
  auto arguments = Arguments::parse(parameters, args, nargs, kwnames);
  if (!arguments) return std::nullopt;
  auto segments = parse_path_or_field_ref(arguments->object(0));
  if (!segments) return std::nullopt;
  auto info = collection_info_of(*database_handle(database), collection);
  if (!info) return std::nullopt;
  auto value = scalar_for_path((*info)->fields, *segments, arguments->object(1));
  if (!value) return std::nullopt;
  // Built after the value, because scalar_for_path still reads the segments that this call moves
  // away.
  auto path = to_field_path(std::move(*segments));
  if (!path) return std::nullopt;
  return Predicate::compare(kind, std::move(*path), std::move(*value));
}

PyObject* collection_compare(const Parameters& parameters, Predicate::Kind kind, PyObject* self,
                             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CollectionObject* collection = as_collection(self);
  auto predicate =
      comparison_argument(parameters, kind, collection->database, collection->name, args, nargs, kwnames);
  if (!predicate) return nullptr;
  // A query made from a collection carries only the predicate; it has no order or limit yet.
  return query_object(query_type_for(self), collection->database,
                      QuerySpec{collection->name, std::move(*predicate), std::nullopt, std::nullopt});
}

PyObject* query_compare(const Parameters& parameters, Predicate::Kind kind, PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  QueryObject* query = as_query(self);
  auto term = comparison_argument(parameters, kind, query->database, query->spec.collection, args, nargs, kwnames);
  if (!term) return nullptr;
  // Works on a copy, so the receiver is unchanged: q.and_where(...) leaves q usable as it was.
  QuerySpec spec = query->spec;
  spec.predicate = merge_and(std::move(spec.predicate), std::move(*term));
  return query_object(Py_TYPE(self), query->database, std::move(spec));
}

// --- Running ----------------------------------------------------------------------------------

// The projection asked for by the `fields` argument of `all` (None or absent: none), against the
// collection's current fields.
std::optional<std::optional<std::vector<FieldDef>>> projection_argument(DbHandle& handle, const std::string& collection,
                                                                        PyObject* const* args, Py_ssize_t nargs,
                                                                        PyObject* kwnames) {
  static const Parameters kParameters{"all", {"fields"}, 0, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return std::nullopt;
  PyObject* selection = arguments->object(0);
  // The outer optional signals failure, with an exception set; an empty inner optional means no
  // projection was asked for.
  if (selection == nullptr || selection == Py_None) return std::optional<std::vector<FieldDef>>();
  auto info = collection_info_of(handle, collection);
  if (!info) return std::nullopt;
  // The fields are checked before the query runs, so a bad `fields` argument fails before any
  // engine work.
  auto selected = field_defs_allowlist((*info)->fields, selection);
  if (!selected) return std::nullopt;
  return std::optional<std::vector<FieldDef>>(std::move(*selected));
}

// The engine's iterator of a query (under read access): the name resolved, the limit checked;
// nothing is pulled yet.
Result<QueryRowIter> open_query_rows(const Database& engine, const QuerySpec& spec) {
  Query query = spec.engine_query(ZARNITH_TRY(engine.collection_id_named(spec.collection)));
  // The iterator streams unordered rows whatever the limit; a built query keeps the engine's cap.
  ZARNITH_CHECK(check_query_limit(query));
  return engine.query_iter(query, std::nullopt);
}

// The list of dicts of the rows, projected to `projection` when there is one; needs the
// interpreter lock, which it lets go while it pulls rows.
PyObject* query_rows_to_list(QueryRowIter& rows, const std::optional<std::vector<FieldDef>>& projection) {
  // Each turn clears the batch and pulls up to kRowBatch rows without the lock, then appends their
  // dicts with the lock held. Example: 600 rows take three turns of 256, 256 and 88 rows; the
  // third turn ends the loop on the empty row. With exactly 512 rows, a third turn pulls nothing
  // and ends it. An engine error partway raises, and the list built so far is dropped with its
  // PyRef.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  std::vector<RowTree> batch;
  batch.reserve(kRowBatch);
  RowDictBuilder dicts;
  for (bool more = true; more;) {
    Status pulled = without_gil([&]() -> Status {
      batch.clear();
      while (batch.size() < kRowBatch) {
        StoredRow row = ZARNITH_TRY(rows.next());
        if (!row) {
          more = false;
          break;
        }
        RowTree tree = ZARNITH_TRY(row.tree());
        // The projection is applied to the engine's row tree while the lock is still released,
        // before any Python object is made.
        batch.push_back(projection ? row_subset_by_field_defs(tree, *projection) : std::move(tree));
      }
      return {};
    });
    if (!pulled) return raise_db_error(std::move(pulled.error()));
    for (const RowTree& row : batch) {
      // One builder is reused for every row of every batch.
      PyRef dict = PyRef::steal(dicts.dict_of(row));
      if (!dict || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
    }
  }
  return list.release();
}

// `all` of a collection or query object over `database`.
PyObject* run_all(PyObject* receiver, PyObject* database, QuerySpec spec, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  auto projection = projection_argument(*database_handle(database), spec.collection, args, nargs, kwnames);
  if (!projection) return nullptr;
  return run_query(receiver, database, std::move(spec), std::move(*projection));
}

}  // namespace

// The spec is moved into the first callable, which opens the iterator. The second callable builds
// the list and, when `finish` is set, passes it the list borrowed and returns what `finish`
// returns; the list's own reference is dropped afterwards.
PyObject* run_query(PyObject* receiver, PyObject* database, QuerySpec spec,
                    std::optional<std::vector<FieldDef>> projection, RowsFinish finish) {
  return run_call(
      Py_TYPE(database), receiver,
      under_read_access(database_handle(database),
                        [spec = std::move(spec)](const InnerDb& db) { return open_query_rows(db.engine(), spec); }),
      [projection = std::move(projection), finish = std::move(finish)](QueryRowIter rows) mutable -> PyObject* {
        PyRef dicts = PyRef::steal(query_rows_to_list(rows, projection));
        // Returns the list as it is when building it failed or no `finish` was given.
        if (!dicts || !finish) return dicts.release();
        return finish(dicts.get());
      });
}

// Follows the same pattern as query_object: the name is built in place, and collection_dealloc
// destroys it and drops the database reference.
PyObject* collection_object(PyTypeObject* type, PyObject* database, std::string name) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  CollectionObject* collection = as_collection(object);
  Py_INCREF(database);
  collection->database = database;
  new (&collection->name) std::string(std::move(name));
  return object;
}

PyObject* database_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"collection", {"name"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto name = arguments->str(0);
  if (!name) return nullptr;
  // The collection must exist when this is called; the lookup result is used only to check that.
  if (!collection_info_of(*database_handle(self), *name)) return nullptr;
  ModuleState& state = module_state_of(Py_TYPE(self));
  // A Database receiver gives a Collection, and any other receiver gives an AsyncCollection.
  PyTypeObject* type = Py_TYPE(self) == state.database_type ? state.collection_type : state.async_collection_type;
  return collection_object(type, self, std::move(*name));
}

PyObject* collection_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"where", {"path", "value"}, 2, 2};
  return collection_compare(kParameters, Predicate::Kind::Eq, self, args, nargs, kwnames);
}

PyObject* collection_gte_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"gte_where", {"path", "value"}, 2, 2};
  return collection_compare(kParameters, Predicate::Kind::Gte, self, args, nargs, kwnames);
}

PyObject* query_and_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"and_where", {"path", "value"}, 2, 2};
  return query_compare(kParameters, Predicate::Kind::Eq, self, args, nargs, kwnames);
}

PyObject* query_gt_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"gt_where", {"path", "value"}, 2, 2};
  return query_compare(kParameters, Predicate::Kind::Gt, self, args, nargs, kwnames);
}

PyObject* query_gte_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"gte_where", {"path", "value"}, 2, 2};
  return query_compare(kParameters, Predicate::Kind::Gte, self, args, nargs, kwnames);
}

PyObject* query_lt_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"lt_where", {"path", "value"}, 2, 2};
  return query_compare(kParameters, Predicate::Kind::Lt, self, args, nargs, kwnames);
}

PyObject* query_lte_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"lte_where", {"path", "value"}, 2, 2};
  return query_compare(kParameters, Predicate::Kind::Lte, self, args, nargs, kwnames);
}

PyObject* query_or_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"or_where", {"other"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  PyObject* other_object = arguments->instance_of(0, Py_TYPE(self), Py_TYPE(self)->tp_name);
  if (other_object == nullptr) return nullptr;
  const QuerySpec& mine = as_query(self)->spec;
  const QuerySpec& other = as_query(other_object)->spec;
  if (mine.collection != other.collection) return raise_value_error("or_where requires the same collection");
  // Order and limit come from the receiver when it has them, otherwise from `other`. So
  // a.limit(5).or_where(b.limit(10)) keeps 5, while a.or_where(b.limit(10)) takes 10.
  QuerySpec spec{mine.collection, {}, mine.order ? mine.order : other.order, mine.limit ? mine.limit : other.limit};
  if (mine.predicate && other.predicate) {
    // Both predicates are copied into an Or, so neither source query is changed.
    spec.predicate = Predicate::any_of({*mine.predicate, *other.predicate});
  } else {
    spec.predicate = mine.predicate ? mine.predicate : other.predicate;
  }
  return query_object(Py_TYPE(self), as_query(self)->database, std::move(spec));
}

PyObject* query_order_by(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"order_by", {"path", "desc"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto segments = parse_path_or_field_ref(arguments->object(0));
  if (!segments) return nullptr;
  auto path = to_field_path(std::move(*segments));
  if (!path) return nullptr;
  auto desc = arguments->boolean(1, false);
  if (!desc) return nullptr;
  QuerySpec spec = as_query(self)->spec;
  spec.order = OrderBy{std::move(*path), *desc ? OrderDirection::Desc : OrderDirection::Asc};
  return query_object(Py_TYPE(self), as_query(self)->database, std::move(spec));
}

PyObject* query_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"limit", {"n"}, 1, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  PyObject* n = arguments->instance_of(0, &PyLong_Type, "int");
  if (n == nullptr) return nullptr;
  unsigned long long limit = PyLong_AsUnsignedLongLong(n);  // OverflowError when negative or too large
  // -1 converted to unsigned is the error return; with no exception set, a real limit of that
  // value is accepted.
  if (limit == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  QuerySpec spec = as_query(self)->spec;
  spec.limit = static_cast<std::uint64_t>(limit);
  return query_object(Py_TYPE(self), as_query(self)->database, std::move(spec));
}

PyObject* collection_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CollectionObject* collection = as_collection(self);
  // An empty spec, with no predicate, order or limit, so every row of the collection is returned.
  return run_all(self, collection->database, QuerySpec{collection->name, {}, {}, {}}, args, nargs, kwnames);
}

PyObject* query_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QueryObject* query = as_query(self);
  return run_all(self, query->database, query->spec, args, nargs, kwnames);
}

// Resolves the collection name and asks the engine for its plan while holding read access. The
// text is decoded with PyUnicode_FromStringAndSize, which raises on bytes that are not UTF-8
// instead of replacing them as text_to_py does.
PyObject* query_explain(PyObject* self, PyObject*) {
  QueryObject* query = as_query(self);
  return run_call(
      Py_TYPE(query->database), self,
      under_read_access(database_handle(query->database),
                        [spec = query->spec](const InnerDb& db) -> Result<std::string> {
                          const Database& engine = db.engine();
                          return engine.explain_query(
                              spec.engine_query(ZARNITH_TRY(engine.collection_id_named(spec.collection))));
                        }),
      [](const std::string& text) {
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
      });
}

// Runs the name's destructor by hand, because tp_free only releases memory. It then drops the
// database reference and the type, since instances of a heap type hold a reference to their class.
void collection_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  CollectionObject* collection = as_collection(self);
  collection->name.~basic_string();
  Py_DECREF(collection->database);
  type->tp_free(self);
  Py_DECREF(type);
}

void query_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  QueryObject* query = as_query(self);
  query->spec.~QuerySpec();
  Py_DECREF(query->database);
  type->tp_free(self);
  Py_DECREF(type);
}

namespace {

PyMethodDef kCollectionMethods[] = {
    ZARNITH_COLLECTION_BUILDER_METHODS,
    ZARNITH_FASTCALL_METHOD("all", collection_all,
                            "all($self, fields=None)\n--\n\n"
                            "Every row of the collection as a dict, projected to `fields` (paths) when given."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kQueryMethods[] = {
    ZARNITH_QUERY_BUILDER_METHODS,
    {"explain", query_explain, METH_NOARGS, "explain($self)\n--\n\nThe engine's plan for the query, as text."},
    ZARNITH_FASTCALL_METHOD("all", query_all,
                            "all($self, fields=None)\n--\n\n"
                            "The matching rows as dicts, in the query's order, projected to `fields` (paths) when given."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kCollectionSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(collection_dealloc)},
    {Py_tp_methods, kCollectionMethods},
    {0, nullptr},
};

PyType_Slot kQuerySlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(query_dealloc)},
    {Py_tp_methods, kQueryMethods},
    {0, nullptr},
};

PyType_Spec kCollectionSpec = {"zarnith.Collection", sizeof(CollectionObject), 0, kBindingClassFlags,
                               kCollectionSlots};
PyType_Spec kQuerySpec = {"zarnith.Query", sizeof(QueryObject), 0, kBindingClassFlags, kQuerySlots};

}  // namespace

// Called by exec_module once per module object, so each module gets a class of its own.
PyObject* make_collection_type(PyObject* module) { return make_binding_class(module, kCollectionSpec); }
PyObject* make_query_type(PyObject* module) { return make_binding_class(module, kQuerySpec); }

}  // namespace zarnith::py
