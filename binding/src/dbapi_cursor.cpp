#include "dbapi_cursor.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "binding_class.hpp"
#include "call_steps.hpp"
#include "db_operations.hpp"
#include "errors.hpp"
#include "py_ref.hpp"
#include "py_text.hpp"
#include "row_values.hpp"
#include "zarnith/sql.hpp"
#include "zarnith/sql_binding.hpp"

namespace zarnith::py {
namespace {

// Rows converted to tuples per turn of fetchall.
constexpr std::size_t kFetchAllBatch = 1024;

// What execute prepares and the first fetch runs.
struct PlannedSelect {
  Query query;
  std::vector<FieldPath> column_paths;
  // The definitions of the listed columns, in column order; none for `*`, whose rows stay whole.
  std::optional<std::vector<FieldDef>> projection;
};

struct CursorState {
  std::optional<PlannedSelect> planned;
  // Per column, a tuple of its path's segments as str: the keys a row's dict is walked by.
  PyRef column_keys;
  PyRef description;
  // The complete result of `planned`, once it has run; rows from `next_index` on are not converted yet.
  std::optional<std::vector<SharedRowTree>> result;
  std::size_t next_index = 0;
  // Converted rows not yet fetched, oldest first.
  std::deque<PyRef> ready;
  // Changes with every execute and close: work done without the interpreter lock, or in a
  // conversion that may have run other threads, is kept only if it has not changed meanwhile.
  std::uint64_t generation = 0;
};

struct CursorObject {
  PyObject_HEAD
  PyObject* database;  // strong reference to the Database object; null once closed
  CursorState state;
};

CursorObject* as_cursor(PyObject* object) { return reinterpret_cast<CursorObject*>(object); }

PyObject* raise_cursor_closed() {
  PyErr_SetString(PyExc_RuntimeError, "cursor is closed");
  return nullptr;
}

// --- Planning ---------------------------------------------------------------------------------

// Parameters come from a tuple; a refusal of scalar_from_py is raised as it is.
class PyParameterConverter final : public ParameterConverter {
 public:
  explicit PyParameterConverter(PyObject* params) : params_(params) {}

  Result<ScalarValue> convert(std::size_t index, const FieldPath&, const Type& type) override {
    if (index >= static_cast<std::size_t>(PyTuple_GET_SIZE(params_))) {
      PyErr_SetString(PyExc_SystemError, "SQL parameter index out of range");
    } else if (auto value = scalar_from_py(PyTuple_GET_ITEM(params_, static_cast<Py_ssize_t>(index)), type)) {
      return std::move(*value);
    }
    raised_ = true;
    // Stands in for the Python exception set above, which is what the caller raises.
    return fail(QueryError{"parameter not converted"});
  }

  bool raised() const { return raised_; }

 private:
  PyObject* params_;  // borrowed tuple
  bool raised_ = false;
};

// `params` as a tuple: absent or None is no parameters; a tuple (or a subclass) is taken as it
// is, a list (or a subclass) as a copy of its items now, so that a conversion that runs Python
// code cannot change them underneath the binding.
PyRef parameters_of(PyObject* params) {
  if (params == nullptr || params == Py_None) return PyRef::steal(PyTuple_New(0));
  if (PyTuple_Check(params)) return PyRef::borrow(params);
  if (PyList_Check(params)) return PyRef::steal(PyList_AsTuple(params));
  PyErr_SetString(PyExc_ValueError, "params must be a tuple or list");
  return {};
}

// The field definitions of the listed columns, in column order (a path listed twice is there twice).
// The binding has already refused a path that names no current field.
std::vector<FieldDef> projection_field_defs(std::span<const FieldDef> fields, std::span<const FieldPath> columns) {
  std::vector<FieldDef> selected;
  selected.reserve(columns.size());
  for (const FieldPath& column : columns) selected.push_back(*find_field_def(fields, column));
  return selected;
}

// `select` bound to the collection's current definition and the parameters; nothing, with the
// exception raised, on failure. A path that names no current field is a ValueError with the
// binder's message.
std::optional<PlannedSelect> plan_select(const SqlSelect& select, const CollectionInfo& collection, PyObject* params) {
  PyParameterConverter converter(params);
  auto bound = bind_select(select, collection, converter);
  if (!bound) {
    if (converter.raised()) return std::nullopt;
    if (const auto* refused = bound.error().as<QueryError>()) {
      PyErr_SetString(PyExc_ValueError, refused->message.c_str());
    } else {
      raise_db_error(std::move(bound.error()));
    }
    return std::nullopt;
  }
  PlannedSelect planned{std::move(bound->query), std::move(bound->columns), std::nullopt};
  if (select.columns.kind == SqlColumns::Kind::Paths) {
    planned.projection = projection_field_defs(collection.fields, planned.column_paths);
  }
  return planned;
}

// The description: per column a 7-tuple of its dotted name and six None.
PyRef make_description(std::span<const FieldPath> columns) {
  PyRef description = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(columns.size())));
  if (!description) return {};
  for (std::size_t c = 0; c < columns.size(); ++c) {
    PyRef name = text_to_py(columns[c].dotted());
    if (!name) return {};
    PyRef entry = PyRef::steal(PyTuple_Pack(7, name.get(), Py_None, Py_None, Py_None, Py_None, Py_None, Py_None));
    if (!entry) return {};
    PyTuple_SET_ITEM(description.get(), static_cast<Py_ssize_t>(c), entry.release());
  }
  return description;
}

