/*
 * Turns the engine's error values into message text and key-value details. Each error kind list is
 * expanded through the case macros below into switches, where each kind names a shape struct. The
 * shape supplies the tuple of values for the kind's format text and the entries its details add
 * beside "variant". replacement_field_count runs at compile time, so a text whose field count
 * differs from its shape's values fails to build. DbError forwards to whichever family its payload
 * holds.
 */
#include "zarnith/error.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <tuple>

namespace zarnith {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Two lower-case hex digits per byte: bytes 1, 171, 0, 255 give [01, ab, 00, ff].
std::string hex_byte_list(const std::array<std::uint8_t, 4>& bytes) {
  return fmt::format("[{:02x}, {:02x}, {:02x}, {:02x}]", bytes[0], bytes[1], bytes[2], bytes[3]);
}

IoError IoError::from_errno(int err) {
  IoKind kind = IoKind::Other;
  // Only these errno values get a kind of their own and any other becomes Other; the number is
  // kept either way, so text() still shows the system's message.
  switch (err) {
    case ENOENT: kind = IoKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoKind::PermissionDenied; break;
    case EEXIST: kind = IoKind::AlreadyExists; break;
    case EWOULDBLOCK: kind = IoKind::WouldBlock; break;
    case EINVAL: kind = IoKind::InvalidInput; break;
    case EINTR: kind = IoKind::Interrupted; break;
    default: break;
  }
  return IoError{kind, err, {}};
}

// An errno of 0 is what makes text() show `message`.
IoError IoError::custom(IoKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

std::string IoError::text() const {
  // A nonzero errno takes precedence over the message: from_errno leaves the message empty, and
  // the system's description is shown instead.
  if (os_errno == 0) return message;
  return fmt::format("{} (os error {})", std::strerror(os_errno), os_errno);
}

namespace {

// The shapes of the error kind tables (see error.hpp): values() gives the values a kind's text
// formats, in order; details() adds the entries beside "variant".
namespace shape {

// Fixed and Message are templates over the error type so that any family can use them; each of the
// other shapes reads fields of one family.
struct Fixed {
  template <class Error>
  static std::tuple<> values(const Error&) { return {}; }
  template <class Error>
  static void details(const Error&, Details&) {}
};

struct Message {
  template <class Error>
  static std::tuple<std::string> values(const Error& e) { return {e.message}; }
  template <class Error>
  static void details(const Error& e, Details& d) { d["message"] = e.message; }
};

struct Magic {
  static std::tuple<std::string> values(const FormatError& e) { return {hex_byte_list(e.magic)}; }
  static void details(const FormatError& e, Details& d) { d["got"] = hex_byte_list(e.magic); }
};

struct GotExpected {
  static std::tuple<std::uint64_t, std::uint64_t> values(const FormatError& e) { return {e.got, e.expected}; }
  static void details(const FormatError& e, Details& d) {
    d["got"] = std::to_string(e.got);
    d["expected"] = std::to_string(e.expected);
  }
};

struct Got {
  static std::tuple<std::uint64_t> values(const FormatError& e) { return {e.got}; }
  static void details(const FormatError& e, Details& d) { d["got"] = std::to_string(e.got); }
};

struct Version {
  static std::tuple<std::uint16_t, std::uint16_t> values(const FormatError& e) { return {e.major, e.minor}; }
  static void details(const FormatError& e, Details& d) {
    d["major"] = std::to_string(e.major);
    d["minor"] = std::to_string(e.minor);
  }
};

struct LogTail {
  static std::tuple<std::string, std::uint64_t> values(const FormatError& e) { return {e.message, e.safe_end}; }
  static void details(const FormatError& e, Details& d) {
    d["reason"] = e.message;
    d["safe_end"] = std::to_string(e.safe_end);
  }
};

struct Name {
  // The text shows the name quoted and escaped, while the details keep the raw name.
  static std::tuple<std::string> values(const SchemaError& e) { return {debug_quote(e.name)}; }
  static void details(const SchemaError& e, Details& d) { d["name"] = e.name; }
};

struct Id {
  static std::tuple<std::uint32_t> values(const SchemaError& e) { return {e.id}; }
  static void details(const SchemaError& e, Details& d) { d["id"] = std::to_string(e.id); }
};

struct ExpectedGot {
  static std::tuple<std::uint32_t, std::uint32_t> values(const SchemaError& e) { return {e.expected, e.got}; }
  static void details(const SchemaError& e, Details& d) {
    d["expected"] = std::to_string(e.expected);
    d["got"] = std::to_string(e.got);
  }
};

struct CollectionId {
  static std::tuple<std::uint32_t> values(const SchemaError& e) { return {e.id}; }
  static void details(const SchemaError& e, Details& d) { d["collection_id"] = std::to_string(e.id); }
};

struct IndexOnCollection {
  static std::tuple<std::string, std::uint32_t> values(const SchemaError& e) { return {debug_quote(e.name), e.id}; }
  static void details(const SchemaError& e, Details& d) {
    d["collection_id"] = std::to_string(e.id);
    d["index_name"] = e.name;
  }
};

}  // namespace shape

// The replacement fields of a format string ("{{" is an escaped brace, not a field).
constexpr std::size_t replacement_field_count(std::string_view text) {
  // Each { not followed by another { counts as one field; an escaped {{ is skipped whole, and
  // closing braces are never counted. For example, "bad {} at {{x}}" gives 1.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    if (i + 1 < text.size() && text[i + 1] == '{') {
      ++i;
    } else {
      ++count;
    }
  }
  return count;
}

template <class Shape, class Error>
Details shaped_details(const Error& e, const char* variant_word) {
  Details d{{"variant", variant_word}};
  Shape::details(e, d);
  return d;
}

}  // namespace

