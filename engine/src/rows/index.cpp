#include "rows/index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/file_format.hpp"
#include "base/utf8.hpp"

namespace zarnith {
namespace {

std::string_view as_chars(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
Bytes to_bytes(std::string_view chars) { return Bytes(chars.begin(), chars.end()); }

// ---- Composite keys (layout in the header) ----

void append_varint(std::string& out, std::uint64_t n) {
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  out.push_back(static_cast<char>(n));
}

// Reads the varint at `pos` of a composite key built by this module and moves `pos` past it.
std::uint64_t read_varint(std::string_view in, std::size_t& pos) {
  std::uint64_t n = 0;
  for (unsigned shift = 0; pos < in.size() && shift < 64; shift += 7) {
    auto byte = static_cast<std::uint8_t>(in[pos++]);
    n |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  return n;
}

std::string index_prefix(CollectionId collection, std::string_view index_name) {
  std::string out;
  out.reserve(4 + 1 + index_name.size() + 1 + 8 + 8);  // room for a typical value and primary key
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(collection >> shift));
  append_varint(out, index_name.size());
  out.append(index_name);
  return out;
}

// Index prefix | varint k | key: the run of one value's members in the non-unique set.
std::string value_run(CollectionId collection, std::string_view index_name, ByteView key) {
  std::string out = index_prefix(collection, index_name);
  append_varint(out, key.size());
  out.append(as_chars(key));
  return out;
}

std::string unique_key(CollectionId collection, std::string_view index_name, ByteView key) {
  std::string out = index_prefix(collection, index_name);
  out.append(as_chars(key));
  return out;
}

struct IndexPrefix {
  CollectionId collection;
  std::string_view index_name;
  std::size_t length;
};

IndexPrefix split_index_prefix(std::string_view composite) {
  CollectionId collection = 0;
  for (std::size_t i = 0; i < 4; ++i) collection = (collection << 8) | static_cast<std::uint8_t>(composite[i]);
  std::size_t pos = 4;
  std::size_t name_length = read_varint(composite, pos);
  return {collection, composite.substr(pos, name_length), pos + name_length};
}

// A non-unique composite key past its index prefix: the value's key bytes, then the primary key.
struct Member {
  std::string_view value_run;  // the composite key up to the primary key
  ByteView key;
  ByteView pk;
};

Member split_member(std::string_view composite, std::size_t prefix_length) {
  std::size_t pos = prefix_length;
  std::size_t key_length = read_varint(composite, pos);
  std::size_t pk_start = pos + key_length;
  return {composite.substr(0, pk_start), as_bytes(composite.substr(pos, key_length)),
          as_bytes(composite.substr(pk_start))};
}

// ---- Applying entries ----

// One body for IndexState and its Builder, whose maps offer the same find, set and erase.
template <class UniqueMap, class NonUniqueSet>
Status apply_entry(UniqueMap& unique, NonUniqueSet& non_unique, const IndexEntry& entry) {
  const std::string_view pk = as_chars(entry.pk_key);
  if (entry.kind == IndexKind::NonUnique) {
    std::string member = value_run(entry.collection_id, entry.index_name, entry.key);
    member.append(pk);
    if (entry.is_delete) {
      non_unique.erase(member);
    } else {
      non_unique.set(std::move(member), {});  // a present member stays as it was
    }
    return {};
  }
  std::string composite = unique_key(entry.collection_id, entry.index_name, entry.key);
  const std::string* holder = unique.find(composite);
  if (entry.is_delete) {
    if (holder == nullptr) return {};
    if (*holder != pk) {
      return fail(FormatError::with_message(FormatError::Kind::InvalidCatalogPayload,
                                            "unique index delete pk_key mismatch"));
    }
    unique.erase(composite);
    return {};
  }
  if (holder == nullptr) {
    unique.set(std::move(composite), std::string(pk));
    return {};
  }
  if (*holder != pk) return fail(SchemaError::simple(SchemaError::Kind::UniqueIndexViolation));
  return {};
}

// ---- Range test ----

// The value that canonical_key_bytes would have written as `key` for a value of variant `tag`.
std::optional<ScalarValue> read_key_as(ByteView key, TypeTag tag) {
  auto eight_bytes = [&]() -> std::optional<std::uint64_t> {
    if (key.size() != 8) return std::nullopt;
    return load_le<std::uint64_t>(key.data());
  };
  switch (tag) {
    case TypeTag::Bool:
      if (key.size() != 2 || key[0] != 0 || key[1] > 1) return std::nullopt;
      return ScalarValue(key[1] == 1);
    case TypeTag::Int64:
      if (auto v = eight_bytes()) return ScalarValue(static_cast<std::int64_t>(*v));
      return std::nullopt;
    case TypeTag::Uint64:
      if (auto v = eight_bytes()) return ScalarValue(*v);
      return std::nullopt;
    case TypeTag::Float64:
      if (auto v = eight_bytes()) return ScalarValue(std::bit_cast<double>(*v));
      return std::nullopt;
    case TypeTag::Timestamp:
      if (auto v = eight_bytes()) return ScalarValue(Timestamp{static_cast<std::int64_t>(*v)});
      return std::nullopt;
    case TypeTag::String:
      if (!is_valid_utf8(key)) return std::nullopt;
      return ScalarValue::string(std::string(as_chars(key)));
    case TypeTag::Bytes: return ScalarValue::bytes(Bytes(key.begin(), key.end()));
    case TypeTag::Uuid: {
      if (key.size() != 16) return std::nullopt;
      Uuid uuid;
      std::copy(key.begin(), key.end(), uuid.bytes.begin());
      return ScalarValue(uuid);
    }
    case TypeTag::Optional:
    case TypeTag::List:
    case TypeTag::Object:
    case TypeTag::Enum: break;  // no scalar value carries a composite tag
  }
  return std::nullopt;
}

auto append_to(std::vector<Bytes>& out) {
  return [&out](ByteView pk) {
    out.emplace_back(pk.begin(), pk.end());
    return true;
  };
}

}  // namespace

bool index_key_in_range(ByteView key, const std::optional<ScalarValue>& lower, bool lower_inclusive,
                        const std::optional<ScalarValue>& upper, bool upper_inclusive) {
  const std::optional<ScalarValue>& reading_bound = lower ? lower : upper;
  if (!reading_bound) return true;
  std::optional<ScalarValue> value = read_key_as(key, reading_bound->tag());
  if (!value) return false;
  if (lower) {
    std::partial_ordering c = scalar_partial_cmp(*value, *lower);
    if (!(c > 0 || (c == 0 && lower_inclusive))) return false;
  }
  if (upper) {
    std::partial_ordering c = scalar_partial_cmp(*value, *upper);
    if (!(c < 0 || (c == 0 && upper_inclusive))) return false;
  }
  return true;
}

// ---- IndexState ----

Status IndexState::apply(IndexEntry entry) { return apply_entry(unique_, non_unique_, entry); }

std::optional<Bytes> IndexState::unique_lookup(CollectionId collection, std::string_view index_name,
                                               ByteView key) const {
  const std::string* pk = unique_.find(unique_key(collection, index_name, key));
  if (pk == nullptr) return std::nullopt;
  return to_bytes(*pk);
}

std::vector<Bytes> IndexState::non_unique_lookup(CollectionId collection, std::string_view index_name,
                                                 ByteView key) const {
  std::vector<Bytes> out;
  visit_non_unique(collection, index_name, key, append_to(out));
  return out;
}

void IndexState::visit_non_unique(CollectionId collection, std::string_view index_name, ByteView key,
                                  PrimaryKeyVisitor visit) const {
  const std::string run = value_run(collection, index_name, key);
  non_unique_.for_each_with_prefix(run, [&](const std::string& member, NoValue) {
    return visit(as_bytes(std::string_view(member).substr(run.size())));
  });
}

std::vector<Bytes> IndexState::unique_range_lookup(CollectionId collection, std::string_view index_name,
                                                   const std::optional<ScalarValue>& lower, bool lower_inclusive,
                                                   const std::optional<ScalarValue>& upper,
                                                   bool upper_inclusive) const {
  std::vector<Bytes> out;
  visit_unique_range(collection, index_name, lower, lower_inclusive, upper, upper_inclusive, append_to(out));
  return out;
}

std::vector<Bytes> IndexState::non_unique_range_lookup(CollectionId collection, std::string_view index_name,
                                                       const std::optional<ScalarValue>& lower,
                                                       bool lower_inclusive,
                                                       const std::optional<ScalarValue>& upper,
                                                       bool upper_inclusive) const {
  std::vector<Bytes> out;
  visit_non_unique_range(collection, index_name, lower, lower_inclusive, upper, upper_inclusive, append_to(out));
  return out;
}

void IndexState::visit_unique_range(CollectionId collection, std::string_view index_name,
                                    const std::optional<ScalarValue>& lower, bool lower_inclusive,
                                    const std::optional<ScalarValue>& upper, bool upper_inclusive,
                                    PrimaryKeyVisitor visit) const {
  const std::string prefix = index_prefix(collection, index_name);
  unique_.for_each_with_prefix(prefix, [&](const std::string& composite, const std::string& pk) {
    ByteView key = as_bytes(std::string_view(composite).substr(prefix.size()));
    return !index_key_in_range(key, lower, lower_inclusive, upper, upper_inclusive) || visit(as_bytes(pk));
  });
}

void IndexState::visit_non_unique_range(CollectionId collection, std::string_view index_name,
                                        const std::optional<ScalarValue>& lower, bool lower_inclusive,
                                        const std::optional<ScalarValue>& upper, bool upper_inclusive,
                                        PrimaryKeyVisitor visit) const {
  const std::string prefix = index_prefix(collection, index_name);
  // The members of a value are adjacent, so the range test runs once per value. The views point
  // into the walk's snapshot of the set, which lives until the walk ends.
  std::string_view tested_run;
  bool tested_in_range = false;
  non_unique_.for_each_with_prefix(prefix, [&](const std::string& composite, NoValue) {
    Member member = split_member(composite, prefix.size());
    if (member.value_run != tested_run) {
      tested_run = member.value_run;
      tested_in_range = index_key_in_range(member.key, lower, lower_inclusive, upper, upper_inclusive);
    }
    return !tested_in_range || visit(member.pk);
  });
}

std::vector<IndexEntry> IndexState::entries_of_index(CollectionId collection, std::string_view index_name,
                                                     IndexKind kind) const {
  std::vector<IndexEntry> out;
  const std::string prefix = index_prefix(collection, index_name);
  auto entry = [&](ByteView key, ByteView pk) {
    out.push_back(IndexEntry{.index_name = std::string(index_name),
                             .key = Bytes(key.begin(), key.end()),
                             .pk_key = Bytes(pk.begin(), pk.end()),
                             .collection_id = collection,
                             .kind = kind});
  };
  if (kind == IndexKind::Unique) {
    unique_.for_each_with_prefix(prefix, [&](const std::string& composite, const std::string& pk) {
      entry(as_bytes(std::string_view(composite).substr(prefix.size())), as_bytes(pk));
    });
  } else {
    non_unique_.for_each_with_prefix(prefix, [&](const std::string& composite, NoValue) {
      Member member = split_member(composite, prefix.size());
      entry(member.key, member.pk);
    });
  }
  return out;
}

std::vector<IndexEntry> IndexState::entries_for_checkpoint() const {
  std::vector<IndexEntry> out;
  out.reserve(unique_.size() + non_unique_.size());
  for (auto [composite, pk] : unique_) {
    IndexPrefix index = split_index_prefix(composite);
    out.push_back(IndexEntry{.index_name = std::string(index.index_name),
                             .key = to_bytes(std::string_view(composite).substr(index.length)),
                             .pk_key = to_bytes(pk),
                             .collection_id = index.collection,
                             .kind = IndexKind::Unique});
  }
  for (auto [composite, none] : non_unique_) {
    IndexPrefix index = split_index_prefix(composite);
    Member member = split_member(composite, index.length);
    out.push_back(IndexEntry{.index_name = std::string(index.index_name),
                             .key = Bytes(member.key.begin(), member.key.end()),
                             .pk_key = Bytes(member.pk.begin(), member.pk.end()),
                             .collection_id = index.collection,
                             .kind = IndexKind::NonUnique});
  }
  return out;
}

namespace {
template <class Map, class SameValue>
bool same_entries(const Map& a, const Map& b, SameValue same_value) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i.key() != j.key() || !same_value(i.value(), j.value())) return false;
  }
  return true;
}
}  // namespace

