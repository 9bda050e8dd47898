#include "zarnith/stored_row.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <utility>
#include <variant>

#include "record/payload_common.hpp"
#include "rows/row_paths.hpp"
#include "rows/row_plan.hpp"

namespace zarnith {

// The payload's bytes follow the block in the same allocation.
struct StoredRow::Block {
  std::atomic<std::uint32_t> references{1};
  std::uint32_t size = 0;
  std::shared_ptr<const CollectionInfo> collection;
  // The field list of the payload's schema version, within `collection`; null when the catalog
  // does not keep it.
  const std::vector<FieldDef>* fields = nullptr;

  std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* bytes() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }

  static void release(Block* block) noexcept {
    if (block == nullptr || block->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    block->~Block();
    ::operator delete(block);
  }
};

StoredRow::StoredRow(const StoredRow& other) noexcept : block_(other.block_) {
  if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
}

StoredRow& StoredRow::operator=(const StoredRow& other) noexcept {
  StoredRow copy(other);
  std::swap(block_, copy.block_);
  return *this;
}

StoredRow& StoredRow::operator=(StoredRow&& other) noexcept {
  if (this != &other) {
    Block::release(block_);
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

StoredRow::~StoredRow() { Block::release(block_); }

StoredRow StoredRow::of_payload(std::shared_ptr<const CollectionInfo> collection, ByteView payload) {
  void* memory = ::operator new(sizeof(Block) + payload.size());
  Block* block = new (memory) Block;
  block->size = static_cast<std::uint32_t>(payload.size());
  block->collection = std::move(collection);
  std::memcpy(block->bytes(), payload.data(), payload.size());
  block->bytes()[kRecordOpOffset] = static_cast<std::uint8_t>(RecordOp::Insert);
  block->fields = block->collection->fields_of_version(load_le<std::uint32_t>(payload.data() + kRecordSchemaVersionOffset));
  return StoredRow(block);
}

ByteView StoredRow::payload() const noexcept { return {block_->bytes(), block_->size}; }

const CollectionInfo& StoredRow::collection() const noexcept { return *block_->collection; }

namespace {

std::optional<RowValue> copy_of(const RowValue* value) {
  return value ? std::optional<RowValue>(*value) : std::nullopt;
}

DbError unreadable_stored_row() { return FormatError::simple(FormatError::Kind::TruncatedRecordPayload); }

// Reads the values of a stored payload. Every value was checked by the decoder (or written by the
// encoder) before the row was stored, so this reader takes the shortest path: it checks tags and
// stays within the payload, and a step that would fail marks it broken instead of building an
// error. Scalars, enums and optionals of them are read here; lists and objects through the
// decoder.
class ValueReader {
 public:
  explicit ValueReader(ByteView bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool broken() const { return broken_; }

  bool take(std::size_t n, const std::uint8_t*& bytes) {
    if (broken_ || static_cast<std::size_t>(end_ - at_) < n) return !(broken_ = true);
    bytes = at_;
    at_ += n;
    return true;
  }
  std::uint32_t take_u32() {
    const std::uint8_t* bytes = nullptr;
    return take(4, bytes) ? load_le<std::uint32_t>(bytes) : 0;
  }

  // The tagged scalar of kind `tag`; nothing (and broken) when the bytes are not one.
  std::optional<ScalarValue> tagged_scalar(TypeTag tag) {
    const std::uint8_t* head = nullptr;
    if (!take(1, head) || *head != static_cast<std::uint8_t>(tag)) return fail_scalar();
    const std::uint8_t* bytes = nullptr;
    switch (tag) {
      case TypeTag::Bool: return take(1, bytes) ? std::optional<ScalarValue>(ScalarValue(*bytes != 0)) : fail_scalar();
      case TypeTag::Int64:
        return take(8, bytes) ? std::optional<ScalarValue>(ScalarValue(load_le<std::int64_t>(bytes))) : fail_scalar();
      case TypeTag::Uint64:
        return take(8, bytes) ? std::optional<ScalarValue>(ScalarValue(load_le<std::uint64_t>(bytes))) : fail_scalar();
      case TypeTag::Float64:
        if (!take(8, bytes)) return fail_scalar();
        return ScalarValue(std::bit_cast<double>(load_le<std::uint64_t>(bytes)));
      case TypeTag::Timestamp:
        if (!take(8, bytes)) return fail_scalar();
        return ScalarValue(Timestamp{load_le<std::int64_t>(bytes)});
      case TypeTag::String: {
        std::uint32_t n = take_u32();
        if (!take(n, bytes)) return fail_scalar();
        return ScalarValue::string(std::string(reinterpret_cast<const char*>(bytes), n));
      }
      case TypeTag::Bytes: {
        std::uint32_t n = take_u32();
        if (!take(n, bytes)) return fail_scalar();
        return ScalarValue::bytes(Bytes(bytes, bytes + n));
      }
      case TypeTag::Uuid: {
        if (!take(16, bytes)) return fail_scalar();
        Uuid u;
        std::copy_n(bytes, 16, u.bytes.begin());
        return ScalarValue(u);
      }
      case TypeTag::Optional:
      case TypeTag::List:
      case TypeTag::Object:
      case TypeTag::Enum: break;
    }
    return fail_scalar();
  }

  // One value of `type`.
  RowValue value(const Type& type) {
    return dispatch(
        type, RowValue::null(),
        [&](TypeTag tag) {
          std::optional<ScalarValue> scalar = tagged_scalar(tag);
          return scalar ? RowValue(std::move(*scalar)) : RowValue::null();
        },
        [&](const Type& composite) {
          Cursor cursor(ByteView(at_, end_));
          Result<RowValue> decoded = decode_row_value(cursor, composite);
          if (!decoded) return fail_value();
          at_ += cursor.position();
          return std::move(*decoded);
        });
  }

  // The scalar of one value of `type`: nothing for a Null, a list or an object.
  std::optional<ScalarValue> scalar(const Type& type) {
    return dispatch(
        type, std::optional<ScalarValue>(), [&](TypeTag tag) { return tagged_scalar(tag); },
        [&](const Type& composite) {
          skip_composite(composite);
          return std::optional<ScalarValue>();
        });
  }

  // Steps over one value of `type`.
  void skip(const Type& type) {
    dispatch(
        type, std::monostate(),
        [&](TypeTag tag) {
          skip_tagged(tag);
          return std::monostate();
        },
        [&](const Type& composite) {
          skip_composite(composite);
          return std::monostate();
        });
  }

  // Steps over one tagged scalar of kind `tag`.
  void skip_tagged(TypeTag tag) {
    const std::uint8_t* bytes = nullptr;
    if (!take(1, bytes) || *bytes != static_cast<std::uint8_t>(tag)) {
      broken_ = true;
      return;
    }
    const bool counted = tag == TypeTag::String || tag == TypeTag::Bytes;
    take(counted ? take_u32() : fixed_scalar_width(tag), bytes);
  }

 private:
  // One value of `type`, by what it is once its Optional layers are stepped through: `leaf(tag)`
  // reads a scalar, or an enum as the tagged String it is stored as; `composite(type)` a list or an
  // object; an absent optional gives `absent`.
  template <class R, class Leaf, class Composite>
  R dispatch(const Type& type, R absent, Leaf&& leaf, Composite&& composite) {
    const Type* at = &type;
    while (at->tag() == TypeTag::Optional) {
      const std::uint8_t* marker = nullptr;
      if (!take(1, marker) || *marker > 1) {
        broken_ = true;
        return absent;
      }
      if (*marker == 0) return absent;
      at = &at->inner();
    }
    switch (at->tag()) {
      case TypeTag::Enum: return leaf(TypeTag::String);
      case TypeTag::List:
      case TypeTag::Object: return composite(*at);
      case TypeTag::Bool:
      case TypeTag::Int64:
      case TypeTag::Uint64:
      case TypeTag::Float64:
      case TypeTag::String:
      case TypeTag::Bytes:
      case TypeTag::Uuid:
      case TypeTag::Timestamp: return leaf(at->tag());
      case TypeTag::Optional: break;  // stepped through above
    }
    broken_ = true;
    return absent;
  }

  void skip_composite(const Type& type) {
    Cursor cursor(ByteView(at_, end_));
    if (!check_row_value(cursor, type)) broken_ = true;
    at_ += cursor.position();
  }

  std::optional<ScalarValue> fail_scalar() {
    broken_ = true;
    return std::nullopt;
  }
  RowValue fail_value() {
    broken_ = true;
    return RowValue::null();
  }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
  bool broken_ = false;
};

// A payload of version 2 holds, after the primary key and the value count, one value per
// one-segment field of its schema version but the primary key, in schema order. This walks those
// values with the field list of the payload's version, so that a caller decodes the values it
// wants and steps over the others. Payloads of the other versions, and of a version whose field
// list the catalog does not keep, are decoded whole instead (whole() is then true).
class OneSegmentValues {
 public:
  OneSegmentValues(ByteView payload, const CollectionInfo& info, const std::vector<FieldDef>* fields)
      : reader_(payload.subspan(kRecordPrimaryKeyOffset)) {
    if (load_le<std::uint16_t>(payload.data()) != kRecordPayloadV2 || !info.primary_field) return;
    fields_ = fields;
    pk_name_ = &*info.primary_field;
    pk_tag_ = static_cast<TypeTag>(payload[kRecordPrimaryKeyOffset]);
  }

  bool whole() const { return fields_ == nullptr; }
  const std::string& pk_name() const { return *pk_name_; }
  std::size_t field_count() const { return fields_->size(); }
  ValueReader& reader() { return reader_; }

  std::optional<ScalarValue> take_primary_key() { return reader_.tagged_scalar(pk_tag_); }
  void skip_primary_key() { reader_.skip_tagged(pk_tag_); }

  // After the primary key: calls `visit(def)` for each value, in payload order, until it returns
  // false; `visit` reads or skips the value at the reader. Fails when the payload did not read.
  template <class Visit>
  Status each_value(Visit&& visit) {
    reader_.take_u32();  // the value count, checked before the row was stored
    for (const FieldDef& def : *fields_) {
      if (reader_.broken()) break;
      if (!is_one_segment_value_def(def, *pk_name_)) continue;
      if (!visit(def)) break;
    }
    if (reader_.broken()) return fail(unreadable_stored_row());
    return {};
  }

 private:
  ValueReader reader_;
  const std::vector<FieldDef>* fields_ = nullptr;
  const std::string* pk_name_ = nullptr;
  TypeTag pk_tag_ = TypeTag::Bool;
};

}  // namespace

Result<RowTree> StoredRow::whole_tree() const {
  KeyedCollection collection = ZARNITH_TRY(keyed_collection_of(block_->collection));
  StoredRecord stored = ZARNITH_TRY(decode_collection_record(std::move(collection), payload()));
  return row_tree_of_record(std::move(stored.record), stored.collection.pk_name());
}

Result<RowTree> StoredRow::tree() const {
  OneSegmentValues values(payload(), collection(), block_->fields);
  if (values.whole()) return whole_tree();
  // The values come in schema order; the tree holds them in name order.
  std::vector<RowTree::value_type> entries;
  entries.reserve(values.field_count());
  std::optional<ScalarValue> pk = values.take_primary_key();
  if (!pk) return fail(unreadable_stored_row());
  entries.emplace_back(values.pk_name(), RowValue(std::move(*pk)));
  ZARNITH_CHECK(values.each_value([&](const FieldDef& def) {
    entries.emplace_back(def.path.first(), values.reader().value(def.type));
    return true;
  }));
  return RowTree::of_entries(std::move(entries));
}

namespace {

// Walks a one-segment payload to its top-level field `name`: what `read_key(primary key)` makes of
// the primary key, or what `read(def)` takes of the field's value at the reader; nothing when the
// payload has no such field.
template <class ReadKey, class Read>
auto find_top_level(OneSegmentValues& values, const std::string& name, ReadKey&& read_key, Read&& read)
    -> Result<decltype(read(std::declval<const FieldDef&>()))> {
  if (name == values.pk_name()) {
    std::optional<ScalarValue> pk = values.take_primary_key();
    if (!pk) return fail(unreadable_stored_row());
    return read_key(std::move(*pk));
  }
  values.skip_primary_key();
  decltype(read(std::declval<const FieldDef&>())) found;
  ZARNITH_CHECK(values.each_value([&](const FieldDef& def) {
    if (def.path.first() != name) {
      values.reader().skip(def.type);
      return true;
    }
    found = read(def);
    return false;
  }));
  return found;
}

}  // namespace

Result<std::optional<RowValue>> StoredRow::value_at(std::span<const std::string> path) const {
  if (path.empty()) return std::nullopt;
  OneSegmentValues values(payload(), collection(), block_->fields);
  if (values.whole()) {
    RowTree whole = ZARNITH_TRY(tree());
    return copy_of(find_row_value(whole, path));
  }
  return find_top_level(
      values, path.front(),
      [&](ScalarValue pk) -> std::optional<RowValue> {
        if (path.size() > 1) return std::nullopt;  // the primary key is a scalar
        return RowValue(std::move(pk));
      },
      [&](const FieldDef& def) -> std::optional<RowValue> {
        RowValue value = values.reader().value(def.type);
        if (path.size() == 1) return value;
        const RowValue::Object* members = value.object();
        return members ? copy_of(find_row_value(*members, path.subspan(1))) : std::nullopt;
      });
}

Result<std::optional<ScalarValue>> StoredRow::scalar_at(std::span<const std::string> path) const {
  OneSegmentValues values(payload(), collection(), block_->fields);
  if (path.size() != 1 || values.whole()) {
    std::optional<RowValue> value = ZARNITH_TRY(value_at(path));
    if (!value) return std::nullopt;
    return std::move(*value).into_scalar();
  }
  return find_top_level(
      values, path.front(), [](ScalarValue pk) { return std::optional<ScalarValue>(std::move(pk)); },
      [&](const FieldDef& def) { return values.reader().scalar(def.type); });
}

}  // namespace zarnith