// A text formats exactly the values its shape gives: {fmt} refuses a field without a value at
// compile time, and the assertion refuses a value without a field. Each switch below lists every
// kind; the return after it only answers a value outside the enum, which the engine never makes.
#define ZARNITH_KIND_TEXT_CASE(Name, word, Shape, text)                                                    \
  case Kind::Name: {                                                                                       \
    auto values = shape::Shape::values(*this);                                                             \
    static_assert(replacement_field_count(text) == std::tuple_size_v<decltype(values)>,                     \
                  "the text of " #Name " must format every value of its shape");                           \
    return std::apply([](const auto&... value) { return fmt::format(text, value...); }, std::move(values)); \
  }
// Each kind's word becomes the "variant" entry of its details.
#define ZARNITH_KIND_DETAILS_CASE(Name, word, Shape, text) \
  case Kind::Name: return shaped_details<shape::Shape>(*this, word);

std::string FormatError::text() const {
  // Each case formats the kind's text with its shape's values spread by std::apply; for example, a
  // GotExpected kind passes got, then expected, to its two fields.
  switch (kind) { ZARNITH_FORMAT_ERROR_KINDS(ZARNITH_KIND_TEXT_CASE) }
  return {};
}

Details FormatError::details() const {
  switch (kind) { ZARNITH_FORMAT_ERROR_KINDS(ZARNITH_KIND_DETAILS_CASE) }
  return {};
}

std::string SchemaError::text() const {
  switch (kind) { ZARNITH_SCHEMA_ERROR_KINDS(ZARNITH_KIND_TEXT_CASE) }
  return {};
}

Details SchemaError::details() const {
  switch (kind) { ZARNITH_SCHEMA_ERROR_KINDS(ZARNITH_KIND_DETAILS_CASE) }
  return {};
}

std::string TransactionError::text() const {
  switch (kind) { ZARNITH_TRANSACTION_ERROR_KINDS(ZARNITH_KIND_TEXT_CASE) }
  return {};
}

Details TransactionError::details() const {
  switch (kind) { ZARNITH_TRANSACTION_ERROR_KINDS(ZARNITH_KIND_DETAILS_CASE) }
  return {};
}

#undef ZARNITH_KIND_TEXT_CASE
#undef ZARNITH_KIND_DETAILS_CASE

// Joins the segments with dots, with none before the first: {"a","b"} gives "a.b", and an empty
// path gives an empty string.
static std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

std::string ValidationError::text() const {
  // An error without a path omits the location: "validation error: msg".
  if (path.empty()) return fmt::format("validation error: {}", message);
  return fmt::format("validation error at {}: {}", join_path(path), message);
}

Details ValidationError::details() const {
  Details d{{"message", message}};
  // The "path" entry appears only when there is a path, so readers of the details must treat it as
  // optional.
  if (!path.empty()) d["path"] = join_path(path);
  return d;
}

std::string DbError::display() const {
#define ZARNITH_FAMILY_DISPLAY_CASE(Name, Type, display)                                            \
  case Kind::Name:                                                                                  \
    static_assert(replacement_field_count(display) == 1, "the display of " #Name " shows its text"); \
    return fmt::format(display, std::get<Type>(payload_).text());
  // Each family's display text has exactly one field, filled with the text() of the payload
  // alternative that the kind names.
  switch (kind()) { ZARNITH_ERROR_FAMILIES(ZARNITH_FAMILY_DISPLAY_CASE) }
#undef ZARNITH_FAMILY_DISPLAY_CASE
  return {};
}

Details DbError::details() const {
  // No variant word is added here; each family's details() supplies its own entries.
  return std::visit([](const auto& e) { return e.details(); }, payload_);
}

}  // namespace zarnith
