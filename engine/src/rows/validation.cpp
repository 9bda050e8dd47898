/*
 * Checks row values against their declared types and constraints. Validator walks one value down
 * its type and keeps the path of the Object members and List elements it has entered, so an error
 * names where the check failed. A field's constraints run after its type check passes, and Regex
 * constraints compile through one process-wide cache. The two row checks differ in shape:
 * validate_top_level_row matches the row's own names against one-segment fields, while
 * validate_multiseg_row first rejects any leaf that no field path names, then looks up each field
 * along its full path.
 */
#include "rows/validation.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "record/payload_common.hpp"
#include "rows/row_paths.hpp"

namespace zarnith {
namespace {

// Shortest round-trip digits in plain notation: 0.1, -1, 1e21 as 1000000000000000000000.
std::string plain_decimal(double d) {
  char buf[400];  // the longest, the smallest subnormal, takes 326 characters
  // Fixed format with no precision gives the shortest digits that read back to the same double and
  // never uses an exponent, so 1e21 prints all 22 digits; the buffer holds the longest such
  // output, so only the end pointer is read from the result.
  auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, result.ptr);
}

// Maps a pattern's text to its compiled RE2 and is shared by every Validator in the process. It
// holds at most kRegexCacheCapacity entries: reaching that limit empties it whole rather than
// evicting one entry, and because entries are shared pointers, a caller still holding one keeps a
// working pattern.
class RegexCache {
 public:
  // The compiled pattern, or RE2's description of why it does not compile. Two threads may compile
  // the same pattern at once; the first entry inserted stays, the other copy serves its own call.
  std::expected<std::shared_ptr<const re2::RE2>, std::string> compile(const std::string& pattern) {
    {
      // Only the lookup runs under the lock; compiling happens outside it, so one slow pattern
      // does not stall other threads' lookups.
      std::lock_guard lock(mutex_);
      if (auto it = entries_.find(pattern); it != entries_.end()) return it->second;
    }
    re2::RE2::Options options;
    // With logging off, a bad pattern is reported only through error(), which becomes the
    // unexpected value.
    options.set_log_errors(false);
    auto compiled = std::make_shared<const re2::RE2>(pattern, options);
    // A pattern that fails to compile is not stored, so every check against it compiles it again
    // and returns the same error.
    if (!compiled->ok()) return std::unexpected(compiled->error());
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kRegexCacheCapacity) entries_.clear();
    // try_emplace leaves in place an entry a racing thread already inserted; this call still
    // returns its own compiled copy.
    entries_.try_emplace(pattern, compiled);
    return compiled;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> entries_;
};

// A function-local static, built once on first use; the language makes that initialisation
// thread-safe.
RegexCache& regex_cache() {
  static RegexCache cache;
  return cache;
}

// The message for a value whose kind differs from a declared scalar type; the composite and enum
// tags fall through to a generic message.
const char* expected_scalar_message(TypeTag tag) {
  switch (tag) {
    case TypeTag::Bool: return "expected bool";
    case TypeTag::Int64: return "expected int64";
    case TypeTag::Uint64: return "expected uint64";
    case TypeTag::Float64: return "expected float64";
    case TypeTag::String: return "expected string";
    case TypeTag::Bytes: return "expected bytes";
    case TypeTag::Uuid: return "expected uuid";
    case TypeTag::Timestamp: return "expected timestamp";
    case TypeTag::Optional:
    case TypeTag::List:
    case TypeTag::Object:
    case TypeTag::Enum: break;  // checked by their own rules, never as a scalar
  }
  return "expected scalar";
}

// The values length constraints apply to: texts and byte strings by bytes, lists by elements.
struct SizedValue {
  const char* kind;
  std::uint64_t length;
};

// Lists are tested first. Among scalars only String and Bytes have a length, so a number gives
// nothing and the caller reports the constraint as misapplied. A string's length is its byte
// count: "é" in UTF-8 counts 2.
std::optional<SizedValue> sized_value(const RowValue& value) {
  if (const RowValue::List* items = value.list()) return SizedValue{"list", items->size()};
  if (const ScalarValue* scalar = value.scalar()) {
    if (const std::string* text = scalar->get_if<std::string>()) return SizedValue{"string", text->size()};
    if (const Bytes* bytes = scalar->get_if<Bytes>()) return SizedValue{"bytes", bytes->size()};
  }
  return std::nullopt;
}

// The T held by a scalar value, or null for a non-scalar or a scalar of another kind; an Int64
// constraint on a Uint64 value therefore sees null, with no conversion.
template <class T>
const T* scalar_payload(const RowValue& value) {
  const ScalarValue* scalar = value.scalar();
  return scalar ? scalar->get_if<T>() : nullptr;
}

// Formats the variants for an error as a bracketed, comma-separated list of quoted names; an empty
// list gives [].
std::string enum_variants_debug(const std::vector<std::string>& variants) {
  std::string out = "[";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(variants[i]);
  }
  return out + "]";
}