PyRef make_column_keys(std::span<const FieldPath> columns) {
  PyRef keys = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(columns.size())));
  if (!keys) return {};
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::vector<std::string>& segments = columns[c].segments();
    PyRef column = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(segments.size())));
    if (!column) return {};
    for (std::size_t s = 0; s < segments.size(); ++s) {
      PyRef key = text_to_py(segments[s]);
      if (!key) return {};
      PyTuple_SET_ITEM(column.get(), static_cast<Py_ssize_t>(s), key.release());
    }
    PyTuple_SET_ITEM(keys.get(), static_cast<Py_ssize_t>(c), column.release());
  }
  return keys;
}

// --- Running and converting -------------------------------------------------------------------

// Every row of `query`, cut down to `projection` when there is one.
Result<std::vector<SharedRowTree>> draw_all_rows(const Database& engine, const Query& query,
                                                 const std::optional<std::vector<FieldDef>>& projection) {
  // Without a spill location an ordered query sorts in memory, as the query builder's do; the
  // whole result is kept anyway.
  QueryRowIter rows = ZARNITH_TRY(engine.query_iter(query, std::nullopt));
  std::vector<SharedRowTree> drawn;
  for (;;) {
    StoredRow row = ZARNITH_TRY(rows.next());
    if (!row) return drawn;
    RowTree tree = ZARNITH_TRY(row.tree());
    drawn.push_back(share_row_tree(projection ? row_subset_by_field_defs(tree, *projection) : std::move(tree)));
  }
}

// Runs the planned statement with the interpreter lock let go and keeps its result, unless the
// cursor changed meanwhile. False, with the exception raised, on failure: no result is kept, so
// the next fetch runs the statement again.
bool run_planned(CursorObject* cursor) {
  CursorState& state = cursor->state;
  if (cursor->database == nullptr) {
    raise_cursor_closed();
    return false;
  }
  std::shared_ptr<DbHandle> handle = database_handle(cursor->database);
  std::uint64_t generation = state.generation;
  // Copies: `planned` may be replaced while the interpreter lock is let go.
  Query query = state.planned->query;
  std::optional<std::vector<FieldDef>> projection = state.planned->projection;
  auto drawn = without_gil([&]() -> CallResult<std::vector<SharedRowTree>> {
    auto access = handle->lock_inner_read();
    if (!access) return std::unexpected(std::move(access.error()));
    return draw_all_rows(access->db().engine(), query, projection);
  });
  if (!drawn) {
    std::move(drawn.error()).raise();
    return false;
  }
  if (state.generation == generation) {
    state.result = std::move(*drawn);
    state.next_index = 0;
  }
  return true;
}

