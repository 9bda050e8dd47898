/*
 * Converts field and index definitions to and from JSON text using nlohmann::json. Readers parse
 * the text once and then walk each element recursively, returning either a value or a
 * human-readable message; the first message stops the whole read. A type is either a scalar name
 * string or an object with an "optional", "list", "object" or "enum" member, and a constraint is
 * an object keyed by a spelling from one shared table, which the writer also uses so that both
 * sides spell keys the same way. Indexes are read after the fields, since each index path must
 * resolve to a scalar field among them.
 */
#include "zarnith/schema_json.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/utf8.hpp"

namespace zarnith {
namespace {

using Json = nlohmann::json;

// A read result: the value, or a message describing why the JSON was refused.
template <class T>
using Read = std::expected<T, std::string>;

std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

// The JSON name of each scalar type; composite types have none.
std::optional<std::string_view> primitive_type_name(TypeTag tag) {
  switch (tag) {
    case TypeTag::Bool: return "bool";
    case TypeTag::Int64: return "int64";
    case TypeTag::Uint64: return "uint64";
    case TypeTag::Float64: return "float64";
    case TypeTag::String: return "string";
    case TypeTag::Bytes: return "bytes";
    case TypeTag::Uuid: return "uuid";
    case TypeTag::Timestamp: return "timestamp";
    case TypeTag::Optional:
    case TypeTag::List:
    case TypeTag::Object:
    case TypeTag::Enum: return std::nullopt;
  }
  return std::nullopt;
}

// The JSON value each constraint's payload takes.
enum class ConstraintPayload { I64, U64, F64, Pattern, True };

// Ties a constraint kind to its JSON key and to the payload kind that key carries.
struct ConstraintSpelling {
  ConstraintKind kind;
  std::string_view key;
  ConstraintPayload payload;
};

// One row per constraint kind, in kind order, which is also the order in which a reader tries the
// keys of a constraint object.
constexpr std::array<ConstraintSpelling, 12> kConstraintSpellings{{
    {ConstraintKind::MinI64, "min_i64", ConstraintPayload::I64},
    {ConstraintKind::MaxI64, "max_i64", ConstraintPayload::I64},
    {ConstraintKind::MinU64, "min_u64", ConstraintPayload::U64},
    {ConstraintKind::MaxU64, "max_u64", ConstraintPayload::U64},
    {ConstraintKind::MinF64, "min_f64", ConstraintPayload::F64},
    {ConstraintKind::MaxF64, "max_f64", ConstraintPayload::F64},
    {ConstraintKind::MinLength, "min_length", ConstraintPayload::U64},
    {ConstraintKind::MaxLength, "max_length", ConstraintPayload::U64},
    {ConstraintKind::Regex, "regex", ConstraintPayload::Pattern},
    {ConstraintKind::Email, "email", ConstraintPayload::True},
    {ConstraintKind::Url, "url", ConstraintPayload::True},
    {ConstraintKind::NonEmpty, "nonempty", ConstraintPayload::True},
}};

// Checked at compile time: kinds are numbered from 1, and row i must hold kind i + 1.
constexpr bool spellings_in_kind_order() {
  for (std::size_t i = 0; i < kConstraintSpellings.size(); ++i) {
    if (static_cast<std::size_t>(kConstraintSpellings[i].kind) != i + 1) return false;
  }
  return true;
}
static_assert(spellings_in_kind_order(), "kConstraintSpellings has one row per ConstraintKind, in kind order");

const ConstraintSpelling& spelling_of(ConstraintKind kind) {
  // Because of that order, MinI64, numbered 1, lives at row 0.
  return kConstraintSpellings[static_cast<std::size_t>(kind) - 1];
}

// A path is written as a JSON array of its segments, e.g. ["a", "b"].
Json path_to_json(const FieldPath& path) { return Json(path.segments()); }

// --- Reading -------------------------------------------------------------------------------------

// Types nested deeper than this are refused before reading them recursively could exhaust the
// stack. Registration refuses far shallower types anyway (the catalog holds at most 33 levels), so
// the limit decides nothing but which message a hopeless document gets.
constexpr std::size_t kMaxReadTypeDepth = 1000;

// Parse errors are caught here and turned into a message, so no exception leaves the readers.
Read<Json> parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    // what() starts with the library's error id in brackets, which tells the reader nothing.
    std::string_view reason = error.what();
    // Text up to and including the first "] " is dropped only when the message starts with '[';
    // any other message is kept whole.
    if (std::size_t end = reason.find("] "); reason.starts_with('[') && end != std::string_view::npos) {
      reason.remove_prefix(end + 2);
    }
    return refuse(std::string(reason));
  }
}