// Walks a value along its type, keeping the current path: the caller's path, borrowed, then one
// segment pushed per Object member or List element entered and popped on the way out, so the path
// is copied only into an error and a valid scalar allocates nothing.
class Validator {
 public:
  // The span is borrowed, so the caller's path must outlive the Validator.
  explicit Validator(std::span<const std::string> path) : base_(path) {}

  // A declared Optional accepts Null and skips its constraints; otherwise its inner type is
  // checked with no constraints, and the field's constraints then run once on the whole value.
  // List elements are checked against the element type without constraints, which apply to the
  // list itself.
  Status check(const Type& declared, std::span<const Constraint> constraints, const RowValue& value) {
    switch (declared.tag()) {
      case TypeTag::Optional:
        if (value.is_null()) return {};
        ZARNITH_CHECK(check(declared.inner(), {}, value));
        return check_constraints(constraints, value);
      case TypeTag::List: {
        const RowValue::List* items = value.list();
        if (!items) return invalid("expected list");
        for (std::size_t i = 0; i < items->size(); ++i) {
          // Each element's path segment is its index in decimal, so the third element of tags
          // fails at tags, 2.
          ZARNITH_CHECK(below(std::to_string(i), [&] { return check(declared.inner(), {}, (*items)[i]); }));
        }
        return check_constraints(constraints, value);
      }
      case TypeTag::Object: return object(declared.fields(), constraints, value);
      case TypeTag::Enum: {
        // Enums are held as String scalars; a value must equal one variant exactly, byte for byte.
        const std::string* text = scalar_payload<std::string>(value);
        if (!text) return invalid("expected string (enum)");
        const auto& variants = declared.variants();
        if (std::find(variants.begin(), variants.end(), *text) == variants.end()) {
          return invalid(fmt::format("enum value must be one of {}", enum_variants_debug(variants)));
        }
        return check_constraints(constraints, value);
      }
      case TypeTag::Bool:
      case TypeTag::Int64:
      case TypeTag::Uint64:
      case TypeTag::Float64:
      case TypeTag::String:
      case TypeTag::Bytes:
      case TypeTag::Uuid:
      case TypeTag::Timestamp: {
        const ScalarValue* scalar = value.scalar();
        // The tag must match exactly: an Int64 value in a Float64 field is rejected, with no
        // widening.
        if (!scalar || scalar->tag() != declared.tag()) return invalid(expected_scalar_message(declared.tag()));
        return check_constraints(constraints, value);
      }
    }
    // Reached only by a tag value outside the cases above.
    return invalid(expected_scalar_message(declared.tag()));
  }

  // Constraints run in their listed order, and the first failure is the one returned.
  Status check_constraints(std::span<const Constraint> constraints, const RowValue& value) {
    for (const Constraint& c : constraints) ZARNITH_CHECK(constraint(c, value));
    return {};
  }

