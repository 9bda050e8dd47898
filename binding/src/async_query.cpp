/*
 * Defines zarnith.AsyncCollection and zarnith.AsyncQuery as heap types made per module object.
 * They reuse the CollectionObject and QueryObject layouts and the builder entries that the
 * synchronous classes share. Only `all` and `explain` are listed separately, with awaitable
 * docstrings. The functions behind them choose, per call, between returning a value and returning
 * a future from the database class the object holds.
 */
#include "async_query.hpp"

#include "binding_class.hpp"
#include "query.hpp"

namespace zarnith::py {
namespace {

// The builder macro expands to entries placed before `all`; the null entry ends the table.
PyMethodDef kAsyncCollectionMethods[] = {
    ZARNITH_COLLECTION_BUILDER_METHODS,
    ZARNITH_FASTCALL_METHOD("all", collection_all,
                            "all($self, fields=None)\n--\n\n"
                            "Every row of the collection as a dict, projected to `fields` (paths) when given; "
                            "awaitable."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kAsyncQueryMethods[] = {
    ZARNITH_QUERY_BUILDER_METHODS,
    {"explain", query_explain, METH_NOARGS,
     "explain($self)\n--\n\nThe engine's plan for the query, as text; awaitable."},
    ZARNITH_FASTCALL_METHOD("all", query_all,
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

// Neither slot list has a Py_tp_doc entry, so these two classes carry no docstring.
PyType_Spec kAsyncCollectionSpec = {"zarnith.AsyncCollection", sizeof(CollectionObject), 0, kBindingClassFlags,
                                    kAsyncCollectionSlots};
PyType_Spec kAsyncQuerySpec = {"zarnith.AsyncQuery", sizeof(QueryObject), 0, kBindingClassFlags, kAsyncQuerySlots};

}  // namespace

// Each function gives a new reference, or null with an exception set.
PyObject* make_async_collection_type(PyObject* module) { return make_binding_class(module, kAsyncCollectionSpec); }
PyObject* make_async_query_type(PyObject* module) { return make_binding_class(module, kAsyncQuerySpec); }

}  // namespace zarnith::py