bool operator==(const IndexState& a, const IndexState& b) {
  return same_entries(a.unique_, b.unique_, std::equal_to<>()) &&
         same_entries(a.non_unique_, b.non_unique_, [](IndexState::NoValue, IndexState::NoValue) { return true; });
}

Status IndexState::Builder::apply(IndexEntry entry) { return apply_entry(unique_, non_unique_, entry); }

IndexState IndexState::Builder::finish() {
  IndexState state;
  state.unique_ = unique_.finish();
  state.non_unique_ = non_unique_.finish();
  return state;
}

// ---- Index payload ----

namespace {

constexpr std::uint16_t kIndexPayloadVersion = 2;
constexpr std::uint16_t kIndexPayloadVersionWithoutOperation = 1;
constexpr std::uint8_t kOpAdd = 1;
constexpr std::uint8_t kOpRemove = 2;
// Collection id, kind, operation and three lengths. An entry of either version takes at least as
// many bytes, since a version 1 entry lacks the operation but has a name of at least one byte.
constexpr std::size_t kEntryFixedBytes = 4 + 1 + 1 + 3 * 4;
// Version and count.
constexpr std::size_t kPayloadHeaderBytes = 2 + 4;

DbError invalid(std::string message) {
  return FormatError::with_message(FormatError::Kind::InvalidCatalogPayload, std::move(message));
}

void append_length_prefixed(Bytes& out, ByteView bytes) {
  append_le(out, static_cast<std::uint32_t>(bytes.size()));
  append_bytes(out, bytes);
}

}  // namespace