 private:
  // The only place the path is copied: the borrowed base followed by the segments pushed below it.
  std::unexpected<DbError> invalid(std::string message) const {
    std::vector<std::string> path;
    path.reserve(base_.size() + below_.size());
    path.insert(path.end(), base_.begin(), base_.end());
    path.insert(path.end(), below_.begin(), below_.end());
    return fail(ValidationError{std::move(path), std::move(message)});
  }

  // Runs `step` with `segment` appended to the current path.
  template <class Step>
  Status below(std::string segment, Step&& step) {
    // The segment is popped whatever step returns, so the path is right for the next sibling.
    below_.push_back(std::move(segment));
    Status status = step();
    below_.pop_back();
    return status;
  }

  // Declared members are checked first, then any member not declared is rejected, and the object's
  // own constraints run last; the first failure stops the walk.
  Status object(const std::vector<FieldDef>& member_defs, std::span<const Constraint> constraints,
                const RowValue& value) {
    const RowValue::Object* members = value.object();
    if (!members) return invalid("expected object");
    // An absent member is checked as this Null, which only an Optional type accepts; a missing
    // required member has already been reported as missing by the line above.
    static const RowValue kAbsent = RowValue::null();
    for (const FieldDef& member : member_defs) {
      const std::string& name = member.path.first();
      auto it = members->find(name);
      if (it == members->end() && member.type.tag() != TypeTag::Optional) {
        return below(name, [&]() -> Status { return invalid("missing object field"); });
      }
      const RowValue& member_value = it == members->end() ? kAbsent : it->second;
      ZARNITH_CHECK(below(name, [&] { return check(member.type, member.constraints, member_value); }));
    }
    // Each member scans all declared names, so the cost is members times declarations; the first
    // undeclared member in the map's iteration order is the one reported.
    for (const auto& [name, member_value] : *members) {
      bool declared = std::any_of(member_defs.begin(), member_defs.end(),
                                  [&](const FieldDef& member) { return member.path.first() == name; });
      if (!declared) return below(name, [&]() -> Status { return invalid("unknown field in object"); });
    }
    return check_constraints(constraints, value);
  }

  // `show` formats the numbers, and runs only when the check fails.
  template <class T, class Show>
  Status bound(bool is_minimum, T value, T limit, Show show) {
    // Bounds are inclusive: with MinI64 5, the value 5 passes and 4 fails. show formats both
    // numbers only on failure.
    if (is_minimum ? value < limit : value > limit) {
      return invalid(fmt::format("value {} is {} {}", show(value), is_minimum ? "below minimum" : "above maximum",
                                 show(limit)));
    }
    return {};
  }

