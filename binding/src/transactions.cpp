#include "transactions.hpp"

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "arguments.hpp"
#include "binding_class.hpp"
#include "call_steps.hpp"
#include "db_operations.hpp"
#include "module_state.hpp"

namespace zarnith::py {
namespace {

struct LeaseSlot {
  std::mutex mutex;
  std::optional<TxnGateLease> lease;
};

struct TransactionObject {
  PyObject_HEAD
  PyObject* database;  // strong reference to the Database or AsyncDatabase
  std::shared_ptr<LeaseSlot> slot;
};

TransactionObject* as_transaction(PyObject* self) { return reinterpret_cast<TransactionObject*>(self); }

// `__enter__` / `__aenter__`.
PyObject* transaction_enter(PyObject* self, PyObject*) {
  TransactionObject* transaction = as_transaction(self);
  PyTypeObject* database_class = Py_TYPE(transaction->database);
  return run_call(
      database_class, self,
      [handle = database_handle(transaction->database), slot = transaction->slot,
       is_async = is_async_database_class(database_class)]() mutable -> CallResult<void> {
        auto lease = TxnGateLease::acquire(std::move(handle), is_async);
        if (!lease) return std::unexpected(std::move(lease.error()));
        // A lease in the slot is one whose transaction has ended: the engine refuses a second one.
        std::lock_guard lock(slot->mutex);
        slot->lease = std::move(*lease);
        return {};
      },
      build_none);
}

// `__exit__` / `__aexit__`: whether to roll back is decided at call time.
PyObject* transaction_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Parameters kExitParameters{"__exit__", {"exc_type", "_exc_value", "_traceback"}, 0, 3};
  static const Parameters kAsyncExitParameters{"__aexit__", {"exc_type", "_exc_value", "_traceback"}, 0, 3};
  TransactionObject* transaction = as_transaction(self);
  PyTypeObject* database_class = Py_TYPE(transaction->database);
  const Parameters& parameters = is_async_database_class(database_class) ? kAsyncExitParameters : kExitParameters;
  auto arguments = Arguments::parse(parameters, args, nargs, kwnames);
  if (!arguments) return nullptr;
  PyObject* exc_type = arguments->object(0);
  bool rollback = exc_type != nullptr && exc_type != Py_None;
  return run_call(
      database_class, self,
      [slot = transaction->slot, rollback]() -> CallResult<void> {
        std::optional<TxnGateLease> lease;
        {
          std::lock_guard lock(slot->mutex);
          lease = slot->lease;
        }
        if (!lease) {
          // Never entered, or already ended: nothing to roll back, nothing to commit.
          if (rollback) return {};
          return std::unexpected(CallError(TransactionError{TransactionError::Kind::NoActiveTransaction}));
        }
        CallResult<void> finished = lease->finish(rollback);
        {
          // Only a thread the gate refused leaves the transaction open, and its lease in place.
          std::lock_guard lock(slot->mutex);
          if (!lease->is_current() && slot->lease && slot->lease->token() == lease->token()) slot->lease.reset();
        }
        return finished;
      },
      []() -> PyObject* { Py_RETURN_FALSE; });
}

void transaction_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  TransactionObject* transaction = as_transaction(self);
  // No call on this object is running or pending (each keeps the object alive), so the slot is
  // settled. Nobody can end an open transaction any more: it is rolled back, so that its gate record
  // does not lock the other threads out of the database for good.
  std::optional<TxnGateLease> lease = std::move(transaction->slot->lease);
  if (lease) without_gil([&] { lease->abandon(); });
  transaction->slot.~shared_ptr();
  Py_DECREF(transaction->database);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kTransactionMethods[] = {
    {"__enter__", transaction_enter, METH_NOARGS, "__enter__($self)\n--\n\nBegin the transaction."},
    ZARNITH_FASTCALL_METHOD("__exit__", transaction_exit,
                            "__exit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
                            "Commit the transaction, or roll it back when the block raised."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kAsyncTransactionMethods[] = {
    {"__aenter__", transaction_enter, METH_NOARGS, "__aenter__($self)\n--\n\nBegin the transaction; awaitable."},
    ZARNITH_FASTCALL_METHOD("__aexit__", transaction_exit,
                            "__aexit__($self, exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
                            "Commit the transaction, or roll it back when the block raised; awaits False."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kTransactionSlots[] = {
    {Py_tp_doc, const_cast<char*>("Context manager returned by ``Database.transaction()`` "
                                  "(``with`` / ``__enter__`` / ``__exit__``).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(transaction_dealloc)},
    {Py_tp_methods, kTransactionMethods},
    {0, nullptr},
};

PyType_Slot kAsyncTransactionSlots[] = {
    {Py_tp_doc, const_cast<char*>("Async context manager for ``AsyncDatabase.transaction()``.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(transaction_dealloc)},
    {Py_tp_methods, kAsyncTransactionMethods},
    {0, nullptr},
};

PyType_Spec kTransactionSpec = {"zarnith.Transaction", sizeof(TransactionObject), 0, kBindingClassFlags,
                                kTransactionSlots};
PyType_Spec kAsyncTransactionSpec = {"zarnith.AsyncTransaction", sizeof(TransactionObject), 0, kBindingClassFlags,
                                     kAsyncTransactionSlots};

}  // namespace

PyObject* database_transaction(PyObject* self, PyObject*) {
  ModuleState& state = module_state_of(Py_TYPE(self));
  PyTypeObject* type = is_async_database_class(Py_TYPE(self)) ? state.async_transaction_type : state.transaction_type;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  TransactionObject* transaction = as_transaction(object);
  Py_INCREF(self);
  transaction->database = self;
  new (&transaction->slot) std::shared_ptr<LeaseSlot>(std::make_shared<LeaseSlot>());
  return object;
}

PyObject* make_transaction_type(PyObject* module) { return make_binding_class(module, kTransactionSpec); }
PyObject* make_async_transaction_type(PyObject* module) { return make_binding_class(module, kAsyncTransactionSpec); }

}  // namespace zarnith::py