// The elements of an array of strings; nothing for any other value.
std::optional<std::vector<std::string>> string_array(const Json& value) {
  // One non-string element rejects the whole array; an empty array gives an empty vector.
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

Read<FieldPath> path_from_segments(std::vector<std::string> segments) {
  // Reuses the FieldPath rule against empty paths and segments, turning its error into display
  // text.
  Result<FieldPath> path = FieldPath::from_segments(std::move(segments));
  if (!path) return refuse(path.error().display());
  return std::move(*path);
}

// The member `key` of an object, or nullptr.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Read<FieldDef> field_def_from_json_value(const Json& value, std::size_t depth);

Read<Type> type_from_json_value(const Json& value, std::size_t depth) {
  // The depth count rises by one for each optional, list or object level.
  if (depth > kMaxReadTypeDepth) return refuse(fmt::format("\"type\" nests more than {} levels", kMaxReadTypeDepth));
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    // Tries each tag value from 0 up to Timestamp; composite tags have no JSON name and can never
    // match a string.
    for (std::uint8_t tag = 0; tag <= static_cast<std::uint8_t>(TypeTag::Timestamp); ++tag) {
      if (primitive_type_name(static_cast<TypeTag>(tag)) == name) return Type::scalar(static_cast<TypeTag>(tag));
    }
    return refuse("unknown primitive type " + debug_quote(name));
  }
  if (!value.is_object()) return refuse("\"type\" must be a string or object");
  // The members are tried in a fixed order, so an object holding both "list" and "optional" reads
  // as optional.
  if (const Json* inner = member(value, "optional")) {
    Read<Type> type = type_from_json_value(*inner, depth + 1);
    if (!type) return refuse(std::move(type.error()));
    return Type::optional(std::move(*type));
  }
  if (const Json* element = member(value, "list")) {
    Read<Type> type = type_from_json_value(*element, depth + 1);
    if (!type) return refuse(std::move(type.error()));
    return Type::list(std::move(*type));
  }
  // An "object" member that is not an array falls through, ending in the unsupported-shape message
  // unless an "enum" member matches.
  if (const Json* members = member(value, "object"); members && members->is_array()) {
    std::vector<FieldDef> fields;
    fields.reserve(members->size());
    for (const Json& element : *members) {
      // The nested field gets depth + 1 and hands that same depth to its own type reader.
      Read<FieldDef> field = field_def_from_json_value(element, depth + 1);
      if (!field) return refuse(std::move(field.error()));
      fields.push_back(std::move(*field));
    }
    return Type::object(std::move(fields));
  }
  if (const Json* variants = member(value, "enum"); variants && variants->is_array()) {
    std::optional<std::vector<std::string>> names = string_array(*variants);
    if (!names) return refuse("enum variant must be a string");
    return Type::enumeration(std::move(*names));
  }
  return refuse("unsupported \"type\" shape");
}

