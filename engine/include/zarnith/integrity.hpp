// The integrity check of a database's committed state (what `zarnith check` reports). Every row is
// validated against its collection's current schema as an insert would validate it, and the index
// state the database opened with is compared with one rebuilt from the rows.
//
// A required field that a row lacks is not damage: a forced schema version adds required fields
// without touching the rows written before it, and a backfill completes them. Such rows are counted
// per field and reported as needing a backfill; the rest of the row is still validated, as it will
// be once the backfill has given it the field.
//
// Problems come one line each, in this order: per row in row order (collections by id, rows by the
// key bytes of their primary key), then the backfills per collection and field, then per index:
//   collection "people" row 12: validation error at name: string must be non-empty
//   collection "people": 3 rows need a backfill of required field "age"
//   collection "people": index "by_city" does not match its rows
#pragma once

#include <string>
#include <vector>

#include "zarnith/database.hpp"

namespace zarnith {

// The problems of the database's committed state; none when it is sound.
std::vector<std::string> check_integrity(const Database& db);

}  // namespace zarnith
