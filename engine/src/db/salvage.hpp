// Salvage of a database file whose log holds damage: what `zarnith recover --salvage` does.
//
// Recovery refuses a log in which a segment header that does not decode has data behind it: that
// is damage, not a torn write, and committed transactions may lie behind it. Salvage cuts such a
// log at the end of the last complete transaction before the first undecodable header, as
// recovery cuts a torn tail, after keeping a copy of the whole file beside it, and reports what it
// cut and how many commit markers lay beyond the cut. It then completes the recovery as an
// auto-truncating open does, so that strict opens accept the file. The file stays under its
// writer lock from the scan to the end of that open. A log without damage is recovered as usual.
#pragma once

#include <filesystem>

#include "db/fs_ops.hpp"
#include "db/recover.hpp"

namespace zarnith {

// Salvages the database file at `path`, which must exist, through `fs`.
Result<SalvageReport> salvage_database_file(FsOps& fs, const std::filesystem::path& path);

}  // namespace zarnith
