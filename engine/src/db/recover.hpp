// Recovery: how much of the segment log is sound. One lenient scan from the log start; the result
// is the safe end offset and, when the log does not end cleanly, a reason word:
//   "torn_tail"                (minor 6) the scan stopped early, or no segment could be read
//   "uncommitted_transaction"  (minor 6) the log ends inside a transaction, or a TxnBegin comes
//                              while one is open; safe end at the open TxnBegin
//   "txn_id_mismatch"          (minor 6) TxnCommit of another id; safe end at the open TxnBegin
//   "orphan_txn_commit"        (minor 6) TxnCommit with none open; safe end at that TxnCommit
//   "torn_tail_pre_v6"         (minor 3..5) the scan stopped early; safe end after the last segment
// The scan stops (torn tail) at a payload that runs past the end of the file, at a payload whose
// checksum does not match (Checkpoint and TempSpill exempt), and at a header that does not decode
// when nothing but zero bytes follows it: a crash can leave a half-written header behind. A header
// that does not decode with data after it is damage, and an error. Recovery never writes.
//
// Salvage is recovery that also stops at damage: the scan ends at the first segment header that
// does not decode, and the safe end is judged as above over what came before it. Since whatever
// lies behind the cut is lost with it, salvage also counts the commit markers found there.
#pragma once

#include <optional>
#include <string>

#include "storage/storage.hpp"
#include "zarnith/maintenance.hpp"

namespace zarnith {

struct RecoveryScan {
  std::uint64_t safe_end;
  std::optional<std::string> reason;
};

Result<RecoveryScan> truncate_end_for_recovery(Store& store, std::uint16_t format_minor);


struct SalvageScan {
  RecoveryScan recovery;
  std::optional<SegmentDamage> damage;  // where the scan stopped at damage, if it did
  // TxnCommit segment headers that decode anywhere from the safe end on.
  std::uint64_t commit_markers_beyond = 0;
};

Result<SalvageScan> salvage_end_for_recovery(Store& store, std::uint16_t format_minor);

}  // namespace zarnith