// The constraint that `key` of a constraint object spells, when its value has the kind the key needs.
std::optional<Constraint> constraint_from_member(const ConstraintSpelling& spelling, const Json& value) {
  switch (spelling.payload) {
    case ConstraintPayload::I64:
      // A non-negative integer is held as unsigned; one above the int64 maximum, such as
      // 9223372036854775808, is refused.
      if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return Constraint::with_i64(spelling.kind, static_cast<std::int64_t>(n));
      }
      // Negative integers arrive here as signed; floats and other kinds are refused.
      if (value.is_number_integer()) return Constraint::with_i64(spelling.kind, value.get<std::int64_t>());
      return std::nullopt;
    case ConstraintPayload::U64:
      // Negative integers are refused here, apart from the zero handled below.
      if (value.is_number_unsigned()) return Constraint::with_u64(spelling.kind, value.get<std::uint64_t>());
      // "-0" parses as a signed zero.
      if (value.is_number_integer() && value.get<std::int64_t>() == 0) return Constraint::with_u64(spelling.kind, 0);
      return std::nullopt;
    case ConstraintPayload::F64:
      // Any JSON number is accepted, with integers converted to double.
      if (value.is_number()) return Constraint::with_f64(spelling.kind, value.get<double>());
      return std::nullopt;
    case ConstraintPayload::Pattern:
      if (value.is_string()) return Constraint::regex(value.get<std::string>());
      return std::nullopt;
    case ConstraintPayload::True:
      // Only true spells these flags; false is refused like any other payload.
      if (value.is_boolean() && value.get<bool>()) return Constraint::plain(spelling.kind);
      return std::nullopt;
  }
  return std::nullopt;
}

Read<std::vector<Constraint>> constraints_from_json_value(const Json& value) {
  // Every element must be an object that some table key reads; any failure ends the whole read.
  if (!value.is_array()) return refuse("\"constraints\" must be an array");
  std::vector<Constraint> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_object()) return refuse("each constraint must be a JSON object");
    std::optional<Constraint> constraint;
    // Keys are tried in table order and the first one with an acceptable payload wins; a key whose
    // payload has the wrong kind falls through to later keys, and keys not in the table are
    // ignored. For example, {"min_i64": "x", "nonempty": true} reads as NonEmpty.
    for (const ConstraintSpelling& spelling : kConstraintSpellings) {
      if (const Json* payload = member(element, spelling.key)) constraint = constraint_from_member(spelling, *payload);
      if (constraint) break;
    }
    // An object with no recognised key, or none with a fitting payload, is refused.
    if (!constraint) return refuse("unknown constraint shape");
    out.push_back(std::move(*constraint));
  }
  return out;
}

// Reads "path", then "type", then the optional "constraints"; the first failure is reported, and
// members beyond these three are ignored.
Read<FieldDef> field_def_from_json_value(const Json& value, std::size_t depth) {
  if (!value.is_object()) return refuse("each field must be a JSON object");
  const Json* path_json = member(value, "path");
  if (!path_json) return refuse("missing \"path\"");
  std::optional<std::vector<std::string>> segments = string_array(*path_json);
  if (!segments) return refuse("\"path\" must be an array of strings");
  Read<FieldPath> path = path_from_segments(std::move(*segments));
  if (!path) return refuse(std::move(path.error()));

  const Json* type_json = member(value, "type");
  if (!type_json) return refuse("missing \"type\"");
  // The field does not add a level itself; the caller has already counted it.
  Read<Type> type = type_from_json_value(*type_json, depth);
  if (!type) return refuse(std::move(type.error()));

  FieldDef field{.path = std::move(*path), .type = std::move(*type), .constraints = {}};
  // A missing "constraints" member leaves the list empty, which matches the writer leaving out an
  // empty list.
  if (const Json* constraints = member(value, "constraints")) {
    Read<std::vector<Constraint>> read = constraints_from_json_value(*constraints);
    if (!read) return refuse(std::move(read.error()));
    field.constraints = std::move(*read);
  }
  return field;
}

