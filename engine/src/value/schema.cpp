/*
 * Builds schema types and field paths and checks field definitions and regex patterns. A Type is a
 * tag plus, for composites, one shared immutable payload: an inner type for Optional and List, a
 * field list for Object and variant names for Enum, so copying a Type shares these rather than
 * deep-copying them. A FieldPath is a non-empty list of non-empty segments. validate_field_defs
 * refuses empty segments, duplicate paths and paths that extend another path, and
 * reject_risky_regex_pattern gives a cheap syntactic screen before a pattern is accepted.
 */
#include "zarnith/schema.hpp"

#include <fmt/format.h>

#include <iterator>
#include <algorithm>
#include <set>

namespace zarnith {

Type Type::scalar(TypeTag tag) { return Type(tag); }

Type Type::optional(Type inner) {
  Type t(TypeTag::Optional);
  // The payload is held as a shared_ptr to const, so all copies of this Type point at the same
  // inner Type, which is never changed afterwards.
  t.inner_ = std::make_shared<const Type>(std::move(inner));
  return t;
}

Type Type::list(Type element) {
  Type t(TypeTag::List);
  t.inner_ = std::make_shared<const Type>(std::move(element));
  return t;
}

Type Type::object(std::vector<FieldDef> fields) {
  Type t(TypeTag::Object);
  t.fields_ = std::make_shared<const std::vector<FieldDef>>(std::move(fields));
  return t;
}

Type Type::enumeration(std::vector<std::string> variants) {
  Type t(TypeTag::Enum);
  t.variants_ = std::make_shared<const std::vector<std::string>>(std::move(variants));
  return t;
}

// Nested parts first compare by pointer, which skips the deep comparison when both Types share the
// same payload; Enum variants and Object fields compare in order.
bool Type::operator==(const Type& o) const {
  if (tag_ != o.tag_) return false;
  switch (tag_) {
    case TypeTag::Optional:
    case TypeTag::List: return inner_ == o.inner_ || *inner_ == *o.inner_;
    case TypeTag::Object: return fields_ == o.fields_ || *fields_ == *o.fields_;
    case TypeTag::Enum: return variants_ == o.variants_ || *variants_ == *o.variants_;
    case TypeTag::Bool:
    case TypeTag::Int64:
    case TypeTag::Uint64:
    case TypeTag::Float64:
    case TypeTag::String:
    case TypeTag::Bytes:
    case TypeTag::Uuid:
    case TypeTag::Timestamp: break;  // a scalar type is its tag alone
  }
  return true;
}

Result<FieldPath> FieldPath::from_segments(std::vector<std::string> segments) {
  // Refuses an empty list and any empty segment, so {"a", ""} is refused as well as {}.
  if (segments.empty()) return fail(SchemaError::simple(SchemaError::Kind::InvalidFieldPath));
  for (const auto& s : segments) {
    if (s.empty()) return fail(SchemaError::simple(SchemaError::Kind::InvalidFieldPath));
  }
  return FieldPath(std::move(segments));
}

// Joins segments with dots, so {"a", "b"} gives "a.b".
std::string FieldPath::dotted() const { return fmt::format("{}", fmt::join(segments_, ".")); }

std::string FieldPath::debug() const { return "FieldPath(" + segments_debug() + ")"; }

std::string FieldPath::segments_debug() const {
  std::string out = "[";
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(segments_[i]);
  }
  return out + "]";
}

// Compares whole segments, so [a] is a proper prefix of [a, b] but not of [ab], and a path is
// never a proper prefix of itself.
bool FieldPath::is_proper_prefix_of(const FieldPath& longer) const {
  return segments_.size() < longer.segments_.size() &&
         std::equal(segments_.begin(), segments_.end(), longer.segments_.begin());
}

// Any kind other than Unique reads as "NonUnique".
std::string_view index_kind_name(IndexKind kind) { return kind == IndexKind::Unique ? "Unique" : "NonUnique"; }

std::string_view SchemaChange::kind_word() const {
  switch (kind) {
    case Kind::Safe: return "safe";
    case Kind::NeedsMigration: return "needs_migration";
    case Kind::Breaking: return "breaking";
  }
  return "";
}

std::string MigrationStep::text() const {
  switch (kind) {
    case Kind::BackfillTopLevelField: return "backfill_top_level_field:" + field;
    case Kind::BackfillFieldAtPath: return "backfill_field_at_path:" + path->dotted();
    case Kind::RebuildIndexes: return "rebuild_indexes";
  }
  return "";
}

// Linear search for the first field whose path equals path exactly; nullptr when there is none.
const FieldDef* find_field_def(std::span<const FieldDef> fields, const FieldPath& path) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldDef& f) { return f.path == path; });
  return it == fields.end() ? nullptr : &*it;
}

// Every refusal carries the same InvalidFieldPath error, whether the cause is an empty segment, a
// duplicate or a prefix.
Status validate_field_defs(const std::vector<FieldDef>& fields) {
  auto invalid = [] { return fail(SchemaError::simple(SchemaError::Kind::InvalidFieldPath)); };
  for (const auto& f : fields) {
    if (f.path.segments().empty()) return invalid();
    for (const auto& s : f.path.segments()) {
      if (s.empty()) return invalid();
    }
  }
  std::set<FieldPath> seen;
  for (const auto& f : fields) {
    // insert returns false for a path that is already present, which is how duplicates are caught.
    if (!seen.insert(f.path).second) return invalid();
  }
  // In path order the extensions of a path directly follow it: a path that is not an extension
  // but sorts after the path differs from it in one of its segments and so also sorts after
  // every extension. Comparing neighbours therefore finds every prefix pair, in O(n log n).
  for (auto it = seen.begin(); it != seen.end(); ++it) {
    auto next = std::next(it);
    // With the paths [a], [a, b] and [b], the sorted neighbours [a] and [a, b] form a prefix pair,
    // so the list is refused.
    if (next != seen.end() && it->is_proper_prefix_of(*next)) return invalid();
  }
  return {};
}

// Screens a pattern by length, by bracket balance and by adjacent quantifier characters, without
// parsing it as a regex.
Status reject_risky_regex_pattern(std::string_view pattern) {
  auto refuse = [](std::string message) { return fail(ValidationError{{}, std::move(message)}); };
  if (pattern.size() > kMaxRegexPatternLen) {
    return refuse(fmt::format("regex pattern length {} exceeds maximum {}", pattern.size(), kMaxRegexPatternLen));
  }
  std::size_t depth = 0;
  bool after_quantifier = false;
  for (char c : pattern) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A ')' with no open '(' is ignored, so "a)" passes, while ")(" ends at depth 1 and is
      // refused.
      if (depth > 0) --depth;
    } else if (c == '*' || c == '+' || c == '?') {
      // Any two of '*', '+' and '?' in a row are refused, so "a+*" fails and so does the lazy form
      // "a*?".
      if (after_quantifier) return refuse("regex pattern contains nested quantifiers");
      after_quantifier = true;
    } else {
      after_quantifier = false;
    }
  }
  if (depth != 0) return refuse("regex pattern has unbalanced parentheses");
  return {};
}

}  // namespace zarnith
