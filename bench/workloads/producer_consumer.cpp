// Producer threads allocate 64-byte blocks as fast as they can and consumer threads free them:
// every block is freed by a thread that never allocates, so the allocator must hand memory back
// from the consumers to the producers without the footprint growing. Blocks travel in batches of
// 256 through a bounded queue (64 batches, about 1 MiB of blocks in flight at most), so a
// producer that runs ahead waits instead of piling up memory. Prints one checksum line, the same
// under every allocator whatever the interleaving.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "workload.hpp"

namespace {

constexpr char usage[] =
    "usage: workload_producer_consumer [producers] [consumers] [blocks]\n"
    "  producers  threads that allocate (default 1: with one consumer, one per core of a 2-core\n"
    "             machine)\n"
    "  consumers  threads that free (default 1)\n"
    "  blocks     64-byte blocks each producer allocates (default 10000000)\n";

constexpr std::size_t block_size = 64;
constexpr std::size_t batch_size = 256;
constexpr std::size_t queue_batches = 64;

struct Batch {
  std::array<void*, batch_size> blocks;
  std::size_t count = 0;
};

// A bounded queue of batches: push waits while it is full, pop while it is empty and producers
// remain.
class Queue {
 public:
  explicit Queue(unsigned long producers) : producers_(producers) {}

  void push(const Batch& batch) {
    std::unique_lock<std::mutex> hold(lock_);
    not_full_.wait(hold, [&] { return size_ < queue_batches; });
    ring_[(head_ + size_) % queue_batches] = batch;
    ++size_;
    not_empty_.notify_one();
  }

  void producer_done() {
    std::lock_guard<std::mutex> hold(lock_);
    if (--producers_ == 0) not_empty_.notify_all();
  }

  // False once the queue is empty and every producer is done.
  bool pop(Batch& batch) {
    std::unique_lock<std::mutex> hold(lock_);
    not_empty_.wait(hold, [&] { return size_ > 0 || producers_ == 0; });
    if (size_ == 0) return false;
    batch = ring_[head_];
    head_ = (head_ + 1) % queue_batches;
    --size_;
    not_full_.notify_one();
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable not_full_, not_empty_;
  std::array<Batch, queue_batches> ring_;
  std::size_t head_ = 0, size_ = 0;
  unsigned long producers_;
};

struct Tally {
  std::uint64_t freed = 0, sum = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const unsigned long producers = workload::count_arg(argc, argv, 1, 1, 1, usage);
  const unsigned long consumers = workload::count_arg(argc, argv, 2, 1, 1, usage);
  const unsigned long blocks = workload::count_arg(argc, argv, 3, 10000000, 1, usage);
  Queue queue(producers);
  std::vector<Tally> tallies(consumers);

  const auto produce = [&](unsigned long self) {
    Batch batch;
    for (unsigned long i = 0; i < blocks; ++i) {
      void* p = std::malloc(block_size);
      if (!p) std::abort();
      // Each block carries a value the consumer adds up: the sum proves every block arrived
      // intact, once.
      const std::uint64_t value = (std::uint64_t{self} << 40) + i;
      std::memcpy(p, &value, sizeof value);
      batch.blocks[batch.count++] = p;
      if (batch.count == batch_size) {
        queue.push(batch);
        batch.count = 0;
      }
    }
    if (batch.count) queue.push(batch);
    queue.producer_done();
  };
  const auto consume = [&](unsigned long self) {
    Batch batch;
    Tally& tally = tallies[self];
    while (queue.pop(batch)) {
      for (std::size_t i = 0; i < batch.count; ++i) {
        std::uint64_t value;
        std::memcpy(&value, batch.blocks[i], sizeof value);
        tally.sum += value;
        ++tally.freed;
        std::free(batch.blocks[i]);
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned long t = 0; t < producers; ++t) threads.emplace_back(produce, t);
  for (unsigned long t = 0; t < consumers; ++t) threads.emplace_back(consume, t);
  for (auto& t : threads) t.join();

  Tally total;
  for (const Tally& t : tallies) {
    total.freed += t.freed;
    total.sum += t.sum;
  }
  std::printf(
      "producer_consumer: %lu producers, %lu consumers, %llu blocks freed, value sum %llu\n",
      producers, consumers, static_cast<unsigned long long>(total.freed),
      static_cast<unsigned long long>(total.sum));
  return total.freed == producers * blocks ? 0 : 1;
}