// The type an index path names: the field with exactly that path, or else the top-level field of
// its first segment followed member by member through Object types (and any Optional around them).
const Type* indexed_type(std::span<const FieldDef> fields, const FieldPath& path) {
  if (const FieldDef* exact = find_field_def(fields, path)) return &exact->type;
  // When no field has the whole path, the walk starts from the top-level field named by the first
  // segment.
  const FieldDef* top = find_field_def(fields, FieldPath::unchecked({path.first()}));
  if (!top) return nullptr;
  const Type* type = &top->type;
  for (std::size_t i = 1; i < path.size(); ++i) {
    while (type->tag() == TypeTag::Optional) type = &type->inner();
    if (type->tag() != TypeTag::Object) return nullptr;
    const FieldDef* next = nullptr;
    for (const FieldDef& m : type->fields()) {
      // Members are matched on their first segment only.
      if (m.path.first() == path.segments()[i]) {
        next = &m;
        break;
      }
    }
    if (!next) return nullptr;
    type = &next->type;
  }
  return type;
}

// The kind must be a string: "unique" gives Unique, and both "index" and "non_unique" give
// NonUnique.
Read<IndexKind> index_kind_from_json(const Json* value, const std::string& name) {
  if (!value || !value->is_string()) return refuse("index missing \"kind\" or kind is not a string");
  const auto& word = value->get_ref<const std::string&>();
  if (word == "unique") return IndexKind::Unique;
  if (word == "index" || word == "non_unique") return IndexKind::NonUnique;
  return refuse(fmt::format("index {}: kind must be \"unique\", \"index\", or \"non_unique\" (got {})",
                            debug_quote(name), debug_quote(word)));
}

// Checks in order the name, the path and its resolved type, then the kind; earlier holds the
// indexes already accepted, for the duplicate-name check.
Read<IndexDef> index_def_from_json_value(const Json& value, std::span<const IndexDef> earlier,
                                         std::span<const FieldDef> fields) {
  if (!value.is_object()) return refuse("each index must be a JSON object");
  const Json* name_json = member(value, "name");
  if (!name_json || !name_json->is_string()) return refuse("index missing \"name\" or name is not a string");
  // The name is trimmed before the empty and duplicate checks, so " x" and "x" count as the same
  // name.
  std::string name(trim_unicode_whitespace(name_json->get_ref<const std::string&>()));
  if (name.empty()) return refuse("index \"name\" must be non-empty");
  for (const IndexDef& other : earlier) {
    if (other.name == name) return refuse("duplicate index name " + debug_quote(name));
  }

  const Json* path_json = member(value, "path");
  if (!path_json) return refuse("index missing \"path\"");
  std::optional<std::vector<std::string>> segments = string_array(*path_json);
  if (!segments) return refuse("index \"path\" must be an array of strings");
  Read<FieldPath> path = path_from_segments(std::move(*segments));
  if (!path) return refuse(std::move(path.error()));

  const Type* type = indexed_type(fields, *path);
  if (!type) return refuse(fmt::format("index {} path does not match any field in fields_json", debug_quote(name)));
  while (type->tag() == TypeTag::Optional) type = &type->inner();
  if (type->tag() == TypeTag::List || type->tag() == TypeTag::Object) {
    return refuse(fmt::format("index {} path must resolve to a scalar field (not list or object root)",
                              debug_quote(name)));
  }

  Read<IndexKind> kind = index_kind_from_json(member(value, "kind"), name);
  if (!kind) return refuse(std::move(kind.error()));
  return IndexDef{.name = std::move(name), .path = std::move(*path), .kind = *kind};
}

}  // namespace

// --- Writing -------------------------------------------------------------------------------------

