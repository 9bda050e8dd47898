#include "zarnith/schema_json.hpp"

namespace zarnith {
namespace {

using Json = nlohmann::json;

Json path_to_json(const FieldPath& path) { return Json(path.segments()); }

}  // namespace

Json ty_to_json(const Type& type) {
  switch (type.tag()) {
    case TypeTag::Bool: return "bool";
    case TypeTag::Int64: return "int64";
    case TypeTag::Uint64: return "uint64";
    case TypeTag::Float64: return "float64";
    case TypeTag::String: return "string";
    case TypeTag::Bytes: return "bytes";
    case TypeTag::Uuid: return "uuid";
    case TypeTag::Timestamp: return "timestamp";
    case TypeTag::Optional: return Json{{"optional", ty_to_json(type.inner())}};
    case TypeTag::List: return Json{{"list", ty_to_json(type.inner())}};
    case TypeTag::Object: return Json{{"object", fields_to_json(type.fields())}};
    case TypeTag::Enum: return Json{{"enum", type.variants()}};
  }
  return nullptr;
}

Json constraint_to_json(const Constraint& c) {
  switch (c.kind) {
    case ConstraintKind::MinI64: return Json{{"min_i64", c.i64}};
    case ConstraintKind::MaxI64: return Json{{"max_i64", c.i64}};
    case ConstraintKind::MinU64: return Json{{"min_u64", c.u64}};
    case ConstraintKind::MaxU64: return Json{{"max_u64", c.u64}};
    case ConstraintKind::MinF64: return Json{{"min_f64", c.f64}};
    case ConstraintKind::MaxF64: return Json{{"max_f64", c.f64}};
    case ConstraintKind::MinLength: return Json{{"min_length", c.u64}};
    case ConstraintKind::MaxLength: return Json{{"max_length", c.u64}};
    case ConstraintKind::Regex: return Json{{"regex", c.pattern}};
    case ConstraintKind::Email: return Json{{"email", true}};
    case ConstraintKind::Url: return Json{{"url", true}};
    case ConstraintKind::NonEmpty: return Json{{"nonempty", true}};
  }
  return Json::object();
}

Json field_to_json(const FieldDef& field) {
  Json out{{"path", path_to_json(field.path)}, {"type", ty_to_json(field.type)}};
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

}  // namespace zarnith
