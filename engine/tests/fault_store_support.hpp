// Store wrappers for the durability tests: one that fails chosen operations, one that can show what
// a power loss would leave of the file at any moment.
//
// FaultStore. A VecStore behind a fault plan. Once armed, writes and syncs are counted from 1 and
// the plan's `fail_at`-th one fails with the injected i/o error ("injected fault"); a failing write
// leaves nothing or, with `torn_write`, the first half of its bytes. What happens after that first
// fault is the plan's `after`: nothing more fails (a transient error), or the truncates, the next
// write, the next sync, or every later write, sync and truncate fail too (a dead disk). A commit
// that fails puts the file back with a superblock write, a truncate and a sync, so the `after`
// faults are what make that restore fail. Reads never fail. The test keeps the shared state, so it
// can look at the image after the database that owned the store is gone.
//
// CrashStore. A VecStore that remembers the image as of the last sync. Calling `crash_image` at any
// moment gives one file a power loss could leave at that moment:
//   - the synced bytes, below the synced length, are there;
//   - each 512-byte sector below the synced length that was written since the sync holds either
//     its new or its synced bytes, chosen independently per sector;
//   - the bytes written past the synced length survive as a prefix cut at a sector boundary (or at
//     the synced length, or at the full current length), and the file either ends at the cut or
//     runs on in zero bytes to the length the appends reached.
// A truncate is taken as durable at once (file systems journal size changes): what it cut never
// comes back. The engine only truncates when it puts a failed commit back or cuts a torn tail at
// open, and syncs right after both.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "storage/storage.hpp"

namespace zarnith::testing {

// Under the address sanitizer the fault tests run fewer rounds, and tests that limit the address
// space do not run (the sanitizer reserves a large shadow region up front).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr std::uint64_t kSectorLen = 512;
inline constexpr const char* kInjectedFault = "i/o error: injected fault";

enum class AfterFault { Nothing, Truncates, NextWrite, NextSync, Everything };

struct FaultPlan {
  std::uint64_t fail_at = 0;  // the write or sync (counted from 1 once armed) that fails; 0: none
  bool torn_write = false;
  AfterFault after = AfterFault::Nothing;
};

class FaultStore final : public Store {
 public:
  struct State {
    VecStore image;
    FaultPlan plan;
    bool armed = false;
    std::uint64_t counted = 0;   // writes and syncs since arming
    std::uint64_t injected = 0;  // failures injected so far
    bool fired = false;          // the fail_at-th operation has been reached
    bool next_write_pending = false, next_sync_pending = false;

    void arm(FaultPlan p) {
      plan = p;
      armed = true;
      counted = injected = 0;
      fired = next_write_pending = next_sync_pending = false;
    }
    const Bytes& bytes() const { return image.bytes(); }
  };

  explicit FaultStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::shared_ptr<State> new_state(Bytes image = {}) {
    auto s = std::make_shared<State>();
    s->image = VecStore(std::move(image));
    return s;
  }

  Result<std::uint64_t> len() override { return state_->image.len(); }
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> dst) override {
    return state_->image.read_exact_at(offset, dst);
  }
  Status write_all_at(std::uint64_t offset, ByteView src) override {
    if (should_fail(Op::Write)) {
      if (state_->plan.torn_write) ZARNITH_CHECK(state_->image.write_all_at(offset, src.first(src.size() / 2)));
      return injected();
    }
    return state_->image.write_all_at(offset, src);
  }
  Status truncate(std::uint64_t new_len) override {
    if (should_fail(Op::Truncate)) return injected();
    return state_->image.truncate(new_len);
  }
  Status sync() override {
    if (should_fail(Op::Sync)) return injected();
    return {};
  }

 private:
  enum class Op { Write, Sync, Truncate };

  bool should_fail(Op op) {
    State& s = *state_;
    if (!s.armed) return false;
    if (op != Op::Truncate) ++s.counted;
    if (!s.fired) {
      if (op == Op::Truncate || s.plan.fail_at == 0 || s.counted != s.plan.fail_at) return false;
      s.fired = true;
      s.next_write_pending = s.plan.after == AfterFault::NextWrite;
      s.next_sync_pending = s.plan.after == AfterFault::NextSync;
      return true;
    }
    switch (s.plan.after) {
      case AfterFault::Nothing: return false;
      case AfterFault::Truncates: return op == Op::Truncate;
      case AfterFault::NextWrite: return op == Op::Write && std::exchange(s.next_write_pending, false);
      case AfterFault::NextSync: return op == Op::Sync && std::exchange(s.next_sync_pending, false);
      case AfterFault::Everything: return true;
    }
    return false;
  }
  Status injected() {
    ++state_->injected;
    return fail(io_error(IoKind::Other, "injected fault"));
  }

