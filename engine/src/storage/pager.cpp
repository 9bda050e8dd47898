/*
 * Implements the least-recently-used page cache and the paged store over it: reads fill the cache
 * page by page from the file, while writes and truncation go to the file first and then drop the
 * cached pages they could have made stale. The cache sits behind a mutex that is taken only around
 * map and list updates.
 */
#include "storage/pager.hpp"

#include <algorithm>

namespace zarnith {

Page PageCache::get(std::uint64_t page) {
  auto it = pages_.find(page);
  if (it == pages_.end()) return nullptr;
  recency_.splice(recency_.end(), recency_, it->second.recency);
  return it->second.bytes;
}

// Replacing an existing page keeps one recency entry per page; for a new page, the least recently
// used pages at the front of the list are evicted until there is room, so the cache never grows
// past capacity.
void PageCache::insert(std::uint64_t page, Page bytes) {
  if (auto it = pages_.find(page); it != pages_.end()) {
    it->second.bytes = std::move(bytes);
    recency_.splice(recency_.end(), recency_, it->second.recency);
    return;
  }
  while (pages_.size() >= capacity_ && !recency_.empty()) {
    pages_.erase(recency_.front());
    recency_.pop_front();
  }
  recency_.push_back(page);
  pages_.emplace(page, Cached{std::move(bytes), std::prev(recency_.end())});
}

void PageCache::remove(std::uint64_t page) {
  auto it = pages_.find(page);
  if (it == pages_.end()) return;
  recency_.erase(it->second.recency);
  pages_.erase(it);
}

// Keeps a page only if it ends at or before len, so a partial last page is dropped too: with page
// size 16384 and len 20000, page 0 (0..16384) stays and page 1 (16384..32768) goes, as does any
// page whose start overflows.
void PageCache::retain_below(std::uint64_t len, std::uint64_t page_size) {
  std::erase_if(pages_, [&](const auto& entry) {
    std::uint64_t start;
    bool below = !__builtin_mul_overflow(entry.first, page_size, &start) && start < len &&
                 saturating_add(start, page_size) <= len;
    if (!below) recency_.erase(entry.second.recency);
    return !below;
  });
}

PagedStore PagedStore::with_max_pages(FileHandle file, std::uint64_t page_size, std::uint64_t capacity) {
  return PagedStore(std::move(file), std::max<std::uint64_t>(page_size, 512), capacity);
}

bool PagedStore::is_cached(std::uint64_t page) const {
  std::lock_guard lock(cache_->mutex);
  return cache_->cache.contains(page);
}

Status PagedStore::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> dst) {
  std::uint64_t file_len = ZARNITH_TRY(file_.len());
  std::uint64_t end;
  if (!checked_add(offset, dst.size(), end)) return fail(io_error(IoKind::InvalidInput, "overflow"));
  if (end > file_len) return fail(io_error(IoKind::UnexpectedEof, "read past end of store"));
  std::size_t copied = 0;
  while (copied < dst.size()) {
    std::uint64_t pos = offset + copied;
    std::uint64_t page = pos / page_size_;
    std::uint64_t in_page = pos % page_size_;
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(page_size_ - in_page, dst.size() - copied));
    Page cached;
    {
      std::lock_guard lock(cache_->mutex);
      cached = cache_->cache.get(page);
    }
    // On a miss the length is read again, because the file may have shrunk since the first check;
    // the page is read up to the end of the file and the rest of the buffer stays zero.
    if (!cached) {
      std::uint64_t now_len = ZARNITH_TRY(file_.len());
      std::uint64_t start;
      if (__builtin_mul_overflow(page, page_size_, &start)) {
        return fail(io_error(IoKind::InvalidInput, "page offset overflow"));
      }
      if (start >= now_len) return fail(io_error(IoKind::UnexpectedEof, "read past end of store"));
      auto buf = std::make_shared<Bytes>(page_size_, 0);
      std::uint64_t fill = std::min(page_size_, now_len - start);
      ZARNITH_CHECK(file_.read_exact_at(start, std::span(buf->data(), fill)));
      cached = std::move(buf);
      std::lock_guard lock(cache_->mutex);
      cache_->cache.insert(page, cached);
    }
    std::memcpy(dst.data() + copied, cached->data() + in_page, chunk);
    copied += chunk;
  }
  return {};
}

Status PagedStore::write_all_at(std::uint64_t offset, ByteView src) {
  ZARNITH_CHECK(file_.write_all_at(offset, src));
  if (src.empty()) return {};
  std::uint64_t first = offset / page_size_;
  // Offset 16000 with 1000 bytes gives pages 0 through 16999 / 16384 = 1, and both are dropped.
  std::uint64_t last = saturating_add(offset, src.size() - 1) / page_size_;
  std::lock_guard lock(cache_->mutex);
  for (std::uint64_t p = first; p <= last; ++p) {
    cache_->cache.remove(p);
    // Stops the loop at the largest page number, where ++p would wrap around to zero.
    if (p == UINT64_MAX) break;
  }
  return {};
}

Status PagedStore::truncate(std::uint64_t new_len) {
  ZARNITH_CHECK(file_.truncate(new_len));
  std::lock_guard lock(cache_->mutex);
  cache_->cache.retain_below(new_len, page_size_);
  return {};
}

}  // namespace zarnith