Json ty_to_json(const Type& type) {
  // Scalars are written as their name string, and composites as a one-member object that
  // type_from_json_value reads back.
  if (std::optional<std::string_view> name = primitive_type_name(type.tag())) return *name;
  switch (type.tag()) {
    case TypeTag::Optional: return Json{{"optional", ty_to_json(type.inner())}};
    case TypeTag::List: return Json{{"list", ty_to_json(type.inner())}};
    case TypeTag::Object: return Json{{"object", fields_to_json(type.fields())}};
    case TypeTag::Enum: return Json{{"enum", type.variants()}};
    case TypeTag::Bool:
    case TypeTag::Int64:
    case TypeTag::Uint64:
    case TypeTag::Float64:
    case TypeTag::String:
    case TypeTag::Bytes:
    case TypeTag::Uuid:
    case TypeTag::Timestamp: break;  // named above
  }
  return nullptr;
}

Json constraint_to_json(const Constraint& c) {
  // The key and payload come from the same table the reader uses, so a written constraint reads
  // back as the same kind.
  const ConstraintSpelling& spelling = spelling_of(c.kind);
  switch (spelling.payload) {
    case ConstraintPayload::I64: return Json{{spelling.key, c.i64}};
    case ConstraintPayload::U64: return Json{{spelling.key, c.u64}};
    case ConstraintPayload::F64: return Json{{spelling.key, c.f64}};
    case ConstraintPayload::Pattern: return Json{{spelling.key, c.pattern}};
    case ConstraintPayload::True: return Json{{spelling.key, true}};
  }
  return Json::object();
}

Json field_to_json(const FieldDef& field) {
  Json out{{"path", path_to_json(field.path)}, {"type", ty_to_json(field.type)}};
  // An empty constraint list is left out rather than written as [].
  if (!field.constraints.empty()) {
    Json constraints = Json::array();
    for (const auto& c : field.constraints) constraints.push_back(constraint_to_json(c));
    out["constraints"] = std::move(constraints);
  }
  return out;
}

Json fields_to_json(std::span<const FieldDef> fields) {
  Json out = Json::array();
  for (const auto& field : fields) out.push_back(field_to_json(field));
  return out;
}

Json index_to_json(const IndexDef& index) {
  // NonUnique is always written as "index", one of the two words the reader accepts for it.
  return Json{{"kind", index.kind == IndexKind::Unique ? "unique" : "index"},
              {"name", index.name},
              {"path", path_to_json(index.path)}};
}

Json indexes_to_json(std::span<const IndexDef> indexes) {
  Json out = Json::array();
  for (const auto& index : indexes) out.push_back(index_to_json(index));
  return out;
}

std::string schema_to_fields_json(std::span<const FieldDef> fields) { return json_text(fields_to_json(fields)); }

std::string schema_to_indexes_json(std::span<const IndexDef> indexes) { return json_text(indexes_to_json(indexes)); }

// Type depth starts at 0 for each top-level field.
std::expected<std::vector<FieldDef>, std::string> fields_from_json(std::string_view text) {
  Read<Json> document = parse(text);
  if (!document) return refuse(std::move(document.error()));
  if (!document->is_array()) return refuse("fields_json must be a JSON array");
  std::vector<FieldDef> fields;
  fields.reserve(document->size());
  for (const Json& element : *document) {
    Read<FieldDef> field = field_def_from_json_value(element, 0);
    if (!field) return refuse(std::move(field.error()));
    fields.push_back(std::move(*field));
  }
  return fields;
}

std::expected<std::vector<IndexDef>, std::string> indexes_from_json(std::string_view text,
                                                                    std::span<const FieldDef> fields) {
  Read<Json> document = parse(text);
  if (!document) return refuse(std::move(document.error()));
  if (!document->is_array()) return refuse("indexes_json must be a JSON array");
  std::vector<IndexDef> indexes;
  indexes.reserve(document->size());
  for (const Json& element : *document) {
    // The indexes accepted so far are passed in so that a repeated name is refused; the fields
    // must already have been read.
    Read<IndexDef> index = index_def_from_json_value(element, indexes, fields);
    if (!index) return refuse(std::move(index.error()));
    indexes.push_back(std::move(*index));
  }
  return indexes;
}

}  // namespace zarnith
