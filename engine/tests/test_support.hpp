// Small helpers shared by the engine test suites.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "zarnith/bytes.hpp"
#include "zarnith/error.hpp"

namespace zarnith::testing {

// Reads pairs of hex digits in either case into bytes and skips every other character, so groups
// can be separated by spaces; "0a 1F" gives 0x0a, 0x1f, and a final unpaired digit is dropped.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

template <class T>
std::string error_text(const Result<T>& r) {
  // Gives "<ok>" for a success, so any result can be compared with an expected message in one
  // assertion.
  return r ? std::string("<ok>") : r.error().display();
}

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarnith-test-XXXXXX").string();
    // mkdtemp replaces the trailing X characters of the writable buffer in place to name the new
    // directory.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes out(n);
  // Each byte takes the low 8 bits of one 64-bit draw, so a seeded generator gives the same bytes
  // on every run.
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace zarnith::testing
