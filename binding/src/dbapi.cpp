// The submodule `zarnith.dbapi`.
#include "submodules.hpp"

namespace zarnith::py {

int add_dbapi_submodule(PyObject* zarnith) {
  return attach_submodule(zarnith, "dbapi", PyRef::steal(PyModule_New("dbapi")));
}

}  // namespace zarnith::py
