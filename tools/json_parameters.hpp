// The parameters of `zarnith query`: JSON texts from the command line, each converted for the
// binding to the type of the field it is compared with (one Optional layer removed):
//   Int64, Timestamp   a JSON integer within signed 64 bits (a timestamp in microseconds since the
//                      Unix epoch)
//   Uint64             a JSON integer from 0 to 2^64-1
//   Float64            any JSON number
//   Bool               true or false
//   String             a JSON string
//   Uuid               a JSON string of 32 hex digits of either case, plain or grouped 8-4-4-4-12,
//                      either form optionally in braces or after "urn:uuid:"
//   Bytes              a JSON string of standard base64 text, padded to a multiple of 4
// JSON null fits no type: a comparison with null would hold for no row. A composite type (List,
// Object, Enum, or an Optional of an Optional) has no scalar to compare with.
//
// A refusal is one line for the user that names the parameter (and the field it is compared with),
// and its kind says who is at fault: a validation error for a parameter that is no JSON or does not
// fit (a fault of the command line), a query error for a field that no parameter could be compared
// with (a fault of the statement).
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "zarnith/error.hpp"
#include "zarnith/sql_binding.hpp"

namespace zarnith::tool {

// One parameter: its text as given, and that text parsed as JSON.
struct JsonParameter {
  std::string text;
  nlohmann::json value;
};

// Parses each text as one JSON value; fails on the first that is not one.
Result<std::vector<JsonParameter>> parse_json_parameters(std::span<const std::string> texts);

class JsonParameterConverter final : public ParameterConverter {
 public:
  explicit JsonParameterConverter(std::span<const JsonParameter> parameters) : parameters_(parameters) {}
  Result<ScalarValue> convert(std::size_t index, const FieldPath& path, const Type& type) override;

 private:
  std::span<const JsonParameter> parameters_;
};

}  // namespace zarnith::tool