  // A constraint whose kind does not fit the value's payload fails with a message naming the type
  // it needs, rather than passing.
  Status constraint(const Constraint& c, const RowValue& value) {
    using K = ConstraintKind;
    switch (c.kind) {
      case K::MinI64:
      case K::MaxI64: {
        bool is_minimum = c.kind == K::MinI64;
        const std::int64_t* v = scalar_payload<std::int64_t>(value);
        if (!v) return invalid(is_minimum ? "MinI64 constraint requires int64" : "MaxI64 constraint requires int64");
        return bound(is_minimum, *v, c.i64, [](std::int64_t n) { return fmt::to_string(n); });
      }
      case K::MinU64:
      case K::MaxU64: {
        bool is_minimum = c.kind == K::MinU64;
        const std::uint64_t* v = scalar_payload<std::uint64_t>(value);
        if (!v) return invalid(is_minimum ? "MinU64 constraint requires uint64" : "MaxU64 constraint requires uint64");
        return bound(is_minimum, *v, c.u64, [](std::uint64_t n) { return fmt::to_string(n); });
      }
      case K::MinF64:
      case K::MaxF64: {
        bool is_minimum = c.kind == K::MinF64;
        const double* v = scalar_payload<double>(value);
        if (!v) {
          return invalid(is_minimum ? "MinF64 constraint requires float64" : "MaxF64 constraint requires float64");
        }
        // A NaN on either side compares false and so passes.
        return bound(is_minimum, *v, c.f64, plain_decimal);
      }
      case K::MinLength:
      case K::MaxLength: {
        bool is_minimum = c.kind == K::MinLength;
        std::optional<SizedValue> sized = sized_value(value);
        if (!sized) {
          return invalid(is_minimum ? "MinLength applies to string, bytes, or list"
                                    : "MaxLength applies to string, bytes, or list");
        }
        // These bounds are inclusive too: MaxLength 3 accepts "abc" (length 3) and rejects "abcd"
        // (length 4).
        if (is_minimum ? sized->length < c.u64 : sized->length > c.u64) {
          return invalid(fmt::format("{} length {} is {} {}", sized->kind, sized->length,
                                     is_minimum ? "below minimum" : "above maximum", c.u64));
        }
        return {};
      }
      case K::Regex: {
        const std::string* text = scalar_payload<std::string>(value);
        if (!text) return invalid("Regex constraint requires string");
        // The pattern is screened on every check before the cache is consulted, so a cached
        // pattern is screened again each time.
        ZARNITH_CHECK(reject_risky_regex_pattern(c.pattern));
        auto compiled = regex_cache().compile(c.pattern);
        if (!compiled) return invalid(fmt::format("invalid regex in schema: {}", compiled.error()));
        // PartialMatch succeeds when the pattern matches anywhere in the text: the pattern b
        // matches abc unless it is anchored with ^ and $.
        if (!re2::RE2::PartialMatch(*text, **compiled)) return invalid("string does not match regex");
        return {};
      }
      case K::Email: {
        const std::string* text = scalar_payload<std::string>(value);
        if (!text) return invalid("Email constraint requires string");
        // Only the presence of an @ and a dot anywhere is required; their order and positions are
        // not looked at.
        if (text->find('@') == std::string::npos || text->find('.') == std::string::npos) {
          return invalid("string is not a valid email shape");
        }
        return {};
      }
      case K::Url: {
        const std::string* text = scalar_payload<std::string>(value);
        if (!text) return invalid("Url constraint requires string");
        if (!text->starts_with("http://") && !text->starts_with("https://")) {
          return invalid("string must be an http(s) URL");
        }
        return {};
      }
      case K::NonEmpty: {
        std::optional<SizedValue> sized = sized_value(value);
        if (!sized) return invalid("NonEmpty applies to string, bytes, or list.");
        if (sized->length == 0) return invalid(fmt::format("{} must be non-empty", sized->kind));
        return {};
      }
    }
    // A kind value outside those listed imposes nothing.
    return {};
  }

  std::span<const std::string> base_;
  // Segments entered below base_, pushed and popped by below().
  std::vector<std::string> below_;
};

bool is_optional(const FieldDef& def) { return def.type.tag() == TypeTag::Optional; }

ValidationError invalid_at(std::span<const std::string> path, std::string message) {
  return ValidationError{{path.begin(), path.end()}, std::move(message)};
}

}  // namespace

// Checks one value whose position is path; errors carry that path plus the segments entered within
// the value.
Status validate_value(std::span<const std::string> path, const Type& declared, std::span<const Constraint> constraints,
                      const RowValue& value) {
  return Validator(path).check(declared, constraints, value);
}

// Whether checking a value could fail beyond decoding it: true when a constraint exists anywhere
// in the type, or when it contains an Enum, whose membership must be tested. Optional<List<Int64>>
// with no constraints gives false; an Object with one Enum member gives true.
bool has_value_rules(const Type& declared, std::span<const Constraint> constraints) {
  if (!constraints.empty()) return true;
  const TypeTag tag = declared.tag();
  if (tag == TypeTag::Optional || tag == TypeTag::List) return has_value_rules(declared.inner(), {});
  if (tag == TypeTag::Object) {
    return std::ranges::any_of(declared.fields(),
                               [](const FieldDef& member) { return has_value_rules(member.type, member.constraints); });
  }
  return tag == TypeTag::Enum;  // a scalar kind has no rule of its own
}