// One result row as the tuple of its columns: the row as a dict, walked along each column's keys.
// None where the walk meets None or a missing key; ValueError where it meets something else than
// a dict.
PyRef row_tuple(const RowTree& row, PyObject* column_keys) {
  PyRef dict = PyRef::steal(row_to_dict(row));
  if (!dict) return {};
  Py_ssize_t columns = PyTuple_GET_SIZE(column_keys);
  PyRef tuple = PyRef::steal(PyTuple_New(columns));
  if (!tuple) return {};
  for (Py_ssize_t c = 0; c < columns; ++c) {
    PyObject* keys = PyTuple_GET_ITEM(column_keys, c);
    PyObject* current = dict.get();  // borrowed from `dict`, which holds it
    for (Py_ssize_t s = 0; s < PyTuple_GET_SIZE(keys) && current != Py_None; ++s) {
      if (!PyDict_Check(current)) {
        PyErr_Format(PyExc_ValueError, "expected dict at path segment %zd", s);
        return {};
      }
      current = PyDict_GetItemWithError(current, PyTuple_GET_ITEM(keys, s));
      if (current == nullptr) {
        if (PyErr_Occurred()) return {};
        current = Py_None;
      }
    }
    Py_INCREF(current);
    PyTuple_SET_ITEM(tuple.get(), c, current);
  }
  return tuple;
}

// Converts the row at `next_index` and appends its tuple to `ready`. Converting can run other
// threads (imports, collections), which may fetch or execute on this cursor; a tuple made for a
// row that is no longer the next one of the same statement is dropped.
bool convert_next_row(CursorState& state) {
  std::uint64_t generation = state.generation;
  std::size_t index = state.next_index;
  SharedRowTree row = (*state.result)[index];
  PyRef column_keys = state.column_keys;
  PyRef tuple = row_tuple(*row, column_keys.get());
  if (!tuple) return false;
  if (state.generation == generation && state.next_index == index) {
    state.ready.push_back(std::move(tuple));
    ++state.next_index;
  }
  return true;
}

// Makes `ready` hold at least `wanted` tuples, or every row left: runs the planned statement if it
// has not run, then converts rows. False, with the exception raised, on failure.
bool refill(CursorObject* cursor, std::size_t wanted) {
  CursorState& state = cursor->state;
  for (;;) {
    if (wanted == 0 || state.ready.size() >= wanted) return true;
    if (!state.result) {
      if (!state.planned) return true;  // never executed, or closed: nothing to fetch
      if (!run_planned(cursor)) return false;
      continue;
    }
    if (state.next_index >= state.result->size()) return true;
    if (!convert_next_row(state)) return false;
  }
}

PyObject* take_ready(CursorState& state) {
  PyRef first = std::move(state.ready.front());
  state.ready.pop_front();
  return first.release();
}

// --- Methods ----------------------------------------------------------------------------------

PyObject* cursor_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"execute", {"sql", "params"}, 1, 2};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  auto sql = arguments->str(0);
  if (!sql) return nullptr;
  CursorObject* cursor = as_cursor(self);
  if (cursor->database == nullptr) return raise_cursor_closed();
  auto select = parse_select(*sql);
  if (!select) return raise_db_error(std::move(select.error()));
  PyRef params = parameters_of(arguments->object(1));
  if (!params) return nullptr;
  Py_ssize_t given = PyTuple_GET_SIZE(params.get());
  if (static_cast<std::size_t>(given) != select->param_count) {
    PyErr_Format(PyExc_ValueError, "expected %zu SQL parameters, got %zd", select->param_count, given);
    return nullptr;
  }
  // Keeps the handle's owner alive while the interpreter lock is let go (another thread may close
  // the cursor meanwhile).
  PyRef database = PyRef::borrow(cursor->database);
  auto collection = collection_info_of(*database_handle(database.get()), select->collection);
  if (!collection) return nullptr;
  auto planned = plan_select(*select, **collection, params.get());
  if (!planned) return nullptr;
  PyRef description = make_description(planned->column_paths);
  if (!description) return nullptr;
  PyRef column_keys = make_column_keys(planned->column_paths);
  if (!column_keys) return nullptr;
  if (cursor->database == nullptr) return raise_cursor_closed();

  CursorState& state = cursor->state;
  CursorState replaced = std::exchange(state, CursorState{});
  state.planned = std::move(*planned);
  state.column_keys = std::move(column_keys);
  state.description = std::move(description);
  state.generation = replaced.generation + 1;
  // `replaced` (the unfetched rows of the previous statement) goes now that the cursor is consistent.
  Py_RETURN_NONE;
}

