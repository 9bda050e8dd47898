/*
 * Encodes, decodes, checks, orders and prints single scalar values. encode_tagged_scalar writes a
 * one-byte type tag and then a payload: little-endian 8-byte words for integers, doubles and
 * timestamps, one byte for a bool, the raw Uuid bytes, and a u32 length followed by the body for
 * text and byte strings. decode_tagged_scalar, check_tagged_scalar and decode_tagged_string read
 * that layout through a Cursor, which hands out views of its span and advances a position; all
 * three leave the cursor where it was when they fail. The canonical key functions produce a
 * separate tag-free byte form of a value, and scalar_partial_cmp orders two values only when their
 * tags match.
 */
#include "zarnith/scalar.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/file_format.hpp"
#include "base/utf8.hpp"

namespace zarnith {
namespace {

DbError truncated() { return FormatError::simple(FormatError::Kind::TruncatedRecordPayload); }
DbError type_mismatch() { return FormatError::simple(FormatError::Kind::RecordPayloadTypeMismatch); }

// Gives NaN and the infinities fixed words, and uses the shortest round-trip text from to_chars
// for everything else.
std::string float_debug(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // The shortest form of 3.0 is "3", so ".0" is added to keep it visibly a float; "1e+20" and
  // "0.5" already contain a marker and stay as they are.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Prints each byte in decimal, so {1, 255} gives "[1, 255]" and an empty view gives "[]".
std::string byte_list_debug(ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

}  // namespace

// Values holding different alternatives are never equal; for doubles IEEE == applies, so a NaN
// never equals itself and -0.0 equals 0.0.
bool ScalarValue::operator==(const ScalarValue& o) const {
  if (v_.index() != o.v_.index()) return false;
  if (auto d = std::get_if<double>(&v_)) return *d == std::get<double>(o.v_);
  return v_ == o.v_;
}

// For example, an Int64 of -5 prints as "Int64(-5)" and a Float64 of 2 as "Float64(2.0)"; a
// composite tag falls through to an empty string.
std::string ScalarValue::debug() const {
  switch (tag()) {
    case TypeTag::Bool: return fmt::format("Bool({})", std::get<bool>(v_));
    case TypeTag::Int64: return fmt::format("Int64({})", std::get<std::int64_t>(v_));
    case TypeTag::Uint64: return fmt::format("Uint64({})", std::get<std::uint64_t>(v_));
    case TypeTag::Float64: return fmt::format("Float64({})", float_debug(std::get<double>(v_)));
    case TypeTag::String: return fmt::format("String({})", debug_quote(std::get<std::string>(v_)));
    case TypeTag::Bytes: return fmt::format("Bytes({})", byte_list_debug(std::get<Bytes>(v_)));
    case TypeTag::Uuid: return fmt::format("Uuid({})", byte_list_debug(std::get<Uuid>(v_).bytes));
    case TypeTag::Timestamp: return fmt::format("Timestamp({})", std::get<Timestamp>(v_).micros);
    case TypeTag::Optional:
    case TypeTag::List:
    case TypeTag::Object:
    case TypeTag::Enum: break;  // no scalar value carries a composite tag
  }
  return {};
}

// On a short input it fails before moving pos_, so a failed read consumes nothing; on success the
// result is a view into the cursor's data, not a copy.
Result<ByteView> Cursor::take_fixed(std::size_t n) {
  if (remaining() < n) return fail(truncated());
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

// Every multi-byte reader goes through take_fixed, so each inherits its bounds check and leaves
// the position unchanged on failure.
Result<std::uint8_t> Cursor::take_u8() { return ZARNITH_TRY(take_fixed(1))[0]; }
Result<std::uint16_t> Cursor::take_u16() { return load_le<std::uint16_t>(ZARNITH_TRY(take_fixed(2)).data()); }
Result<std::uint32_t> Cursor::take_u32() { return load_le<std::uint32_t>(ZARNITH_TRY(take_fixed(4)).data()); }
Result<std::uint64_t> Cursor::take_u64() { return load_le<std::uint64_t>(ZARNITH_TRY(take_fixed(8)).data()); }
// Reinterprets the little-endian u64 as two's complement, so eight 0xFF bytes read as -1.
Result<std::int64_t> Cursor::take_i64() { return static_cast<std::int64_t>(ZARNITH_TRY(take_u64())); }

Result<Bytes> Cursor::take_bytes(std::uint64_t n) {
  // The length is checked against the field limit before any bytes are taken, so an oversized
  // length fails even when the input holds that many bytes.
  ZARNITH_CHECK(check_field_bytes_len(n));
  ByteView view = ZARNITH_TRY(take_fixed(static_cast<std::size_t>(n)));
  return Bytes(view.begin(), view.end());
}

// A mismatch between the declared tag and the value's tag is refused before anything is appended.
Status encode_tagged_scalar(Bytes& out, const ScalarValue& value, TypeTag declared) {
  if (declared != value.tag()) return fail(type_mismatch());
  // The tag is pushed first, so the UTF-8 failure path below has to pop it to leave out unchanged.
  out.push_back(static_cast<std::uint8_t>(value.tag()));
  // Writes a u32 little-endian length and then the body; the string "hi" becomes the tag, 02 00 00
  // 00, then 'h' and 'i'. The limit check runs before the narrowing cast.
  auto length_prefixed = [&](ByteView payload) -> Status {
    ZARNITH_CHECK(check_field_bytes_len(payload.size()));
    append_le(out, static_cast<std::uint32_t>(payload.size()));
    append_bytes(out, payload);
    return {};
  };
  return std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        // A bool is stored as exactly 0 or 1; signed and unsigned integers both as their 64-bit
        // pattern; a double as its raw IEEE bits, so NaN payloads and -0.0 survive a round trip.
        if constexpr (std::is_same_v<T, bool>) out.push_back(v ? 1 : 0);
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) append_le(out, static_cast<std::uint64_t>(v));
        else if constexpr (std::is_same_v<T, double>) append_le(out, std::bit_cast<std::uint64_t>(v));
        else if constexpr (std::is_same_v<T, std::string>) {
          // The decoder refuses invalid text, so writing it would store a row that cannot be read.
          if (!is_valid_utf8(v)) {
            // Drops the tag byte pushed above so a refused string leaves out as it was before the
            // call.
            out.pop_back();
            return fail(FormatError::simple(FormatError::Kind::InvalidRecordUtf8));
          }
          return length_prefixed(as_bytes(v));
        }
        else if constexpr (std::is_same_v<T, Bytes>) return length_prefixed(v);
        else if constexpr (std::is_same_v<T, Uuid>) append_bytes(out, v.bytes);
        else append_le(out, static_cast<std::uint64_t>(v.micros));
        return {};
      },
      value.storage());
}

namespace {

// The body of a text or byte string: u32 length, within the field limit, then that many bytes.
Result<ByteView> take_field_body(Cursor& cursor) {
  // The length is a u32 prefix; it must pass the field limit before the body is taken.
  std::uint32_t n = ZARNITH_TRY(cursor.take_u32());
  ZARNITH_CHECK(check_field_bytes_len(n));
  return cursor.take_fixed(n);
}

// The same for a text, whose bytes must be UTF-8.
Result<ByteView> take_text_body(Cursor& cursor) {
  ByteView raw = ZARNITH_TRY(take_field_body(cursor));
  if (!is_valid_utf8(raw)) return fail(FormatError::simple(FormatError::Kind::InvalidRecordUtf8));
  return raw;
}

// Copies the validated view into an owned string, since the view points into the cursor's buffer.
Result<std::string> take_string_body(Cursor& cursor) {
  ByteView raw = ZARNITH_TRY(take_text_body(cursor));
  return std::string(raw.begin(), raw.end());
}

}  // namespace

Result<ScalarValue> decode_tagged_scalar(Cursor& cursor, TypeTag declared) {
  // The cursor is copied so that every failure path can put it back, even after the tag or part of
  // the body has been consumed.
  Cursor start = cursor;  // failures leave the cursor where it was
  auto restore = [&](DbError e) {
    cursor = start;
    return fail(std::move(e));
  };
  auto tag = cursor.take_u8();
  if (!tag) return restore(tag.error());
  // The declared type is checked after the tag byte is read, so a truncated input reports
  // truncation even when a composite type was declared.
  if (!is_scalar_tag(declared)) {
    return restore(FormatError::simple(FormatError::Kind::RecordPayloadUnsupportedType));
  }
  if (*tag != static_cast<std::uint8_t>(declared)) return restore(type_mismatch());
  Result<ScalarValue> value = [&]() -> Result<ScalarValue> {
    switch (declared) {
      // Any nonzero byte reads as true, whereas the encoder writes only 0 or 1.
      case TypeTag::Bool: return ScalarValue(ZARNITH_TRY(cursor.take_u8()) != 0);
      case TypeTag::Int64: return ScalarValue(ZARNITH_TRY(cursor.take_i64()));
      case TypeTag::Uint64: return ScalarValue(ZARNITH_TRY(cursor.take_u64()));
      // The bits are reinterpreted exactly as encode_tagged_scalar wrote them, with no
      // normalisation of NaN or -0.0.
      case TypeTag::Float64: return ScalarValue(std::bit_cast<double>(ZARNITH_TRY(cursor.take_u64())));
      case TypeTag::String: return ScalarValue::string(ZARNITH_TRY(take_string_body(cursor)));
      case TypeTag::Bytes: {
        ByteView raw = ZARNITH_TRY(take_field_body(cursor));
        return ScalarValue::bytes(Bytes(raw.begin(), raw.end()));
      }
      case TypeTag::Uuid: {
        // A Uuid has no length prefix and is always 16 bytes on the wire.
        ByteView raw = ZARNITH_TRY(cursor.take_fixed(16));
        Uuid u;
        std::copy(raw.begin(), raw.end(), u.bytes.begin());
        return ScalarValue(u);
      }
      case TypeTag::Timestamp: return ScalarValue(Timestamp{ZARNITH_TRY(cursor.take_i64())});
      case TypeTag::Optional:
      case TypeTag::List:
      case TypeTag::Object:
      case TypeTag::Enum: break;
    }
    // Reached only for composite tags, which is_scalar_tag has already turned away above.
    return fail(FormatError::simple(FormatError::Kind::RecordPayloadUnsupportedType));
  }();
  if (!value) return restore(value.error());
  return value;
}

// Performs the same checks as decode_tagged_scalar and consumes the same bytes, but builds no
// value; text is still checked for UTF-8.
Status check_tagged_scalar(Cursor& cursor, TypeTag declared) {
  const Cursor start = cursor;
  Status checked = [&]() -> Status {
    std::uint8_t tag = ZARNITH_TRY(cursor.take_u8());
    if (!is_scalar_tag(declared)) return fail(FormatError::simple(FormatError::Kind::RecordPayloadUnsupportedType));
    if (tag != static_cast<std::uint8_t>(declared)) return fail(type_mismatch());
    // Strings and byte strings are skipped by their length prefix; every other scalar skips
    // fixed_scalar_width bytes for its tag.
    Result<ByteView> body = declared == TypeTag::String  ? take_text_body(cursor)
                            : declared == TypeTag::Bytes ? take_field_body(cursor)
                                                         : cursor.take_fixed(fixed_scalar_width(declared));
    if (!body) return fail(std::move(body.error()));
    return {};
  }();
  // Puts the cursor back when any step failed, so a caller sees either the whole value consumed or
  // nothing.
  if (!checked) cursor = start;
  return checked;
}

// Reads a value that must be a String without a declared type from the caller; a tag-read failure
// needs no restore because take_u8 does not advance on failure.
Result<std::string> decode_tagged_string(Cursor& cursor) {
  Cursor start = cursor;
  auto tag = cursor.take_u8();
  if (!tag) return fail(tag.error());
  if (*tag != static_cast<std::uint8_t>(TypeTag::String)) {
    cursor = start;
    return fail(type_mismatch());
  }
  auto text = take_string_body(cursor);
  if (!text) cursor = start;
  return text;
}

namespace {

// The canonical key bytes of `value`, appended to a byte vector or a string.
template <class Out>
void append_key_bytes(Out& out, const ScalarValue& value) {
  using Byte = typename Out::value_type;
  // Reinterprets the source as the output's element type, so the same code fills both a Bytes
  // vector and a std::string.
  const auto put = [&](const auto* data, std::size_t n) {
    const auto* bytes = reinterpret_cast<const Byte*>(data);
    out.insert(out.end(), bytes, bytes + n);
  };
  const auto put_u64 = [&](std::uint64_t v) {
    // Integers and timestamps go out least significant byte first, so byte-wise order of these
    // keys does not follow numeric order: 1 gives 01 00… and 256 gives 00 01….
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<Byte>(v >> (8 * i)));  // little-endian
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          // A bool takes two bytes, so false is {0, 0} and true is {0, 1}.
          out.push_back(0);
          out.push_back(static_cast<Byte>(v ? 1 : 0));
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          put_u64(static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          // -0.0 is replaced by 0.0 so both zeros get the same key, matching operator== treating
          // them as equal; NaN bits are kept as they are.
          put_u64(std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v));
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
          // Text and byte strings are appended raw, with no tag or length prefix.
          put(v.data(), v.size());
        } else if constexpr (std::is_same_v<T, Uuid>) {
          put(v.bytes.data(), v.bytes.size());
        } else {
          put_u64(static_cast<std::uint64_t>(v.micros));
        }
      },
      value.storage());
}

}  // namespace

