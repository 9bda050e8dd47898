#include "submodules.hpp"

#include <string>

#include "py_ref.hpp"

namespace zarnith::py {

// Attaches `submodule` to `zarnith` as `name`, and enters it in sys.modules as "zarnith.<name>".
// `zarnith` is a single extension module, not a package, so the import system cannot find a
// submodule of it on its own; users still write `import zarnith.dbapi` and
// `from zarnith.models import ...` as they would for a package, and both work once the dotted
// name is in sys.modules. Only the module that is sys.modules["zarnith"] (the one an import is
// executing) enters its submodules there: a further module object that a program makes and
// executes itself (importlib.util.module_from_spec) must not take over the imported module's names.
int attach_submodule(PyObject* zarnith, const char* name, PyRef submodule) {
  if (!submodule) return -1;
  PyObject* imported = PyImport_GetModuleDict();  // borrowed
  if (PyDict_GetItemString(imported, "zarnith") == zarnith &&
      PyDict_SetItemString(imported, ("zarnith." + std::string(name)).c_str(), submodule.get()) < 0) {
    return -1;
  }
  return PyObject_SetAttrString(zarnith, name, submodule.get());
}

}  // namespace zarnith::py
