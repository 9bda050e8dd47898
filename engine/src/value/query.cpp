/*
 * Gives Predicate equality and a debug string. Comparisons (Eq through Gte) hold a path and a
 * value, while And and Or hold a list of child predicates. Both operations branch on is_comparison
 * and recurse into the children.
 */
#include "zarnith/query.hpp"

#include <fmt/format.h>

namespace zarnith {
namespace {
const char* kind_name(Predicate::Kind kind) {
  switch (kind) {
    case Predicate::Kind::Eq: return "Eq";
    case Predicate::Kind::Lt: return "Lt";
    case Predicate::Kind::Lte: return "Lte";
    case Predicate::Kind::Gt: return "Gt";
    case Predicate::Kind::Gte: return "Gte";
    case Predicate::Kind::And: return "And";
    case Predicate::Kind::Or: return "Or";
  }
  return "";
}
}  // namespace

bool Predicate::operator==(const Predicate& o) const {
  if (kind_ != o.kind_) return false;
  // Paths are compared by what they point to, not by pointer.
  if (is_comparison()) return *path_ == *o.path_ && value_ == o.value_;
  return items_ == o.items_;
}

std::string Predicate::debug() const {
  if (is_comparison()) {
    // The doubled braces are fmt escapes, so the output reads like Eq { path: ..., value: ... }. A
    // combination prints as And([a, b]).
    return fmt::format("{} {{ path: {}, value: {} }}", kind_name(kind_), path_->debug(), value_.debug());
  }
  std::string out = fmt::format("{}([", kind_name(kind_));
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i) out += ", ";
    out += items_[i].debug();
  }
  return out + "])";
}

}  // namespace zarnith
