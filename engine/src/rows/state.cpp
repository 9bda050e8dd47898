/*
 * Builds row-map keys: the collection id as four big-endian bytes (id 258 gives 00 00 01 02), then
 * the primary key's canonical key bytes, either given or encoded in place.
 */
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
  append_canonical_key_bytes(key, pk);
  return key;
}

}  // namespace zarnith
