// kelto_malloc with threads and processes: blocks moving between threads, fork() while other
// threads allocate, and the heap check at exit.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A block that carries its own size and a pattern derived from its address.
struct stamped {
  static void* make(std::size_t n) {
    if (n < 16) n = 16;
    auto* p = static_cast<std::uint64_t*>(std::malloc(n));
    if (!p) return nullptr;
    p[0] = n;
    p[1] = reinterpret_cast<std::uintptr_t>(p) * 0x9E3779B97F4A7C15u;
    return p;
  }
  static bool intact(const void* b) {
    auto* p = static_cast<const std::uint64_t*>(b);
    return p[1] == reinterpret_cast<std::uintptr_t>(p) * 0x9E3779B97F4A7C15u &&
           malloc_usable_size(const_cast<void*>(b)) >= p[0];
  }
};

}  // namespace

TEST(MallocThreads, BlocksAllocatedInOneThreadAreFreedAndResizedInOthers) {
  constexpr int producers = 4, per_thread = 40000;
  std::vector<std::atomic<void*>> slots(1024);
  for (auto& s : slots) s = nullptr;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t x = 0x12345678u + t;
      for (int i = 0; i < per_thread; ++i) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        const std::size_t n = (x >> 33) % ((x & 0xF00) == 0xF00 ? 300000 : 600);
        void* fresh = stamped::make(n);
        if (!fresh) {
          ++bad;
          continue;
        }
        // Swap it with whatever another thread left in a slot; free or resize what came out.
        void* old = slots[(x >> 20) % slots.size()].exchange(fresh);
        if (!old) continue;
        if (!stamped::intact(old)) ++bad;
        if (x & 1) {
          std::free(old);
        } else {
          void* grown = std::realloc(old, static_cast<const std::uint64_t*>(old)[0] * 2);
          if (!grown) {
            ++bad;
            continue;
          }
          if (static_cast<std::uint64_t*>(grown)[1] !=
              reinterpret_cast<std::uintptr_t>(old) * 0x9E3779B97F4A7C15u)
            ++bad;  // contents moved with the block
          std::free(grown);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& s : slots) {
    void* p = s.exchange(nullptr);
    if (p && !stamped::intact(p)) ++bad;
    std::free(p);
  }
  EXPECT_EQ(bad.load(), 0);
}

// fork() while other threads hold and take the heap lock: the child must find the heap usable
// (a lock inherited in the held state would make its first allocation spin forever).
// A free small block carries its span's mark in its second word (the 64 KiB span's address mixed
// with a key of the process), and a free of a block that shows it makes the allocator look for
// the block on the free lists. Live blocks may hold that word too, with a pointer to a free block
// before it: freed by their owner or by another thread, they are freed, and every block handed
// out later is handed out once.
TEST(MallocThreads, LiveBlocksThatLookFreeAreFreedFromAnyThread) {
  const auto span_of = [](const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{65535};
  };
  for (std::size_t size : {16, 48, 256, 1000, 4096}) {
    SCOPED_TRACE(size);
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(std::malloc(size));
    void* freed = std::malloc(size);
    std::free(freed);  // on its owner's free list now, carrying the mark
    std::uintptr_t mark_word;
    std::memcpy(&mark_word, static_cast<char*>(freed) + 8, sizeof mark_word);
    const std::uintptr_t key = mark_word ^ span_of(freed);
    for (void* p : blocks) {
      auto* w = static_cast<std::uintptr_t*>(p);
      w[0] = reinterpret_cast<std::uintptr_t>(freed);
      w[1] = span_of(p) ^ key;
    }
    std::thread([&] {
      for (std::size_t i = 0; i < blocks.size(); i += 2) std::free(blocks[i]);
    }).join();
    for (std::size_t i = 1; i < blocks.size(); i += 2) std::free(blocks[i]);
    std::vector<void*> again;
    for (int i = 0; i < 256; ++i) {
      again.push_back(std::malloc(size));
      std::memset(again.back(), i, size);
    }
    for (int i = 0; i < 256; ++i) {
      const auto* bytes = static_cast<const unsigned char*>(again[i]);
      ASSERT_EQ(bytes[0], static_cast<unsigned char>(i)) << "a block handed out twice";
      ASSERT_EQ(bytes[size - 1], static_cast<unsigned char>(i)) << "a block handed out twice";
    }
    for (void* p : again) std::free(p);
  }
}

