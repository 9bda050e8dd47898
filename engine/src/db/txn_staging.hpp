// The open transaction of a database: the segments its commit will append, in order, and the state
// they make, which every read and write inside the transaction works on.
#pragma once

#include <cstdint>
#include <vector>

#include "rows/state.hpp"
#include "storage/segment_header.hpp"

namespace zarnith {

struct TxnStaging {
  std::vector<SegmentPayload> pending;
  DbState state;
  std::uint64_t txn_id = 0;
};

}  // namespace zarnith
