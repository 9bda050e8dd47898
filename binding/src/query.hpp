// Collections and the query builder: the classes Collection and Query, the path functions the
// asyncio classes and the typed models share with them, and the running of a built query.
//
// A Query is immutable: every builder method returns a new one and leaves its receiver as it was.
// It holds the collection's name and its database object, an optional predicate (every Query made
// from Python has one), at most one ordering and an optional limit. Comparison values are
// converted when the comparison is added, against the type the collection declares at the path
// then; running a query later uses the catalog as it is at that time.
//
// A path argument is an object whose attribute `path` is a non-empty sequence of non-empty str
// (a FieldRef of the typed models), a str split at "." once white space is trimmed from both ends,
// or a sequence of str.
//
// AsyncCollection and AsyncQuery use the same object layouts and the same methods; the database
// object they hold is an AsyncDatabase, so the methods that reach the engine (`all`, `explain`)
// give awaitables. Both kinds of database object are a DatabaseObject.
//
// Results stream: the engine's iterator is made under read access, the access ends, and rows are
// then pulled without any database lock, in batches without the interpreter lock, and converted
// to dicts with it. No thread holds the database lock while it converts rows or waits for the
// interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding_class.hpp"
#include "zarnith/query.hpp"
#include "zarnith/schema.hpp"

namespace zarnith::py {

// --- Paths ------------------------------------------------------------------------------------
// Each returns nothing (or null) with a Python exception set on failure.

// The segments of a path argument; empty segments of a dotted str survive (to_field_path refuses
// them).
std::optional<std::vector<std::string>> parse_path_or_field_ref(PyObject* path);
// ValueError "invalid path" for an empty list or an empty segment.
std::optional<FieldPath> to_field_path(std::vector<std::string> segments);
// The definition at `segments`: a field declared with exactly that path, or a member reached from
// a top-level field through Object types (Optional layers stripped on the way). Null for none; no
// exception.
const FieldDef* resolve_leaf_type(std::span<const FieldDef> fields, std::span<const std::string> segments);
// `value` as the scalar a comparison at `segments` holds: the declared type with one Optional
// layer removed.
std::optional<ScalarValue> scalar_for_path(std::span<const FieldDef> fields, std::span<const std::string> segments,
                                           PyObject* value);
// A path argument as a field definition for projection: the given path and the type found there.
std::optional<FieldDef> one_path_to_field_def(std::span<const FieldDef> fields, PyObject* path);
// The `fields` argument of `all` (not None): a list or tuple of path arguments, or one.
std::optional<std::vector<FieldDef>> field_defs_allowlist(std::span<const FieldDef> fields, PyObject* selection);
// `term` added to `current` by AND: an And gains it at its end, nothing becomes the term itself.
Predicate merge_and(std::optional<Predicate> current, Predicate term);

// --- Built queries ----------------------------------------------------------------------------

struct QuerySpec {
  std::string collection;
  std::optional<Predicate> predicate;
  std::optional<OrderBy> order;
  std::optional<std::uint64_t> limit;

  Query engine_query(CollectionId id) const { return Query{id, predicate, order, limit}; }
};

// Runs a built query over `database` (a Database or AsyncDatabase) through `run_call`, for the
// object `receiver`: the matching rows as a list of dicts, projected to `projection` when there is
// one. `finish`, when given, turns that list into the call's result with the interpreter lock held;
// it holds no Python reference of its own.
using RowsFinish = std::move_only_function<PyObject*(PyObject* dicts)>;
PyObject* run_query(PyObject* receiver, PyObject* database, QuerySpec spec,
                    std::optional<std::vector<FieldDef>> projection, RowsFinish finish = nullptr);

// --- Python objects ---------------------------------------------------------------------------

struct CollectionObject {
  PyObject_HEAD
  PyObject* database;  // strong reference to the DatabaseObject (Database or AsyncDatabase)
  std::string name;
};

struct QueryObject {
  PyObject_HEAD
  PyObject* database;  // strong reference to the DatabaseObject (Database or AsyncDatabase)
  QuerySpec spec;
};

// `collection($self, name)` of Database and AsyncDatabase: the collection object of the matching
// kind for an existing collection; an unknown name raises the engine's error.
PyObject* database_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The methods, shared by the two kinds. The builders (where and gte_where of a collection, the
// comparisons, or_where, order_by and limit of a query) are immediate and return a new query of the
// kind that goes with their receiver; `all` and `explain` run on the engine through `run_call`
// (call_steps): now for a Database's objects, awaitable for an AsyncDatabase's.
PyObject* collection_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* collection_gte_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* query_and_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* query_gt_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* query_gte_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* query_lt_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* query_lte_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* query_or_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* query_order_by(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* query_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* collection_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* query_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* query_explain(PyObject* self, PyObject*);

// The method-table entries of the immediate methods, for the tables of both kinds.
#define ZARNITH_COLLECTION_BUILDER_METHODS                                                                  \
  ZARNITH_FASTCALL_METHOD("where", collection_where,                                                         \
                         "where($self, path, value)\n--\n\nA query for the rows whose value at `path` equals `value`."), \
      ZARNITH_FASTCALL_METHOD("gte_where", collection_gte_where,                                             \
                             "gte_where($self, path, value)\n--\n\nA query for the rows whose value at `path` is >= `value`.")

#define ZARNITH_QUERY_BUILDER_METHODS                                                                        \
  ZARNITH_FASTCALL_METHOD("and_where", query_and_where,                                                      \
                         "and_where($self, path, value)\n--\n\nThis query AND the value at `path` equals `value`."), \
      ZARNITH_FASTCALL_METHOD("gt_where", query_gt_where,                                                    \
                             "gt_where($self, path, value)\n--\n\nThis query AND the value at `path` is > `value`."), \
      ZARNITH_FASTCALL_METHOD("gte_where", query_gte_where,                                                  \
                             "gte_where($self, path, value)\n--\n\nThis query AND the value at `path` is >= `value`."), \
      ZARNITH_FASTCALL_METHOD("lt_where", query_lt_where,                                                    \
                             "lt_where($self, path, value)\n--\n\nThis query AND the value at `path` is < `value`."), \
      ZARNITH_FASTCALL_METHOD("lte_where", query_lte_where,                                                  \
                             "lte_where($self, path, value)\n--\n\nThis query AND the value at `path` is <= `value`."), \
      ZARNITH_FASTCALL_METHOD("or_where", query_or_where,                                                    \
                             "or_where($self, other)\n--\n\nThis query OR another query of the same collection."), \
      ZARNITH_FASTCALL_METHOD("order_by", query_order_by,                                                    \
                             "order_by($self, path, *, desc=False)\n--\n\nThis query ordered by the value at `path`."), \
      ZARNITH_FASTCALL_METHOD("limit", query_limit, "limit($self, n)\n--\n\nThis query returning at most `n` rows.")

PyObject* collection_object(PyTypeObject* type, PyObject* database, std::string name);
void collection_dealloc(PyObject* self);
void query_dealloc(PyObject* self);

// The classes, made for one module object; new references.
PyObject* make_collection_type(PyObject* module);
PyObject* make_query_type(PyObject* module);

}  // namespace zarnith::py
