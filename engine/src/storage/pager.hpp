// The page cache in front of every database file, compaction temporary and spill file.
//
// A file is viewed as pages of `page_size` bytes; page p covers [p * page_size, (p + 1) * page_size).
// A cached page holds the file's bytes as they were when read, zero-filled past the end of file.
// Writes go straight to the file and drop every cached page they touch, so a cached page is never
// stale with respect to this store's own writes. Eviction is least-recently-used. The cache mutex is
// held only while the map and recency list are touched, never across file input or output.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "storage/storage.hpp"

namespace zarnith {

inline constexpr std::uint64_t kPageSize = 16384;
inline constexpr std::uint64_t kCachedPages = 512;

// Cached pages are immutable and shared, so a hit hands out a reference instead of a copy.
using Page = std::shared_ptr<const Bytes>;

class PageCache {
 public:
  explicit PageCache(std::uint64_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Page get(std::uint64_t page);  // null on a miss
  void insert(std::uint64_t page, Page bytes);
  void remove(std::uint64_t page);
  // Drops every page that does not lie entirely below `len`.
  void retain_below(std::uint64_t len, std::uint64_t page_size);
  std::size_t size() const { return pages_.size(); }
  bool contains(std::uint64_t page) const { return pages_.contains(page); }

 private:
  // Each cached page knows its place in the recency list, so a hit moves it to the back in O(1).
  struct Cached {
    Page bytes;
    std::list<std::uint64_t>::iterator recency;
  };

  std::list<std::uint64_t> recency_;  // each cached page once, least recently used at the front
  std::unordered_map<std::uint64_t, Cached> pages_;
  std::uint64_t capacity_;
};

class PagedStore final : public Store {
 public:
  // A page size below 512 becomes 512; a capacity of 0 becomes 1.
  static PagedStore with_max_pages(FileHandle file, std::uint64_t page_size, std::uint64_t capacity);

  Result<std::uint64_t> len() override { return file_.len(); }
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> dst) override;
  Status write_all_at(std::uint64_t offset, ByteView src) override;
  Status truncate(std::uint64_t new_len) override;
  Status sync() override { return file_.sync(); }

  std::uint64_t page_size() const { return page_size_; }
  const FileHandle& file() const { return file_.file(); }
  // For tests: whether page p is cached.
  bool is_cached(std::uint64_t page) const;

 private:
  struct SharedCache {
    explicit SharedCache(std::uint64_t capacity) : cache(capacity) {}
    std::mutex mutex;
    PageCache cache;
  };
  PagedStore(FileHandle file, std::uint64_t page_size, std::uint64_t capacity)
      : cache_(std::make_shared<SharedCache>(capacity)),
        page_size_(page_size),
        file_(std::move(file)) {}

  std::shared_ptr<SharedCache> cache_;
  std::uint64_t page_size_;
  RawFileStore file_;
};

}  // namespace zarnith