  std::shared_ptr<State> state_;
};

// How much of the unsynced writes a crash image keeps.
enum class CrashOutcome { Random, NothingSurvives, EverythingSurvives };

class CrashStore final : public Store {
 public:
  struct State {
    Bytes synced;
    VecStore current;
    std::set<std::uint64_t> dirty_sectors;  // sectors below the synced length written since the sync
    std::uint64_t reached = 0;               // the largest length since the sync
    std::uint64_t operations = 0;            // writes, syncs and truncates so far
    // Called before each write, sync and truncate: the moments a crash can come.
    std::function<void()> before_operation;

    Bytes crash_image(std::mt19937_64& rng, CrashOutcome outcome) const;
  };

  explicit CrashStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // A store whose image `image` is already on stable storage.
  static std::shared_ptr<State> new_state(Bytes image = {}) {
    auto s = std::make_shared<State>();
    s->synced = image;
    s->reached = image.size();
    s->current = VecStore(std::move(image));
    return s;
  }

  Result<std::uint64_t> len() override { return state_->current.len(); }
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> dst) override {
    return state_->current.read_exact_at(offset, dst);
  }
  Status write_all_at(std::uint64_t offset, ByteView src) override {
    State& s = before();
    ZARNITH_CHECK(s.current.write_all_at(offset, src));
    std::uint64_t overwritten_end = std::min<std::uint64_t>(offset + src.size(), s.synced.size());
    for (std::uint64_t at = offset; at < overwritten_end; at = (at / kSectorLen + 1) * kSectorLen) {
      s.dirty_sectors.insert(at / kSectorLen);
    }
    s.reached = std::max<std::uint64_t>(s.reached, s.current.bytes().size());
    return {};
  }
  Status truncate(std::uint64_t new_len) override {
    State& s = before();
    ZARNITH_CHECK(s.current.truncate(new_len));
    if (new_len < s.synced.size()) s.synced.resize(new_len);
    std::erase_if(s.dirty_sectors, [&](std::uint64_t sector) { return sector * kSectorLen >= s.synced.size(); });
    s.reached = s.current.bytes().size();
    return {};
  }
  Status sync() override {
    State& s = before();
    s.synced = s.current.bytes();
    s.dirty_sectors.clear();
    s.reached = s.synced.size();
    return {};
  }

 private:
  State& before() {
    ++state_->operations;
    if (state_->before_operation) state_->before_operation();
    return *state_;
  }

  std::shared_ptr<State> state_;
};

inline Bytes CrashStore::State::crash_image(std::mt19937_64& rng, CrashOutcome outcome) const {
  auto coin = [&] {
    if (outcome == CrashOutcome::NothingSurvives) return false;
    if (outcome == CrashOutcome::EverythingSurvives) return true;
    return (rng() & 1) != 0;
  };
  const Bytes& now = current.bytes();
  Bytes image = synced;
  for (std::uint64_t sector : dirty_sectors) {
    if (!coin()) continue;
    std::uint64_t from = sector * kSectorLen;
    std::uint64_t to = std::min({from + kSectorLen, synced.size(), static_cast<std::uint64_t>(now.size())});
    if (from < to) std::copy(now.begin() + from, now.begin() + to, image.begin() + from);
  }
  std::uint64_t base = synced.size();
  if (now.size() > base) {
    // Cut candidates: the synced length, every sector boundary strictly between, the full length.
    std::vector<std::uint64_t> cuts{base};
    for (std::uint64_t b = (base / kSectorLen + 1) * kSectorLen; b < now.size(); b += kSectorLen) cuts.push_back(b);
    cuts.push_back(now.size());
    std::uint64_t cut = outcome == CrashOutcome::NothingSurvives      ? base
                        : outcome == CrashOutcome::EverythingSurvives ? now.size()
                                                                      : cuts[rng() % cuts.size()];
    image.insert(image.end(), now.begin() + base, now.begin() + cut);
  }
  if (outcome == CrashOutcome::Random && reached > image.size() && (rng() & 1)) image.resize(reached, 0);
  return image;
}

}  // namespace zarnith::testing
