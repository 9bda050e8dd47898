#include "json_parameters.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>

#include "zarnith/text_forms.hpp"

namespace zarnith::tool {
namespace {

using Json = nlohmann::json;
// A parameter's value refused by the type it converts to; the caller names the parameter.
template <class T>
using Conversion = std::expected<T, std::string>;
using Refusal = std::unexpected<std::string>;

std::unexpected<DbError> parameter_refusal(std::string message) { return fail(ValidationError{{}, std::move(message)}); }

// What a JSON value is, as a refusal names what was given.
std::string_view json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number with a fraction or exponent";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary:
    case Json::value_t::discarded: break;  // parsing JSON text yields neither
  }
  return "a value";
}

// A type as messages name it, after its article.
std::string_view type_name(TypeTag tag) {
  switch (tag) {
    case TypeTag::Bool: return "a bool";
    case TypeTag::Int64: return "an int64";
    case TypeTag::Uint64: return "a uint64";
    case TypeTag::Float64: return "a float64";
    case TypeTag::String: return "a string";
    case TypeTag::Bytes: return "a bytes";
    case TypeTag::Uuid: return "a uuid";
    case TypeTag::Timestamp: return "a timestamp";
    case TypeTag::Optional: return "an optional";
    case TypeTag::List: return "a list";
    case TypeTag::Object: return "an object";
    case TypeTag::Enum: return "an enum";
  }
  return "a";  // not reached: every tag is named above
}

std::string field_of_type(TypeTag tag) { return fmt::format("{} field", type_name(tag)); }

Refusal wrong_kind(std::string_view expected, TypeTag tag, const Json& given) {
  return Refusal(fmt::format("expected {} for {}, got {}", expected, field_of_type(tag), json_kind(given)));
}

Refusal bad_text(std::string_view expected, TypeTag tag, const std::string& given) {
  return Refusal(fmt::format("expected {} for {}, got {}", expected, field_of_type(tag), visible_quote(given)));
}

// The parameter's text without the white space JSON allows around a value.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kJsonSpace = " \t\n\r";
  std::size_t first = text.find_first_not_of(kJsonSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kJsonSpace) - first + 1);
}

// An integer beyond the 64-bit ranges is parsed as a float, but its text has neither fraction nor
// exponent: it is an integer out of range, not a number of the wrong kind.
bool is_integer_beyond_64_bits(const JsonParameter& parameter) {
  return parameter.value.is_number_float() && trimmed(parameter.text).find_first_of(".eE") == std::string_view::npos;
}

Refusal out_of_range(const JsonParameter& parameter, TypeTag tag) {
  return Refusal(fmt::format("integer {} out of range for {}", trimmed(parameter.text), field_of_type(tag)));
}

// Non-negative JSON integers parse as unsigned, negative ones as signed.
Conversion<std::int64_t> signed_integer(const JsonParameter& parameter, TypeTag tag, std::string_view expected) {
  const Json& value = parameter.value;
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return out_of_range(parameter, tag);
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (is_integer_beyond_64_bits(parameter)) return out_of_range(parameter, tag);
  return wrong_kind(expected, tag, value);
}

Conversion<std::uint64_t> unsigned_integer(const JsonParameter& parameter, TypeTag tag) {
  const Json& value = parameter.value;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    // "-0" parses as a signed zero.
    auto n = value.get<std::int64_t>();
    if (n < 0) return out_of_range(parameter, tag);
    return static_cast<std::uint64_t>(n);
  }
  if (is_integer_beyond_64_bits(parameter)) return out_of_range(parameter, tag);
  return wrong_kind("an integer", tag, value);
}

}  // namespace

Result<std::vector<JsonParameter>> parse_json_parameters(std::span<const std::string> texts) {
  std::vector<JsonParameter> parameters;
  parameters.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    try {
      parameters.push_back({texts[i], Json::parse(texts[i])});
    } catch (const Json::parse_error& error) {
      // what() starts with the library's error id in brackets, which tells the user nothing.
      std::string_view reason = error.what();
      if (std::size_t end = reason.find("] "); reason.starts_with('[') && end != std::string_view::npos) {
        reason.remove_prefix(end + 2);
      }
      return parameter_refusal(fmt::format("parameter {} is not JSON: {}", i, reason));
    }
  }
  return parameters;
}

namespace {

// The value of `parameter` as a scalar of type `tag`, which must be one of the scalar tags. The
// message of a refused value names the expected form and what was given instead.
Conversion<ScalarValue> scalar_from_json(const JsonParameter& parameter, TypeTag tag) {
  const Json& value = parameter.value;
  switch (tag) {
    case TypeTag::Bool:
      if (!value.is_boolean()) return wrong_kind("true or false", tag, value);
      return ScalarValue(value.get<bool>());
    case TypeTag::Int64: {
      Conversion<std::int64_t> n = signed_integer(parameter, tag, "an integer");
      if (!n) return Refusal(std::move(n.error()));
      return ScalarValue(*n);
    }
    case TypeTag::Timestamp: {
      Conversion<std::int64_t> micros =
          signed_integer(parameter, tag, "an integer of microseconds since the Unix epoch");
      if (!micros) return Refusal(std::move(micros.error()));
      return ScalarValue(Timestamp{*micros});
    }
    case TypeTag::Uint64: {
      Conversion<std::uint64_t> n = unsigned_integer(parameter, tag);
      if (!n) return Refusal(std::move(n.error()));
      return ScalarValue(*n);
    }
    case TypeTag::Float64:
      if (!value.is_number()) return wrong_kind("a number", tag, value);
      return ScalarValue(value.get<double>());
    case TypeTag::String:
      if (!value.is_string()) return wrong_kind("a string", tag, value);
      return ScalarValue::string(value.get<std::string>());
    case TypeTag::Uuid: {
      if (!value.is_string()) return wrong_kind("a string of hex digits", tag, value);
      const auto& text = value.get_ref<const std::string&>();
      std::optional<Uuid> uuid = uuid_from_text(text);
      if (!uuid) return bad_text("hex text (32 digits, plain or grouped 8-4-4-4-12)", tag, text);
      return ScalarValue(*uuid);
    }
    case TypeTag::Bytes: {
      if (!value.is_string()) return wrong_kind("a string of base64 text", tag, value);
      const auto& text = value.get_ref<const std::string&>();
      std::optional<Bytes> bytes = bytes_from_base64(text);
      if (!bytes) return bad_text("standard base64 text", tag, text);
      return ScalarValue::bytes(std::move(*bytes));
    }
    case TypeTag::Optional:
    case TypeTag::List:
    case TypeTag::Object:
    case TypeTag::Enum: break;  // refused by the converter before it gets here
  }
  return Refusal(fmt::format("{} has no scalar form", field_of_type(tag)));
}

}  // namespace

Result<ScalarValue> JsonParameterConverter::convert(std::size_t index, const FieldPath& path, const Type& type) {
  // The field, not the value, is at fault: no parameter could be compared with it.
  if (!type.is_scalar()) {
    std::string_view what = type.tag() == TypeTag::Optional ? "an optional of an optional" : type_name(type.tag());
    return fail(QueryError{fmt::format(
        "field {} cannot be compared: it is {}; only fields of a scalar type (optional or not) can be compared",
        path.dotted(), what)});
  }
  Conversion<ScalarValue> value = scalar_from_json(parameters_[index], type.tag());
  if (!value) return parameter_refusal(fmt::format("parameter {} for {}: {}", index, path.dotted(), value.error()));
  return std::move(*value);
}

}  // namespace zarnith::tool
