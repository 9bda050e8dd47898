// The asyncio bridge: a pool of worker threads for the engine work of the asyncio classes, and the
// delivery of each outcome to the asyncio future of the caller's event loop.
//
// An awaitable operation is a worker step handed to `spawn_awaitable` once its call-time step is
// done (call_steps). The call returns an asyncio future of the running loop (RuntimeError from asyncio when
// there is none) and the step is queued at once; it does not wait to be awaited. The step runs on
// a pool thread without the interpreter lock: it takes the database gate and lock as it needs,
// does the engine work and releases every database lock before it returns. What it returns, a
// Finish, is then called on the same thread with the interpreter lock held to build the awaited
// value (or raise); the outcome reaches the future through the loop's call_soon_threadsafe, in the
// context variables of the caller. A future that is done by then (its task was cancelled) drops
// the outcome: a cancelled operation still runs to its end. A step that ends abnormally (throws)
// gives RuntimeError "spawn_blocking join error: " and a description.
//
// Invariant: a pool thread takes the interpreter lock only with no database lock held, so it never
// waits for the interpreter lock while a thread holding the interpreter lock waits for it.
//
// The pool starts on first use, grows to a fixed number of threads as work queues up, and lives
// until the process ends; every Python object a pending operation refers to is kept alive until its
// outcome is delivered.
#pragma once

#include <Python.h>

#include <functional>

namespace zarnith::py {

// Builds the awaited value with the interpreter lock held: a new reference, or null with an
// exception set.
using Finish = std::move_only_function<PyObject*()>;
// The engine work of one operation, run without the interpreter lock.
using WorkerStep = std::move_only_function<Finish()>;

// The future of one operation. `keep_alive` (borrowed here, may be null) is kept until the outcome
// is delivered. Null with an exception set when there is no running loop.
PyObject* spawn_awaitable(WorkerStep step, PyObject* keep_alive);

}  // namespace zarnith::py
