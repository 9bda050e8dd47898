// The Database together with the internals its declaration only names (state, stores, registries,
// file-system operations, the open transaction): what engine-side code that looks inside a
// database — tests, examples, benchmarks — includes instead of the public header alone.
#pragma once

#include "catalog/codec.hpp"
#include "catalog/state.hpp"
#include "db/fs_ops.hpp"
#include "db/registries.hpp"
#include "db/salvage.hpp"
#include "db/txn_staging.hpp"
#include "rows/state.hpp"
#include "storage/segment_header.hpp"
#include "storage/storage.hpp"
#include "zarnith/database.hpp"
