// Schema types: the field definitions and indexes a collection is declared with.
//
// `Type` discriminants are fixed (0..7 the scalar kinds, equal to the scalar tags; 8 Optional,
// 9 List, 10 Object, 11 Enum) and written by the catalog codec. Types are immutable values: the
// inner parts of composite types are shared, never mutated, so copying a type is cheap and
// equality is structural.
//
// A FieldPath has at least one segment and no empty segment. A one-segment path names a top-level
// field; a longer path names a member inside nested objects of the row.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarnith/error.hpp"
#include "zarnith/scalar.hpp"

namespace zarnith {

using CollectionId = std::uint32_t;

struct FieldDef;

class Type {
 public:
  Type() : tag_(TypeTag::Bool) {}
  // One of the eight scalar kinds.
  static Type scalar(TypeTag tag);
  static Type optional(Type inner);
  static Type list(Type element);
  static Type object(std::vector<FieldDef> fields);
  static Type enumeration(std::vector<std::string> variants);

  TypeTag tag() const { return tag_; }
  bool is_scalar() const { return is_scalar_tag(tag_); }
  // The wrapped type of an Optional, the element type of a List.
  const Type& inner() const { return *inner_; }
  const std::vector<FieldDef>& fields() const { return *fields_; }
  const std::vector<std::string>& variants() const { return *variants_; }

  bool operator==(const Type& o) const;

 private:
  explicit Type(TypeTag tag) : tag_(tag) {}
  TypeTag tag_;
  std::shared_ptr<const Type> inner_;
  std::shared_ptr<const std::vector<FieldDef>> fields_;
  std::shared_ptr<const std::vector<std::string>> variants_;
};

class FieldPath {
 public:
  // Fails with InvalidFieldPath when the list is empty or a segment is empty.
  static Result<FieldPath> from_segments(std::vector<std::string> segments);
  // For paths already known to be valid (decoded and checked elsewhere, or literals in code).
  static FieldPath unchecked(std::vector<std::string> segments) { return FieldPath(std::move(segments)); }

  const std::vector<std::string>& segments() const { return segments_; }
  std::size_t size() const { return segments_.size(); }
  const std::string& first() const { return segments_.front(); }
  // Segments joined with ".".
  std::string dotted() const;
  // FieldPath(["a", "b"])
  std::string debug() const;
  // ["a", "b"]
  std::string segments_debug() const;
  bool is_proper_prefix_of(const FieldPath& longer) const;

  bool operator==(const FieldPath&) const = default;
  auto operator<=>(const FieldPath&) const = default;

 private:
  explicit FieldPath(std::vector<std::string> segments) : segments_(std::move(segments)) {}
  std::vector<std::string> segments_;
};

// Tag values are the bytes the catalog codec writes.
enum class ConstraintKind : std::uint8_t {
  MinI64 = 1,
  MaxI64 = 2,
  MinU64 = 3,
  MaxU64 = 4,
  MinF64 = 5,
  MaxF64 = 6,
  MinLength = 7,
  MaxLength = 8,
  Regex = 9,
  Email = 10,
  Url = 11,
  NonEmpty = 12,
};

// One extra check on a field. Only the member of the constraint's kind is meaningful; the others
// stay zero, so the defaulted equality is variant-and-payload equality.
struct Constraint {
  ConstraintKind kind;
  std::int64_t i64 = 0;      // MinI64, MaxI64
  std::uint64_t u64 = 0;     // MinU64, MaxU64, MinLength, MaxLength
  double f64 = 0;            // MinF64, MaxF64
  std::string pattern;       // Regex

  static Constraint with_i64(ConstraintKind kind, std::int64_t v) { return {.kind = kind, .i64 = v}; }
  static Constraint with_u64(ConstraintKind kind, std::uint64_t v) { return {.kind = kind, .u64 = v}; }
  static Constraint with_f64(ConstraintKind kind, double v) { return {.kind = kind, .f64 = v}; }
  static Constraint regex(std::string pattern) { return {.kind = ConstraintKind::Regex, .pattern = std::move(pattern)}; }
  static Constraint plain(ConstraintKind kind) { return {.kind = kind}; }

  bool operator==(const Constraint&) const = default;
};

struct FieldDef {
  FieldPath path;
  Type type;
  std::vector<Constraint> constraints;

  bool operator==(const FieldDef&) const = default;
};

enum class IndexKind : std::uint8_t { Unique = 0, NonUnique = 1 };

struct IndexDef {
  std::string name;
  FieldPath path;
  IndexKind kind;

  bool operator==(const IndexDef&) const = default;
};

std::string_view index_kind_name(IndexKind kind);

struct MigrationStep {
  enum class Kind { BackfillTopLevelField, BackfillFieldAtPath, RebuildIndexes };
  Kind kind;
  std::string field;                 // BackfillTopLevelField
  std::optional<FieldPath> path;     // BackfillFieldAtPath

  // "backfill_top_level_field:<name>", "backfill_field_at_path:<a.b>" or "rebuild_indexes".
  std::string text() const;
  bool operator==(const MigrationStep&) const = default;
};

struct SchemaChange {
  enum class Kind { Safe, NeedsMigration, Breaking };
  Kind kind = Kind::Safe;
  std::string reason;
  std::optional<std::string> top_level_field;  // NeedsMigration about a top-level field
  std::optional<FieldPath> path;               // NeedsMigration about a field
  std::optional<MigrationStep> step;           // NeedsMigration: the migration the change calls for

  static SchemaChange safe() { return {}; }
  static SchemaChange breaking(std::string reason) { return {.kind = Kind::Breaking, .reason = std::move(reason)}; }
  // "safe", "needs_migration" or "breaking".
  std::string_view kind_word() const;
  bool operator==(const SchemaChange&) const = default;
};

// The definition with exactly this path, or nullptr.
const FieldDef* find_field_def(std::span<const FieldDef> fields, const FieldPath& path);

// Paths non-empty, distinct, and none a proper prefix of another; does not descend into objects.
Status validate_field_defs(const std::vector<FieldDef>& fields);

inline constexpr std::size_t kMaxRegexPatternLen = 512;

// Refuses patterns longer than 512 bytes, with nested quantifiers or unbalanced parentheses.
Status reject_risky_regex_pattern(std::string_view pattern);

}  // namespace zarnith
