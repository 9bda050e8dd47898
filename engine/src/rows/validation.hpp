// Checking values and rows against a collection's schema, before a row is written and again when a
// logged row is replayed.
//
// Every check reports the first problem it finds and changes nothing. A ValidationError carries the
// path of the offending value: the field's path segments, then one segment per Object member or
// List element below it (an element by its 0-based index in decimal). Numbers in messages are
// decimal: Int64 signed, Uint64 and lengths unsigned, Float64 in the shortest plain notation that
// reads back as the same double, without exponent (-1, not -1.0 or -1e0). Lengths of texts and byte
// strings are byte counts.
//
// Regular expressions are compiled with RE2 (UTF-8, unanchored search) and kept in one process-wide
// cache of at most 256 patterns, emptied wholesale when full. Its mutex is held only to look up or
// insert, never while compiling or matching.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "zarnith/row_value.hpp"
#include "zarnith/schema.hpp"

namespace zarnith {

inline constexpr std::size_t kRegexCacheCapacity = 256;

// `value` against its declared type, then `constraints`, with errors reported below `path`.
Status validate_value(std::span<const std::string> path, const Type& declared, std::span<const Constraint> constraints,
                      const RowValue& value);

// Whether validate_value can refuse a value that was decoded as `declared`: decoding by the type
// already gives a value of its shape, so what is left are constraints and enum variants, at any depth.
bool has_value_rules(const Type& declared, std::span<const Constraint> constraints);

// The constraints in order, stopping at the first that fails.
Status apply_constraints(std::span<const std::string> path, std::span<const Constraint> constraints,
                         const RowValue& value);

// A row of a collection whose field paths all have one segment. `row` is the input row, primary
// key included; the primary key's own value is the write path's to check. Unknown and missing
// fields are validation errors.
Status validate_top_level_row(std::span<const FieldDef> fields, std::string_view pk_name, const RowTree& row);

// A row of a collection with at least one multi-segment field path. Unknown and missing fields are
// the schema errors RowUnknownField and RowMissingField, named by their dotted paths.
Status validate_multiseg_row(std::span<const FieldDef> fields, std::string_view pk_name, const RowTree& row);

// The first step of validate_multiseg_row: every leaf of the row outside the primary-key entry must
// sit at the path of a declared field. So a field of Object type accepts only an empty Object.
Status validate_unknown_fields_for_multiseg_schema(std::span<const FieldDef> fields, std::string_view pk_name,
                                                   const RowTree& row);

// Refuses a Float64 primary key that is NaN or infinite; every other key passes.
Status ensure_pk_scalar_finite(const ScalarValue& primary_key);

// The number of patterns in the regular-expression cache; lets tests observe its bound.
std::size_t regex_cache_size();

}  // namespace zarnith