PyObject* cursor_fetchone(PyObject* self, PyObject*) {
  CursorObject* cursor = as_cursor(self);
  if (!refill(cursor, 1)) return nullptr;
  if (cursor->state.ready.empty()) Py_RETURN_NONE;
  return take_ready(cursor->state);
}

PyObject* cursor_fetchmany(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kParameters{"fetchmany", {"size"}, 0, 1};
  auto arguments = Arguments::parse(kParameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  std::size_t size = 1;
  if (arguments->object(0) != nullptr) {
    PyObject* given = arguments->instance_of(0, &PyLong_Type, "int");
    if (given == nullptr) return nullptr;
    size = PyLong_AsSize_t(given);  // OverflowError when negative or too large
    if (size == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
  }
  CursorObject* cursor = as_cursor(self);
  if (!refill(cursor, size)) return nullptr;
  std::size_t count = std::min(size, cursor->state.ready.size());
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), take_ready(cursor->state));
  }
  return list.release();
}

PyObject* cursor_fetchall(PyObject* self, PyObject*) {
  CursorObject* cursor = as_cursor(self);
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (;;) {
    if (!refill(cursor, kFetchAllBatch)) return nullptr;
    if (cursor->state.ready.empty()) return list.release();
    while (!cursor->state.ready.empty()) {
      PyRef row = PyRef::steal(take_ready(cursor->state));
      if (PyList_Append(list.get(), row.get()) < 0) return nullptr;
    }
  }
}

PyObject* cursor_close(PyObject* self, PyObject*) {
  CursorObject* cursor = as_cursor(self);
  CursorState& state = cursor->state;
  CursorState dropped = std::exchange(state, CursorState{});
  state.generation = dropped.generation + 1;
  PyObject* database = std::exchange(cursor->database, nullptr);
  // The statement, its rows and the database reference go once the cursor is consistent.
  Py_XDECREF(database);
  Py_RETURN_NONE;
}

PyObject* cursor_description(PyObject* self, void*) {
  const PyRef& description = as_cursor(self)->state.description;
  if (!description) Py_RETURN_NONE;
  return description.new_reference();
}

void cursor_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  CursorObject* cursor = as_cursor(self);
  cursor->state.~CursorState();
  Py_XDECREF(cursor->database);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kCursorMethods[] = {
    ZARNITH_FASTCALL_METHOD("execute", cursor_execute,
                            "execute($self, sql, params=None)\n--\n\n"
                            "Prepare one SELECT, its ? parameters taken from `params` (a tuple or list) in order; "
                            "the first fetch runs it."),
    {"fetchone", cursor_fetchone, METH_NOARGS, "fetchone($self)\n--\n\nThe next result row as a tuple, or None."},
    ZARNITH_FASTCALL_METHOD("fetchmany", cursor_fetchmany,
                            "fetchmany($self, size=1)\n--\n\nA list of at most `size` further result rows."),
    {"fetchall", cursor_fetchall, METH_NOARGS, "fetchall($self)\n--\n\nA list of every remaining result row."},
    {"close", cursor_close, METH_NOARGS, "close($self)\n--\n\nDrop the statement and its rows; the cursor is unusable."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kCursorProperties[] = {
    {"description", cursor_description, nullptr,
     "Per column of the last executed statement, (name, None, None, None, None, None, None); None before.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kCursorSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc)},
    {Py_tp_methods, kCursorMethods},
    {Py_tp_getset, kCursorProperties},
    {0, nullptr},
};

PyType_Spec kCursorSpec = {"zarnith.dbapi.Cursor", sizeof(CursorObject), 0, kBindingClassFlags, kCursorSlots};

}  // namespace

PyObject* make_cursor_type(PyObject* module) { return make_binding_class(module, kCursorSpec); }

PyObject* new_cursor(PyTypeObject* type, PyObject* database) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  CursorObject* cursor = as_cursor(object);
  Py_INCREF(database);
  cursor->database = database;
  new (&cursor->state) CursorState();
  return object;
}

}  // namespace zarnith::py
