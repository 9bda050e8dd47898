// The extension module `zarnith`: multi-phase initialisation. The exec step adds the module's
// attributes in a fixed order; a failing step fails the import.
#include <Python.h>

#ifndef ZARNITH_VERSION
#error "ZARNITH_VERSION must be defined by the build (from the project version)"
#endif

namespace {

constexpr const char* kModuleDoc =
    "Bindings of Zarnith, a typed embedded database.\n"
    "\n"
    "Import ``Database`` (with ``open``, ``register_collection``, ``insert``, ``get``, ...) or\n"
    "``AsyncDatabase`` for asyncio (``await AsyncDatabase.open(...)``). Reads on one handle may run\n"
    "concurrently; writes and open transactions are exclusive. The experimental ``zarnith.dbapi``\n"
    "module provides a small read-only DB-API 2.0 adapter (minimal SELECT subset). The package's\n"
    "readme documents ``fields_json`` and the error mapping.\n";

int exec_module(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", ZARNITH_VERSION) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "zarnith",
    kModuleDoc,
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_zarnith(void) { return PyModuleDef_Init(&kModule); }