// Runs only the constraints, with no type check; a constraint that does not fit the value still
// fails by kind.
Status apply_constraints(std::span<const std::string> path, std::span<const Constraint> constraints,
                         const RowValue& value) {
  return Validator(path).check_constraints(constraints, value);
}

// First, every name in the row must be a declared one-segment field, the primary key included.
// Then each non-key field must be present unless it is Optional, may be Null only when Optional,
// and is validated by type and constraints.
Status validate_top_level_row(std::span<const FieldDef> fields, std::string_view pk_name, const RowTree& row) {
  for (const auto& [name, value] : row) {
    bool declared = std::any_of(fields.begin(), fields.end(), [&](const FieldDef& def) {
      return def.path.size() == 1 && def.path.first() == name;
    });
    // The error path is just the unknown name.
    if (!declared) return fail(invalid_at(std::span(&name, 1), "unknown field"));
  }
  for (const FieldDef& def : fields) {
    // The primary key's value is not checked here.
    if (is_primary_key_def(def, pk_name)) continue;
    const std::vector<std::string>& path = def.path.segments();
    auto it = row.find(def.path.first());
    if (it == row.end()) {
      if (!is_optional(def)) return fail(invalid_at(path, "missing field"));
      continue;
    }
    // An explicit Null for a required field gets its own message before its type is looked at.
    if (it->second.is_null() && !is_optional(def)) return fail(invalid_at(path, "unexpected null for required field"));
    ZARNITH_CHECK(validate_value(path, def.type, def.constraints, it->second));
  }
  return {};
}

// A leaf is unknown unless it lies under the primary-key name or its full path equals some non-key
// field's path: with the field a.b, the row {a: {b: 1, c: 2}} reports a.c. Unlike the top-level
// check, this fails with a schema error naming the dotted path.
Status validate_unknown_fields_for_multiseg_schema(std::span<const FieldDef> fields, std::string_view pk_name,
                                                   const RowTree& row) {
  auto unknown = find_leaf_path(row, [&](std::span<const std::string> leaf) {
    if (leaf.front() == pk_name) return false;
    return std::none_of(fields.begin(), fields.end(), [&](const FieldDef& def) {
      return !is_primary_key_def(def, pk_name) && std::ranges::equal(def.path.segments(), leaf);
    });
  });
  if (unknown) {
    return fail(SchemaError::named(SchemaError::Kind::RowUnknownField, fmt::format("{}", fmt::join(*unknown, "."))));
  }
  return {};
}

Status validate_multiseg_row(std::span<const FieldDef> fields, std::string_view pk_name, const RowTree& row) {
  ZARNITH_CHECK(validate_unknown_fields_for_multiseg_schema(fields, pk_name, row));
  for (const FieldDef& def : fields) {
    if (is_primary_key_def(def, pk_name)) continue;
    const std::vector<std::string>& path = def.path.segments();
    // Looked up along every segment, so the value may sit inside nested Objects.
    const RowValue* value = find_row_value(row, path);
    if (!value) {
      // A missing required field is a schema error with the dotted path here, where the top-level
      // check gives a validation error.
      if (!is_optional(def)) return fail(SchemaError::named(SchemaError::Kind::RowMissingField, def.path.dotted()));
      continue;
    }
    if (value->is_null() && !is_optional(def)) return fail(invalid_at(path, "unexpected null for required field"));
    ZARNITH_CHECK(validate_value(path, def.type, def.constraints, *value));
  }
  return {};
}

// Only a Float64 key is checked; NaN and both infinities fail, with an empty error path.
Status ensure_pk_scalar_finite(const ScalarValue& primary_key) {
  const double* d = primary_key.get_if<double>();
  if (d && !std::isfinite(*d)) {
    return fail(ValidationError{{}, "primary key float must be finite (not NaN or infinity)"});
  }
  return {};
}

// The number of compiled patterns currently cached.
std::size_t regex_cache_size() { return regex_cache().size(); }

}  // namespace zarnith
