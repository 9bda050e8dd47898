#include "async_util.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "py_ref.hpp"

namespace zarnith::py {
namespace {

// Enough threads for reads to run side by side and for writes queued behind the database lock not
// to hold them up; workers wait only for database locks, which are held for one engine call each,
// so a full pool delays work but cannot deadlock.
constexpr std::size_t kMaxWorkerThreads = 32;

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  // Made on first use and never destroyed: its threads may still be running when the process exits.
  static WorkerPool& instance() {
    static WorkerPool* pool = new WorkerPool();
    return *pool;
  }

  // Throws std::system_error when a needed thread cannot be started.
  void submit(Job job) {
    std::lock_guard lock(mutex_);
    // Every idle thread takes one queued job; start another thread for the rest, up to the limit.
    if (jobs_.size() + 1 > idle_ && threads_ < kMaxWorkerThreads) {
      std::thread([this] { run(); }).detach();
      ++threads_;
    }
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

 private:
  WorkerPool() = default;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // threads waiting for a job
};

// The Python objects of one pending operation. Touched only with the interpreter lock held; emptied
// before the job that holds them goes away.
struct Delivery {
  PyRef loop;
  PyRef future;
  PyRef context;
  PyRef keep_alive;
};

// Objects the bridge uses for every operation, made once per process with the interpreter lock.
struct BridgeObjects {
  PyObject* get_running_loop;      // asyncio.get_running_loop
  PyObject* call_soon_threadsafe;  // the method name
  PyObject* context_keyword;       // ("context",)
  PyObject* settle;                // settle_future as a Python callable
};

// Called on the loop's thread: gives the outcome to the future unless it is done already (its
// awaiting task was cancelled), in which case the outcome is dropped.
PyObject* settle_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "settle_future expects (future, failed, outcome)");
    return nullptr;
  }
  PyObject* future = args[0];
  PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (done.get() == Py_True) Py_RETURN_NONE;
  PyRef method = PyRef::steal(PyUnicode_FromString(args[1] == Py_True ? "set_exception" : "set_result"));
  if (!method) return nullptr;
  return PyObject_CallMethodOneArg(future, method.get(), args[2]);
}

PyMethodDef kSettleFuture = {"settle_future", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(settle_future)),
                             METH_FASTCALL, nullptr};

const BridgeObjects* bridge_objects() {
  static BridgeObjects objects{};
  if (objects.settle != nullptr) return &objects;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef get_running_loop = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  PyRef name = PyRef::steal(PyUnicode_InternFromString("call_soon_threadsafe"));
  PyRef keyword = PyRef::steal(Py_BuildValue("(s)", "context"));
  PyRef settle = PyRef::steal(PyCFunction_New(&kSettleFuture, nullptr));
  if (!get_running_loop || !name || !keyword || !settle) return nullptr;
  objects = {get_running_loop.release(), name.release(), keyword.release(), settle.release()};
  return &objects;
}

bool interpreter_is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// The exception being raised, as an instance with its traceback; clears it.
PyRef take_raised_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  if (value == nullptr) {
    return PyRef::steal(PyObject_CallFunction(PyExc_SystemError, "s", "worker step failed without an exception"));
  }
  return PyRef::steal(value);
}

Finish join_error(std::string description) {
  return [description = std::move(description)]() -> PyObject* {
    PyErr_Format(PyExc_RuntimeError, "spawn_blocking join error: %s", description.c_str());
    return nullptr;
  };
}

// Builds the outcome and hands it to the loop; needs the interpreter lock. A loop that is closed
// by now has nobody to give it to.
void deliver(const BridgeObjects& bridge, Delivery& delivery, Finish& finish) {
  PyRef outcome = PyRef::steal(finish());
  bool failed = !outcome;
  if (failed) outcome = take_raised_exception();
  if (!outcome) {
    PyErr_Clear();
    return;
  }
  PyObject* args[] = {delivery.loop.get(), bridge.settle, delivery.future.get(), failed ? Py_True : Py_False,
                      outcome.get(), delivery.context.get()};
  PyRef scheduled = PyRef::steal(PyObject_VectorcallMethod(bridge.call_soon_threadsafe, args, 5, bridge.context_keyword));
  if (!scheduled) PyErr_Clear();
}

void run_operation(WorkerStep& step, Delivery& delivery, const BridgeObjects& bridge) {
  Finish finish;
  try {
    finish = step();
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind
  } catch (const std::exception& failure) {
    finish = join_error(std::string("worker step ended abnormally: ") + failure.what());
  } catch (...) {
    finish = join_error("worker step ended abnormally");
  }
  if (interpreter_is_finalizing()) {
    // Python objects can no longer be touched: the operation's objects are left as they are.
    (void)delivery.loop.release();
    (void)delivery.future.release();
    (void)delivery.context.release();
    (void)delivery.keep_alive.release();
    return;
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  try {
    deliver(bridge, delivery, finish);
  } catch (const std::exception&) {
    PyErr_Clear();  // no memory left to build the outcome: the future stays pending
  }
  finish = nullptr;
  delivery = Delivery{};
  PyGILState_Release(gil);
}

}  // namespace

PyObject* spawn_awaitable(WorkerStep step, PyObject* keep_alive) {
  const BridgeObjects* bridge = bridge_objects();
  if (bridge == nullptr) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(bridge->get_running_loop));
  if (!loop) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  PyRef context = PyRef::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  auto delivery = std::make_unique<Delivery>(Delivery{std::move(loop), future, std::move(context),
                                                      PyRef::borrow(keep_alive)});
  try {
    WorkerPool::instance().submit([step = std::move(step), delivery = std::move(delivery), bridge]() mutable {
      run_operation(step, *delivery, *bridge);
    });
  } catch (const std::exception& failure) {
    PyErr_Format(PyExc_RuntimeError, "spawn_blocking join error: %s", failure.what());
    return nullptr;
  }
  return future.release();
}

}  // namespace zarnith::py
