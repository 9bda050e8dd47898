#include "rows/index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <limits>
#include <tuple>

#include "base/file_format.hpp"
#include "base/utf8.hpp"

namespace zarnith {
namespace {

std::string_view as_chars(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
Bytes to_bytes(std::string_view chars) { return Bytes(chars.begin(), chars.end()); }

// ---- Value forms (layout in the header) ----

constexpr std::size_t kIntegerFormBytes = 8;
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
// The class byte of a unique composite key.
constexpr char kKeptAsIs = '\0';
constexpr char kIntegerForm = '\1';

bool has_integer_form(std::size_t key_size) { return key_size == kIntegerFormBytes; }

std::uint64_t load_u64_be(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[i]);
  return v;
}

void append_u64_be(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// The integer form of an 8-byte key, as a number: its bytes read little-endian, sign bit flipped.
std::uint64_t integer_form_of(ByteView key) { return load_le<std::uint64_t>(key.data()) ^ kSignBit; }

void append_value_form(std::string& out, ByteView key) {
  if (has_integer_form(key.size())) {
    append_u64_be(out, integer_form_of(key));
  } else {
    out.append(as_chars(key));
  }
}

// The key bytes of an integer form, read as one big-endian number: such numbers compare as the
// key bytes do.
std::uint64_t key_bytes_number(std::uint64_t integer_form) { return std::byteswap(integer_form ^ kSignBit); }
std::uint64_t key_bytes_number(std::string_view integer_form) { return key_bytes_number(load_u64_be(integer_form)); }

// The key bytes a value form was made from.
class KeyOfForm {
 public:
  explicit KeyOfForm(std::string_view form) : form_(form) {
    if (has_integer_form(form.size())) store_le(decoded_.data(), load_u64_be(form) ^ kSignBit);
  }
  ByteView bytes() const { return has_integer_form(form_.size()) ? ByteView(decoded_) : as_bytes(form_); }

 private:
  std::string_view form_;
  std::array<std::uint8_t, kIntegerFormBytes> decoded_{};
};

Bytes key_bytes(std::string_view form) {
  KeyOfForm key(form);
  return Bytes(key.bytes().begin(), key.bytes().end());
}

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

void append_index_prefix(std::string& out, CollectionId collection, std::string_view index_name) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(collection >> shift));
  append_varint(out, index_name.size());
  out.append(index_name);
}

std::string index_prefix(CollectionId collection, std::string_view index_name) {
  std::string out;
  out.reserve(4 + 1 + index_name.size() + 1 + 8 + 8);  // room for a typical value and primary key
  append_index_prefix(out, collection, index_name);
  return out;
}

// Index prefix | varint k: the run of the values of k key bytes in the non-unique set.
std::string length_run(std::string_view prefix, std::size_t key_length) {
  std::string out(prefix);
  append_varint(out, key_length);
  return out;
}

// Index prefix | varint k | value form: the run of one value's members in the non-unique set.
std::string value_run(CollectionId collection, std::string_view index_name, ByteView key) {
  std::string out = index_prefix(collection, index_name);
  append_varint(out, key.size());
  append_value_form(out, key);
  return out;
}

// Index prefix | class: the run of one class of values in the unique map.
std::string class_run(std::string_view prefix, char value_class) {
  std::string out(prefix);
  out.push_back(value_class);
  return out;
}

// Appends the unique key of `key` in the index to `out`.
void append_unique_key(std::string& out, CollectionId collection, std::string_view index_name, ByteView key) {
  append_index_prefix(out, collection, index_name);
  out.push_back(has_integer_form(key.size()) ? kIntegerForm : kKeptAsIs);
  append_value_form(out, key);
}

std::string unique_key(CollectionId collection, std::string_view index_name, ByteView key) {
  std::string out;
  out.reserve(4 + 1 + index_name.size() + 1 + key.size());
  append_unique_key(out, collection, index_name, key);
  return out;
}

// The first key past every key that starts with `run`, whose last byte is below 0xff (a class
// byte, or the last byte of a varint).
std::string past_run(std::string_view run) {
  std::string out(run);
  ++out.back();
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

// A non-unique composite key past its index prefix: the value's form, then the primary key.
struct Member {
  std::string_view value_run;  // the composite key up to the primary key
  std::string_view form;
  std::string_view pk;
};

Member split_member(std::string_view composite, std::size_t prefix_length) {
  std::size_t pos = prefix_length;
  std::size_t key_length = read_varint(composite, pos);
  std::size_t pk_start = pos + key_length;
  return {composite.substr(0, pk_start), composite.substr(pos, key_length), composite.substr(pk_start)};
}

// ---- Key order ----

// An entry of one index met by a walk; the views point into the walk's snapshot of its map.
struct Met {
  Met(std::string_view form_, std::string_view pk_)
      : form(form_), pk(pk_), key_number(has_integer_form(form_.size()) ? key_bytes_number(form_) : 0) {}
  std::string_view form;
  std::string_view pk;
  std::uint64_t key_number;  // for an integer form, key_bytes_number
};

Met met_unique(const std::string& composite, const std::string& pk, std::size_t prefix_length) {
  return {std::string_view(composite).substr(prefix_length + 1), pk};
}

Met met_member(const std::string& composite, std::size_t prefix_length) {
  Member member = split_member(composite, prefix_length);
  return {member.form, member.pk};
}

// Whether `a` comes before `b` in key order: unique entries by key bytes; non-unique ones by
// the varint of the key length, the key bytes and the primary key.
bool before_in_key_order(const Met& a, const Met& b, IndexKind kind) {
  if (has_integer_form(a.form.size()) && has_integer_form(b.form.size())) {
    return a.key_number != b.key_number ? a.key_number < b.key_number : a.pk < b.pk;
  }
  if (kind == IndexKind::NonUnique && a.form.size() != b.form.size()) {
    std::string length_a, length_b;
    append_varint(length_a, a.form.size());
    append_varint(length_b, b.form.size());
    return length_a < length_b;
  }
  KeyOfForm key_a(a.form), key_b(b.form);
  std::strong_ordering keys = std::lexicographical_compare_three_way(key_a.bytes().begin(), key_a.bytes().end(),
                                                                     key_b.bytes().begin(), key_b.bytes().end());
  return keys != 0 ? keys < 0 : a.pk < b.pk;
}

// The entries of one index met by a walk, put into key order. Entries met in map order are in key
// order already, except those in integer form, which sit in integer order.
class KeyOrderedEntries {
 public:
  explicit KeyOrderedEntries(IndexKind kind) : kind_(kind) {}
  void add(Met met) {
    unordered_ = unordered_ || has_integer_form(met.form.size());
    met_.push_back(met);
  }
  const std::vector<Met>& in_key_order() {
    if (unordered_) {
      std::sort(met_.begin(), met_.end(), [this](const Met& a, const Met& b) { return before_in_key_order(a, b, kind_); });
      unordered_ = false;
    }
    return met_;
  }
  void clear() {
    met_.clear();
    unordered_ = false;
  }

 private:
  IndexKind kind_;
  std::vector<Met> met_;
  bool unordered_ = false;
};

// ---- Applying entries ----

// One body for IndexState and its Builder, whose maps offer the same find, set and erase. `composite`
// is the entry's composite key (composite_key).
template <class UniqueMap>
Status apply_unique(UniqueMap& unique, const IndexEntry& entry, std::string composite) {
  const std::string_view pk = as_chars(entry.pk_key);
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

template <class NonUniqueSet>
void apply_non_unique(NonUniqueSet& non_unique, const IndexEntry& entry, std::string member) {
  if (entry.is_delete) {
    non_unique.erase(member);
  } else {
    non_unique.set(std::move(member), {});  // a present member stays as it was
  }
}

std::string composite_key(const IndexEntry& entry) {
  if (entry.kind == IndexKind::Unique) return unique_key(entry.collection_id, entry.index_name, entry.key);
  std::string member = value_run(entry.collection_id, entry.index_name, entry.key);
  member.append(as_chars(entry.pk_key));
  return member;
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

// ---- Range walks ----

// A range as a walk over one run of an index sees it. Keys in integer form sort as Int64 values,
// kept keys as texts and byte strings; a run that does not sort as the range reads its keys is
// walked whole, and every key met is tested against the range.
struct RangeOverRun {
  bool skip = false;                      // no key of the run can be in range
  std::string start;                      // the walk starts at the first form not below this
  std::optional<std::string> stop_after;  // forms above this are out of range, and so is every later one
};

struct KeyRange {
  const std::optional<ScalarValue>& lower;
  bool lower_inclusive;
  const std::optional<ScalarValue>& upper;
  bool upper_inclusive;

  const std::optional<ScalarValue>& reading_bound() const { return lower ? lower : upper; }
  bool contains(ByteView key) const {
    return index_key_in_range(key, lower, lower_inclusive, upper, upper_inclusive);
  }
  // Whether no key at all is in range: both bounds given, of different variants.
  bool is_empty() const { return lower && upper && lower->tag() != upper->tag(); }

  RangeOverRun over_run(bool integer_forms) const {
    const std::optional<ScalarValue>& reading = reading_bound();
    if (!reading) return {};
    auto form = [](const ScalarValue& bound, bool integer) {
      std::string out;
      Bytes key = canonical_key_bytes(bound);
      if (integer) {
        append_value_form(out, key);
      } else {
        out.append(as_chars(key));
      }
      return out;
    };
    auto bounded = [&](bool integer) {
      RangeOverRun run;
      if (lower) run.start = form(*lower, integer);
      if (upper) run.stop_after = form(*upper, integer);
      return run;
    };
    switch (reading->tag()) {
      case TypeTag::Int64:
      case TypeTag::Timestamp:
        if (integer_forms) return bounded(true);
        return {.skip = true};  // kept keys are never 8 bytes long
      case TypeTag::Uint64:
      case TypeTag::Float64: return integer_forms ? RangeOverRun{} : RangeOverRun{.skip = true};
      case TypeTag::String:
      case TypeTag::Bytes:
        if (integer_forms) return {};
        return bounded(false);
      case TypeTag::Bool:
      case TypeTag::Uuid: return integer_forms ? RangeOverRun{.skip = true} : RangeOverRun{};
      case TypeTag::Optional:
      case TypeTag::List:
      case TypeTag::Object:
      case TypeTag::Enum: break;
    }
    return {.skip = true};
  }
};

// Walks the run of `map` that starts with `run` (keys: run | form | rest), from the range's start
// to its stop, adding to `found` every entry whose key is in range.
template <class Map, class MetOf>
void walk_run(const Map& map, const std::string& run, bool integer_forms, const KeyRange& range, MetOf met_of,
              KeyOrderedEntries& found) {
  RangeOverRun over = range.over_run(integer_forms);
  if (over.skip) return;
  for (auto it = map.lower_bound(run + over.start); it != map.end() && it.key().starts_with(run); ++it) {
    Met met = met_of(it);
    if (over.stop_after && met.form > *over.stop_after) return;
    if (range.contains(KeyOfForm(met.form).bytes())) found.add(met);
  }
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

Status IndexState::apply(IndexEntry entry) {
  if (entry.kind == IndexKind::NonUnique) {
    apply_non_unique(non_unique_, entry, composite_key(entry));
    return {};
  }
  return apply_unique(unique_, entry, composite_key(entry));
}

std::optional<Bytes> IndexState::unique_lookup(CollectionId collection, std::string_view index_name,
                                               ByteView key) const {
  const std::string* pk = unique_.find(unique_key(collection, index_name, key));
  if (pk == nullptr) return std::nullopt;
  return to_bytes(*pk);
}

void IndexState::visit_unique(CollectionId collection, std::string_view index_name, ByteView key,
                              PrimaryKeyVisitor visit) const {
  // A point lookup is frequent and its key is needed only for the search: the key is composed in
  // a buffer the thread keeps, so that a lookup allocates nothing once the buffer has grown.
  thread_local std::string composed;
  composed.clear();
  append_unique_key(composed, collection, index_name, key);
  if (const std::string* pk = unique_.find(composed)) visit(as_bytes(*pk));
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
  const KeyRange range{lower, lower_inclusive, upper, upper_inclusive};
  if (range.is_empty()) return;
  const std::string prefix = index_prefix(collection, index_name);
  const UniqueMap snapshot = unique_;  // the views met stay valid while it lives
  KeyOrderedEntries found(IndexKind::Unique);
  auto met_of = [&](const UniqueMap::Iterator& it) { return met_unique(it.key(), it.value(), prefix.size()); };
  walk_run(snapshot, class_run(prefix, kKeptAsIs), false, range, met_of, found);
  walk_run(snapshot, class_run(prefix, kIntegerForm), true, range, met_of, found);
  for (const Met& met : found.in_key_order()) {
    if (!visit(as_bytes(met.pk))) return;
  }
}

void IndexState::visit_non_unique_range(CollectionId collection, std::string_view index_name,
                                        const std::optional<ScalarValue>& lower, bool lower_inclusive,
                                        const std::optional<ScalarValue>& upper, bool upper_inclusive,
                                        PrimaryKeyVisitor visit) const {
  const KeyRange range{lower, lower_inclusive, upper, upper_inclusive};
  if (range.is_empty()) return;
  const std::string prefix = index_prefix(collection, index_name);
  const NonUniqueSet snapshot = non_unique_;  // the views met stay valid while it lives
  KeyOrderedEntries found(IndexKind::NonUnique);
  auto met_of = [&](const NonUniqueSet::Iterator& it) { return met_member(it.key(), prefix.size()); };
  // One walk per key length present, in the set's order of lengths.
  for (auto it = snapshot.lower_bound(prefix); it != snapshot.end() && it.key().starts_with(prefix);) {
    std::size_t length = split_member(it.key(), prefix.size()).form.size();
    std::string run = length_run(prefix, length);
    walk_run(snapshot, run, has_integer_form(length), range, met_of, found);
    it = snapshot.lower_bound(past_run(run));
  }
  for (const Met& met : found.in_key_order()) {
    if (!visit(as_bytes(met.pk))) return;
  }
}

namespace {

// Walks the entries of `map` that start with `run`, ascending or descending.
template <class Map, class Visit>
void walk_run_in_order(const Map& map, const std::string& run, bool descending, std::optional<std::int64_t> from,
                       Visit visit) {
  // The first key of a value's integer form, or of the value after it, within the run.
  const auto key_of_value = [&](std::int64_t value) {
    std::string key = run;
    append_u64_be(key, static_cast<std::uint64_t>(value) ^ kSignBit);
    return key;
  };
  if (!descending) {
    for (auto it = map.lower_bound(from ? key_of_value(*from) : run); it != map.end() && it.key().starts_with(run);
         ++it) {
      if (!visit(it)) return;
    }
    return;
  }
  const std::string end = from && *from < std::numeric_limits<std::int64_t>::max() ? key_of_value(*from + 1) : past_run(run);
  for (auto it = map.last_below(end); it != map.end() && it.key().starts_with(run); --it) {
    if (!visit(it)) return;
  }
}

std::int64_t value_of_integer_form(std::string_view form) {
  return static_cast<std::int64_t>(load_u64_be(form) ^ kSignBit);
}

}  // namespace

bool IndexState::visit_integer_keys_in_order(CollectionId collection, std::string_view index_name, IndexKind kind,
                                             bool descending, std::optional<std::int64_t> from,
                                             const std::function<bool(std::int64_t, ByteView)>& visit) const {
  const std::string prefix = index_prefix(collection, index_name);
  auto starts_other_run = [&](const auto& map, const std::string& run) {
    // The index's keys of other lengths sit before or after its run of integer forms.
    auto first = map.lower_bound(prefix);
    if (first != map.end() && first.key().starts_with(prefix) && !first.key().starts_with(run)) return true;
    auto after = map.lower_bound(past_run(run));
    return after != map.end() && after.key().starts_with(prefix);
  };
  if (kind == IndexKind::Unique) {
    const std::string run = class_run(prefix, kIntegerForm);
    if (starts_other_run(unique_, run)) return false;
    walk_run_in_order(unique_, run, descending, from, [&](const UniqueMap::Iterator& it) {
      return visit(value_of_integer_form(std::string_view(it.key()).substr(run.size())), as_bytes(it.value()));
    });
    return true;
  }
  const std::string run = length_run(prefix, kIntegerFormBytes);
  if (starts_other_run(non_unique_, run)) return false;
  walk_run_in_order(non_unique_, run, descending, from, [&](const NonUniqueSet::Iterator& it) {
    std::string_view rest = std::string_view(it.key()).substr(run.size());
    return visit(value_of_integer_form(rest.substr(0, kIntegerFormBytes)), as_bytes(rest.substr(kIntegerFormBytes)));
  });
  return true;
}

namespace {

// Appends the entries of every index of `map` whose composite keys start with `prefix` (one
// index's prefix, or nothing for all), in index order and within each index in key order.
template <class Map, class MetOf>
void append_entries_in_key_order(const Map& map, std::string_view prefix, IndexKind kind, MetOf met_of,
                                 std::vector<IndexEntry>& out) {
  KeyOrderedEntries found(kind);
  std::string_view index;  // the prefix of the index being gathered, viewed in `map`
  IndexPrefix split{};
  auto flush = [&] {
    for (const Met& met : found.in_key_order()) {
      out.push_back(IndexEntry{.index_name = std::string(split.index_name),
                               .key = key_bytes(met.form),
                               .pk_key = to_bytes(met.pk),
                               .collection_id = split.collection,
                               .kind = kind});
    }
    found.clear();
  };
  for (auto it = map.lower_bound(prefix); it != map.end() && it.key().starts_with(prefix); ++it) {
    if (index.empty() || !it.key().starts_with(index)) {
      flush();
      split = split_index_prefix(it.key());
      index = std::string_view(it.key()).substr(0, split.length);
    }
    found.add(met_of(it, split.length));
  }
  flush();
}

}  // namespace

std::vector<IndexEntry> IndexState::entries_of_index(CollectionId collection, std::string_view index_name,
                                                     IndexKind kind) const {
  std::vector<IndexEntry> out;
  append_entries(index_prefix(collection, index_name), kind, out);
  return out;
}

std::vector<IndexEntry> IndexState::entries_for_checkpoint() const {
  std::vector<IndexEntry> out;
  out.reserve(unique_.size() + non_unique_.size());
  append_entries({}, IndexKind::Unique, out);
  append_entries({}, IndexKind::NonUnique, out);
  return out;
}

void IndexState::append_entries(std::string_view prefix, IndexKind kind, std::vector<IndexEntry>& out) const {
  if (kind == IndexKind::Unique) {
    append_entries_in_key_order(unique_, prefix, kind,
                                [](const UniqueMap::Iterator& it, std::size_t prefix_length) {
                                  return met_unique(it.key(), it.value(), prefix_length);
                                },
                                out);
  } else {
    append_entries_in_key_order(non_unique_, prefix, kind,
                                [](const NonUniqueSet::Iterator& it, std::size_t prefix_length) {
                                  return met_member(it.key(), prefix_length);
                                },
                                out);
  }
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

// ---- Builder ----

// Holds `entry` back when it adds an 8-byte key that can wait: into a run of integer forms that no
// key of `map` reaches yet, after the entries already held there in key order (so that no two of
// them can be the same pair, and none can meet a key of `map`).
template <class MapBuilder>
bool IndexState::Builder::hold(HeldRun& held, const MapBuilder& map, const IndexEntry& entry) {
  if (entry.is_delete || !has_integer_form(entry.key.size())) return false;
  const std::uint64_t key_number = key_bytes_number(integer_form_of(entry.key));
  const std::string_view pk = as_chars(entry.pk_key);
  if (held.entries.empty()) {
    std::string run = index_prefix(entry.collection_id, entry.index_name);
    if (entry.kind == IndexKind::Unique) {
      run.push_back(kIntegerForm);
    } else {
      append_varint(run, kIntegerFormBytes);
    }
    if (!map.sorts_after_last(run)) return false;
    held.run = std::move(run);
    held.collection = entry.collection_id;
    held.index_name = entry.index_name;
  } else {
    const HeldEntry& last = held.entries.back();
    if (entry.collection_id != held.collection || entry.index_name != held.index_name ||
        key_number < last.key_number || (key_number == last.key_number && pk <= held.pk(last))) {
      return false;
    }
  }
  held.entries.push_back({key_number, held.pks.size(), pk.size()});
  held.pks.append(pk);
  return true;
}

// Adds the held entries to `map` in integer order, each past every key of `map`.
template <class MapBuilder>
void IndexState::Builder::release(HeldRun& held, MapBuilder& map) {
  for (HeldEntry& e : held.entries) e.key_number = std::byteswap(e.key_number) ^ kSignBit;
  // By integer form, then by arrival (where the primary key lies), which for the members of one
  // value is set order.
  std::sort(held.entries.begin(), held.entries.end(), [](const HeldEntry& a, const HeldEntry& b) {
    return a.key_number != b.key_number ? a.key_number < b.key_number : a.pk_start < b.pk_start;
  });
  for (const HeldEntry& e : held.entries) {
    std::string_view pk = held.pk(e);
    std::string composite;
    composite.reserve(held.run.size() + kIntegerFormBytes + pk.size());
    composite.append(held.run);
    append_u64_be(composite, e.key_number);
    if constexpr (std::is_same_v<MapBuilder, UniqueMap::Builder>) {
      map.set(std::move(composite), std::string(pk));
    } else {
      composite.append(pk);
      map.set(std::move(composite), {});
    }
  }
  held.entries.clear();
  held.pks.clear();
}

template <class MapBuilder>
bool IndexState::Builder::hold_or_release(HeldRun& held, MapBuilder& map, const IndexEntry& entry,
                                          std::string_view composite) {
  if (held.entries.empty() || composite < std::string_view(held.run)) return false;
  release(held, map);
  return hold(held, map, entry);  // the entry may start the next run
}

Status IndexState::Builder::apply(IndexEntry entry) {
  if (entry.kind == IndexKind::NonUnique) {
    if (hold(held_members_, non_unique_, entry)) return {};
    std::string member = composite_key(entry);
    if (!hold_or_release(held_members_, non_unique_, entry, member)) apply_non_unique(non_unique_, entry, std::move(member));
    return {};
  }
  if (hold(held_unique_, unique_, entry)) return {};
  std::string composite = composite_key(entry);
  if (hold_or_release(held_unique_, unique_, entry, composite)) return {};
  return apply_unique(unique_, entry, std::move(composite));
}

IndexState IndexState::Builder::finish() {
  release(held_unique_, unique_);
  release(held_members_, non_unique_);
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