// A namespace of its own, since the record codec's cursor is zarnith::Cursor.
namespace index_codec {
namespace {

// Reads an index payload front to back. A short read fails with "unexpected eof" and moves
// nothing; a length passes the 16 MiB field limit before it is compared with what remains.
class Cursor {
 public:
  explicit Cursor(ByteView data) : data_(data) {}
  std::size_t remaining() const { return data_.size() - pos_; }

  Result<std::uint8_t> take_u8() { return ZARNITH_TRY(take_fixed(1))[0]; }
  Result<std::uint16_t> take_u16() { return load_le<std::uint16_t>(ZARNITH_TRY(take_fixed(2)).data()); }
  Result<std::uint32_t> take_u32() { return load_le<std::uint32_t>(ZARNITH_TRY(take_fixed(4)).data()); }
  // The next n bytes, borrowed from the payload.
  Result<ByteView> take_bytes(std::uint64_t n) {
    ZARNITH_CHECK(check_field_bytes_len(n));
    return take_fixed(static_cast<std::size_t>(n));
  }

 private:
  Result<ByteView> take_fixed(std::size_t n) {
    if (n > remaining()) return fail(invalid("unexpected eof"));
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  ByteView data_;
  std::size_t pos_ = 0;
};

Result<Bytes> take_length_prefixed(Cursor& cursor) {
  std::uint32_t n = ZARNITH_TRY(cursor.take_u32());
  ByteView bytes = ZARNITH_TRY(cursor.take_bytes(n));
  return Bytes(bytes.begin(), bytes.end());
}

Result<IndexEntry> decode_entry(Cursor& cursor, std::uint16_t version) {
  IndexEntry entry;
  entry.collection_id = ZARNITH_TRY(cursor.take_u32());
  std::uint8_t kind = ZARNITH_TRY(cursor.take_u8());
  if (kind != 1 && kind != 2) return fail(invalid(fmt::format("unknown index kind tag {}", kind)));
  entry.kind = static_cast<IndexKind>(kind - 1);
  if (version == kIndexPayloadVersion) {
    std::uint8_t op = ZARNITH_TRY(cursor.take_u8());
    if (op != kOpAdd && op != kOpRemove) return fail(invalid(fmt::format("unknown index op tag {}", op)));
    entry.is_delete = op == kOpRemove;
  }
  std::uint32_t name_length = ZARNITH_TRY(cursor.take_u32());
  if (name_length == 0) return fail(invalid("empty index name"));
  ByteView name = ZARNITH_TRY(cursor.take_bytes(name_length));
  if (!is_valid_utf8(name)) return fail(invalid("invalid utf-8 in index name"));
  entry.index_name = as_chars(name);
  entry.key = ZARNITH_TRY(take_length_prefixed(cursor));
  entry.pk_key = ZARNITH_TRY(take_length_prefixed(cursor));
  return entry;
}

}  // namespace
}  // namespace index_codec

Bytes encode_index_payload(std::span<const IndexEntry> entries) {
  std::size_t size = kPayloadHeaderBytes;
  for (const IndexEntry& e : entries) size += kEntryFixedBytes + e.index_name.size() + e.key.size() + e.pk_key.size();
  Bytes out;
  out.reserve(size);
  append_le(out, kIndexPayloadVersion);
  append_le(out, static_cast<std::uint32_t>(entries.size()));
  for (const IndexEntry& e : entries) {
    append_le(out, e.collection_id);
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(e.kind) + 1));
    out.push_back(e.is_delete ? kOpRemove : kOpAdd);
    append_length_prefixed(out, as_bytes(e.index_name));
    append_length_prefixed(out, e.key);
    append_length_prefixed(out, e.pk_key);
  }
  return out;
}

