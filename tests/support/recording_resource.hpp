// A memory_resource for tests: records every request and release (size and alignment, in order),
// checks that each release matches a live request, and can be told to throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kelto/container/pmr/memory_resource.hpp"

namespace kelto::test {

// What a recording_resource throws when told to fail: distinct from std::bad_alloc, so a test
// sees that it passed through unchanged.
struct upstream_failure : std::runtime_error {
  upstream_failure() : std::runtime_error("upstream failure") {}
};

class recording_resource : public kelto::container::pmr::memory_resource {
 public:
  struct event {
    enum kind_t { allocate, deallocate } kind;
    void* p;
    std::size_t bytes;
    std::size_t alignment;
  };

  recording_resource() = default;
  recording_resource(const recording_resource&) = delete;
  recording_resource& operator=(const recording_resource&) = delete;
  // Frees what is still live so that a test that found a leak does not leak itself.
  ~recording_resource() override {
    for (auto& [p, info] : live_) ::operator delete(p, std::align_val_t(info.second));
  }

  // The next `n` allocations throw upstream_failure (0: none).
  void fail_next(int n = 1) { failures_ = n; }
  // Called after every release is recorded, before the memory is freed.
  std::function<void(const event&)> on_deallocate;

  const std::vector<event>& events() const { return events_; }
  void clear() { events_.clear(); }

  // Sizes of the requests (allocations) or releases, in order.
  std::vector<std::size_t> sizes(event::kind_t kind) const {
    std::vector<std::size_t> out;
    for (const event& e : events_) {
      if (e.kind == kind) out.push_back(e.bytes);
    }
    return out;
  }
  std::vector<std::size_t> requests() const { return sizes(event::allocate); }
  std::vector<std::size_t> releases() const { return sizes(event::deallocate); }
  // Every alignment asked for or given back, in order.
  std::vector<std::size_t> alignments() const {
    std::vector<std::size_t> out;
    for (const event& e : events_) out.push_back(e.alignment);
    return out;
  }

  std::size_t live_blocks() const { return live_.size(); }
  // Releases of a pointer that was not live, or with another size or alignment than requested.
  int mismatched_releases() const { return mismatches_; }

 protected:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (failures_ > 0) {
      --failures_;
      throw upstream_failure();
    }
    // No machine has this much; refuse before the run-time rounds the size and wraps around.
    if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
    const std::size_t real =
        alignment > alignof(std::max_align_t) ? alignment : alignof(std::max_align_t);
    void* p = ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t(real));
    live_[p] = {bytes, real};
    asked_alignment_[p] = alignment;
    events_.push_back(event{event::allocate, p, bytes, alignment});
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    const event e{event::deallocate, p, bytes, alignment};
    events_.push_back(e);
    auto it = live_.find(p);
    if (it == live_.end() || it->second.first != bytes || asked_alignment_[p] != alignment) {
      ++mismatches_;
      if (it == live_.end()) return;
    }
    if (on_deallocate) on_deallocate(e);
    ::operator delete(p, std::align_val_t(it->second.second));
    live_.erase(it);
    asked_alignment_.erase(p);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return &other == this; }

 private:
  std::vector<event> events_;
  std::map<void*, std::pair<std::size_t, std::size_t>> live_;  // bytes, alignment used
  std::map<void*, std::size_t> asked_alignment_;               // alignment asked for
  int failures_ = 0;
  int mismatches_ = 0;
};

}  // namespace kelto::test