TEST(MallocThreads, ForkWhileOtherThreadsAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&] {
      std::vector<void*> held(64, nullptr);
      unsigned i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        void*& slot = held[i++ % held.size()];
        std::free(slot);
        slot = std::malloc(16 + (i * 37) % (i % 97 == 0 ? 300000 : 2000));
      }
      for (void* p : held) std::free(p);
    });
  }
  int failures = 0;
  for (int round = 0; round < 25; ++round) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(20);  // a deadlocked child ends by SIGALRM instead of hanging the test
      std::vector<void*> blocks;
      for (int i = 0; i < 2000; ++i) blocks.push_back(std::malloc(8 + i * 13 % 5000));
      for (void* p : blocks) std::free(p);
      void* big = std::malloc(1 << 20);
      std::free(big);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  stop = true;
  for (auto& th : busy) th.join();
  EXPECT_EQ(failures, 0);
}

namespace {

struct probe_run {
  int status;
  std::string err;
};

// Runs malloc_exit_probe with the heap check at exit enabled.
probe_run run_probe(const char* mode) {
  const char* dir = std::getenv("KELTO_TEST_BIN");
  const std::string bin = std::string(dir ? dir : ".") + "/malloc_exit_probe";
  const std::string err = testing::TempDir() + "malloc_exit_probe." + mode + ".err";
  const std::string command =
      "KELTO_MALLOC_CHECK=1 '" + bin + "' " + mode + " 2>'" + err + "' >/dev/null";
  const int status = std::system(command.c_str());
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  return {status, text.str()};
}

}  // namespace

TEST(MallocExitCheck, PassesOnASoundHeapAndEndsTheProcessOnACorruptOne) {
  const probe_run sound = run_probe("sound");
  EXPECT_TRUE(WIFEXITED(sound.status) && WEXITSTATUS(sound.status) == 0) << sound.err;
  EXPECT_NE(sound.err.find("kelto_malloc: heap check passed"), std::string::npos) << sound.err;

  // A chunk's boundary tag overwritten; a freed small block's link pointed into another block.
  for (const char* mode : {"corrupt", "corrupt_span"}) {
    const probe_run corrupt = run_probe(mode);
    EXPECT_FALSE(WIFEXITED(corrupt.status) && WEXITSTATUS(corrupt.status) == 0)
        << mode << corrupt.err;
    EXPECT_NE(corrupt.err.find("kelto_malloc: heap check failed"), std::string::npos)
        << mode << corrupt.err;
  }
  const probe_run span = run_probe("corrupt_span");
  EXPECT_NE(span.err.find("free block outside its span"), std::string::npos) << span.err;

  // Without the variable nothing is checked and nothing is printed.
  const char* dir = std::getenv("KELTO_TEST_BIN");
  const std::string command =
      std::string("'") + (dir ? dir : ".") + "/malloc_exit_probe' corrupt >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// Every child of fork() checks its heap at exit, also when other threads of the parent were in
// the middle of an allocation (an aligned one among them) at the fork.
TEST(MallocExitCheck, RunsInEveryChildOfFork) {
  const probe_run run = run_probe("fork");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  std::size_t passed = 0;
  for (std::size_t at = 0;
       (at = run.err.find("kelto_malloc: heap check passed", at)) != std::string::npos; ++at)
    ++passed;
  EXPECT_EQ(passed, 21u) << "20 children and their parent:\n" << run.err;
  EXPECT_EQ(run.err.find("heap check failed"), std::string::npos) << run.err;
}
