#include "rows/state.hpp"

namespace zarnith {

std::string collection_row_prefix(CollectionId id) {
  std::string key(4, '\0');
  for (int i = 0; i < 4; ++i) key[i] = static_cast<char>(id >> (24 - 8 * i));
  return key;
}

std::string row_key(CollectionId id, ByteView pk_key) {
  std::string key = collection_row_prefix(id);
  key.append(reinterpret_cast<const char*>(pk_key.data()), pk_key.size());
  return key;
}

std::string row_key_of(CollectionId id, const ScalarValue& pk) {
  std::string key = collection_row_prefix(id);
  if (const auto* v = std::get_if<std::int64_t>(&pk.storage())) {
    // The common key: its 8 little-endian bytes (canonical_key_bytes), appended in place.
    auto bits = static_cast<std::uint64_t>(*v);
    for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>(bits >> (8 * i)));
    return key;
  }
  Bytes bytes = canonical_key_bytes(pk);
  key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return key;
}

}  // namespace zarnith
