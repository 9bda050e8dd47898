// Fixtures for tests that drive a whole Database: a small users collection and row builders.
#pragma once

#include <gtest/gtest.h>

#include "base/file_format.hpp"
#include "db/database_internals.hpp"
#include "storage/segment_reader.hpp"
#include "test_support.hpp"

namespace zarnith::testing {

inline RowValue text(std::string s) { return ScalarValue::string(std::move(s)); }
inline RowValue i64(std::int64_t v) { return ScalarValue(v); }

inline FieldDef field(std::string name, Type type) { return FieldDef{FieldPath::unchecked({std::move(name)}), std::move(type), {}}; }

// users(id Int64 primary key, email String unique, age Optional Int64 non-unique index)
inline Result<CollectionId> register_users(Database& db) {
  return db.register_collection_with_indexes(
      "users",
      {field("id", Type::scalar(TypeTag::Int64)), field("email", Type::scalar(TypeTag::String)),
       field("age", Type::optional(Type::scalar(TypeTag::Int64)))},
      {IndexDef{"by_email", FieldPath::unchecked({"email"}), IndexKind::Unique},
       IndexDef{"by_age", FieldPath::unchecked({"age"}), IndexKind::NonUnique}},
      "id");
}

inline RowTree user(std::int64_t id, std::string email, std::optional<std::int64_t> age = std::nullopt) {
  RowTree row{{"id", i64(id)}, {"email", text(std::move(email))}};
  if (age) row.emplace("age", i64(*age));
  return row;
}

// The tree of a stored row; a row that does not read fails the test and reads as an empty tree.
inline RowTree tree_of(const StoredRow& row) {
  Result<RowTree> tree = row.tree();
  if (!tree) {
    ADD_FAILURE() << "stored row does not read: " << tree.error().display();
    return {};
  }
  return std::move(*tree);
}

// The rows of a collection as "pk=email" texts, in key order: a compact picture of a state.
inline std::vector<std::string> user_rows(const DbState& state, CollectionId id) {
  std::vector<std::string> out;
  state.latest.for_each_with_prefix(collection_row_prefix(id), [&](const std::string&, const StoredRow& stored) {
    RowTree row = tree_of(stored);
    out.push_back(std::to_string(*row.at("id").scalar()->get_if<std::int64_t>()) + "=" +
                  *row.at("email").scalar()->get_if<std::string>());
  });
  return out;
}

// The types of the last `n` segments of an in-memory database's log, oldest first.
inline std::vector<std::string> log_tail(const Database& db, std::size_t n) {
  VecStore image(*db.snapshot_bytes());
  auto segments = *scan_segments(image, kSegStart);
  std::vector<std::string> out;
  for (std::size_t i = segments.size() - std::min(n, segments.size()); i < segments.size(); ++i) {
    out.emplace_back(segment_type_name(segments[i].header.segment_type));
  }
  return out;
}

}  // namespace zarnith::testing