void append_canonical_key_bytes(Bytes& out, const ScalarValue& value) { append_key_bytes(out, value); }
void append_canonical_key_bytes(std::string& out, const ScalarValue& value) { append_key_bytes(out, value); }

// Convenience form that returns a fresh vector holding only this value's key bytes.
Bytes canonical_key_bytes(const ScalarValue& value) {
  Bytes out;
  append_canonical_key_bytes(out, value);
  return out;
}

namespace {
// Lexicographic order over unsigned bytes, with a shorter prefix sorting first, so "ab" < "abc" <
// "abd".
std::partial_ordering compare_bytes(ByteView a, ByteView b) {
  std::size_t n = std::min(a.size(), b.size());
  // memcmp is skipped for an empty side, whose data pointer may be null.
  if (n) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  }
  return a.size() <=> b.size();
}
}  // namespace

std::partial_ordering scalar_partial_cmp(const ScalarValue& a, const ScalarValue& b) {
  // Values with different tags are unordered, so an Int64 1 and a Uint64 1 do not compare.
  if (a.tag() != b.tag()) return std::partial_ordering::unordered;
  return std::visit(
      [&](const auto& x) -> std::partial_ordering {
        using T = std::decay_t<decltype(x)>;
        // Relies on equal tags meaning the same variant alternative, so std::get cannot throw
        // here.
        const T& y = std::get<T>(b.storage());
        if constexpr (std::is_same_v<T, std::string>) return compare_bytes(as_bytes(x), as_bytes(y));
        else if constexpr (std::is_same_v<T, Bytes>) return compare_bytes(x, y);
        else if constexpr (std::is_same_v<T, Uuid>) return compare_bytes(x.bytes, y.bytes);
        else if constexpr (std::is_same_v<T, Timestamp>) return x.micros <=> y.micros;
        else return x <=> y;  // bool, integers, IEEE doubles (NaN unordered, -0.0 == +0.0)
      },
      a.storage());
}

}  // namespace zarnith
