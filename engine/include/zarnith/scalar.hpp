// Scalar values: the leaves of every stored, indexed or compared value.
//
// Tagged encoding (tag byte = the variant's index = the discriminant of its schema type):
//   0 Bool       01 for true, 00 for false (any non-zero byte reads as true)
//   1 Int64      8 bytes LE
//   2 Uint64     8 bytes LE
//   3 Float64    8 bytes LE of the IEEE bit pattern, unchanged
//   4 String     u32 LE length n (at most 16 MiB), n bytes of UTF-8
//   5 Bytes      u32 LE length n (at most 16 MiB), n bytes
//   6 Uuid       16 bytes, no length
//   7 Timestamp  8 bytes LE, signed microseconds since the Unix epoch
//
// Canonical key bytes identify a value within one typed slot (no tag, no length): Bool 00 00|01,
// integers 8 bytes LE, Float64 8 bytes LE with -0.0 folded to +0.0, String/Bytes raw bytes, Uuid its
// 16 bytes. Key byte order is not value order; ranges compare decoded scalars.
#pragma once

#include <array>
#include <compare>
#include <string>
#include <variant>

#include "zarnith/bytes.hpp"
#include "zarnith/error.hpp"

namespace zarnith {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
};

struct Timestamp {
  std::int64_t micros = 0;
  bool operator==(const Timestamp&) const = default;
};

// The discriminants of schema types; 0..7 are the scalar kinds and equal the scalar tags.
enum class TypeTag : std::uint8_t {
  Bool = 0,
  Int64 = 1,
  Uint64 = 2,
  Float64 = 3,
  String = 4,
  Bytes = 5,
  Uuid = 6,
  Timestamp = 7,
  Optional = 8,
  List = 9,
  Object = 10,
  Enum = 11,
};

inline bool is_scalar_tag(TypeTag tag) { return static_cast<std::uint8_t>(tag) <= 7; }

// The bytes after the tag of a scalar kind without a length (all but String and Bytes).
inline std::size_t fixed_scalar_width(TypeTag tag) { return tag == TypeTag::Bool ? 1 : tag == TypeTag::Uuid ? 16 : 8; }

class ScalarValue {
 public:
  using Storage = std::variant<bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Uuid, Timestamp>;

  ScalarValue() : v_(false) {}
  template <class T>
    requires std::is_constructible_v<Storage, T&&>
  ScalarValue(T&& v) : v_(std::forward<T>(v)) {}

  static ScalarValue string(std::string s) { return ScalarValue(Storage(std::in_place_index<4>, std::move(s))); }
  static ScalarValue bytes(Bytes b) { return ScalarValue(Storage(std::in_place_index<5>, std::move(b))); }

  TypeTag tag() const { return static_cast<TypeTag>(v_.index()); }
  const Storage& storage() const { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // IEEE equality for Float64 (NaN equals nothing, -0.0 equals +0.0); different variants never equal.
  bool operator==(const ScalarValue& o) const;
  // The variant name followed by the payload in parentheses, e.g. Int64(5), String("a").
  std::string debug() const;

 private:
  explicit ScalarValue(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

// A read position over a borrowed byte slice. A failed read leaves the position unchanged.
class Cursor {
 public:
  explicit Cursor(ByteView data) : data_(data) {}
  std::size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return remaining() == 0; }

  Result<std::uint8_t> take_u8();
  Result<std::uint16_t> take_u16();
  Result<std::uint32_t> take_u32();
  Result<std::uint64_t> take_u64();
  Result<std::int64_t> take_i64();
  // Applies the 16 MiB field limit before looking at the remaining length.
  Result<Bytes> take_bytes(std::uint64_t n);
  // The next n bytes without the field limit (fixed-size members such as a Uuid).
  Result<ByteView> take_fixed(std::size_t n);

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

Status encode_tagged_scalar(Bytes& out, const ScalarValue& value, TypeTag declared);
Result<ScalarValue> decode_tagged_scalar(Cursor& cursor, TypeTag declared);
// Steps over a tagged scalar, accepting exactly what decode_tagged_scalar accepts, without building
// it. On failure the cursor is left where it was.
Status check_tagged_scalar(Cursor& cursor, TypeTag declared);
Result<std::string> decode_tagged_string(Cursor& cursor);

Bytes canonical_key_bytes(const ScalarValue& value);
// Appends the canonical key bytes to `out` (avoids a temporary where keys are composed).
void append_canonical_key_bytes(Bytes& out, const ScalarValue& value);
void append_canonical_key_bytes(std::string& out, const ScalarValue& value);

// The one order of scalars: unordered across variants and when a NaN is involved.
std::partial_ordering scalar_partial_cmp(const ScalarValue& a, const ScalarValue& b);

}  // namespace zarnith
