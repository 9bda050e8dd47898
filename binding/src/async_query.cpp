#include "async_query.hpp"

#include <memory>
#include <utility>

#include "async_util.hpp"
#include "query.hpp"

namespace zarnith::py {
namespace {

CollectionObject* as_collection(PyObject* self) { return reinterpret_cast<CollectionObject*>(self); }
QueryObject* as_query(PyObject* self) { return reinterpret_cast<QueryObject*>(self); }

// `all` of an AsyncCollection or AsyncQuery over `database`.
PyObject* await_all(PyObject* self, PyObject* database, QuerySpec spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  auto selection = all_fields_argument(args, nargs, kwnames);
  if (!selection) return nullptr;
  std::shared_ptr<DbHandle> handle = database_handle(database);
  auto projection = projection_argument(*handle, spec.collection, *selection);
  if (!projection) return nullptr;
  return spawn_awaitable(
      [handle = std::move(handle), spec = std::move(spec), projection = std::move(*projection)]() mutable -> Finish {
        return finish_with(open_query_rows(*handle, spec), [projection = std::move(projection)](QueryRowIter rows) mutable {
          return query_rows_to_list(QueryRows{std::move(rows), std::move(projection)});
        });
      },
      self);
}

PyObject* async_collection_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CollectionObject* collection = as_collection(self);
  return await_all(self, collection->database, QuerySpec{collection->name, {}, {}, {}}, args, nargs, kwnames);
}

PyObject* async_query_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QueryObject* query = as_query(self);
  return await_all(self, query->database, query->spec, args, nargs, kwnames);
}

PyObject* async_query_explain(PyObject* self, PyObject*) {
  QueryObject* query = as_query(self);
  return spawn_awaitable(
      [handle = database_handle(query->database), spec = query->spec]() -> Finish {
        return finish_with(explain_spec(*handle, spec), [](const std::string& text) {
          return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        });
      },
      self);
}

PyMethodDef kAsyncCollectionMethods[] = {
    ZARNITH_COLLECTION_BUILDER_METHODS,
    ZARNITH_FASTCALL_METHOD("all", async_collection_all,
                            "all($self, fields=None)\n--\n\n"
                            "Every row of the collection as a dict, projected to `fields` (paths) when given; "
                            "awaitable."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kAsyncQueryMethods[] = {
    ZARNITH_QUERY_BUILDER_METHODS,
    {"explain", async_query_explain, METH_NOARGS,
     "explain($self)\n--\n\nThe engine's plan for the query, as text; awaitable."},
    ZARNITH_FASTCALL_METHOD("all", async_query_all,
                            "all($self, fields=None)\n--\n\n"
                            "The matching rows as dicts, in the query's order, projected to `fields` (paths) when "
                            "given; awaitable."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kAsyncCollectionSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(collection_dealloc)},
    {Py_tp_methods, kAsyncCollectionMethods},
    {0, nullptr},
};

PyType_Slot kAsyncQuerySlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(query_dealloc)},
    {Py_tp_methods, kAsyncQueryMethods},
    {0, nullptr},
};

PyType_Spec kAsyncCollectionSpec = {"zarnith.AsyncCollection", sizeof(CollectionObject), 0, kBindingClassFlags,
                                    kAsyncCollectionSlots};
PyType_Spec kAsyncQuerySpec = {"zarnith.AsyncQuery", sizeof(QueryObject), 0, kBindingClassFlags, kAsyncQuerySlots};

}  // namespace

PyObject* make_async_collection_type(PyObject* module) { return make_binding_class(module, kAsyncCollectionSpec); }
PyObject* make_async_query_type(PyObject* module) { return make_binding_class(module, kAsyncQuerySpec); }

}  // namespace zarnith::py