std::vector<Bytes> encode_index_payloads_within_limits(std::span<const IndexEntry> entries,
                                                       IndexPayloadLimits limits) {
  std::vector<Bytes> payloads;
  std::size_t start = 0;
  std::uint64_t bytes = kPayloadHeaderBytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const IndexEntry& e = entries[i];
    std::uint64_t size = kEntryFixedBytes + e.index_name.size() + e.key.size() + e.pk_key.size();
    if (i > start && (i - start == limits.entries || bytes + size > limits.bytes)) {
      payloads.push_back(encode_index_payload(entries.subspan(start, i - start)));
      start = i;
      bytes = kPayloadHeaderBytes;
    }
    bytes += size;
  }
  if (start < entries.size()) payloads.push_back(encode_index_payload(entries.subspan(start)));
  return payloads;
}

Result<std::vector<IndexEntry>> decode_index_payload(ByteView payload) {
  index_codec::Cursor cursor(payload);
  std::uint16_t version = ZARNITH_TRY(cursor.take_u16());
  if (version != kIndexPayloadVersion && version != kIndexPayloadVersionWithoutOperation) {
    return fail(FormatError::unsupported_version(0, version));
  }
  std::uint32_t count = ZARNITH_TRY(cursor.take_u32());
  ZARNITH_CHECK(check_decode_entry_count(count));
  std::vector<IndexEntry> entries;
  // Sized by the bytes present, never by the stored count alone.
  entries.reserve(std::min<std::size_t>(count, cursor.remaining() / kEntryFixedBytes));
  for (std::uint32_t i = 0; i < count; ++i) entries.push_back(ZARNITH_TRY(index_codec::decode_entry(cursor, version)));
  if (cursor.remaining() != 0) return fail(invalid("trailing bytes in index payload"));
  return entries;
}

}  // namespace zarnith
