// The kernel's random bytes as the POSIX platform draws them: through the vDSO with one state per
// thread where the kernel offers it, through the system call otherwise, and both with the same
// behaviour at the provider interface the random device calls.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/linux/system_random.hpp"

namespace {

namespace platform = kelto::platform;

struct path_case {
  const char* name;
  bool force_system_call;
};
constexpr path_case paths[] = {{"vdso", false}, {"system_call", true}};
void PrintTo(const path_case& c, std::ostream* out) { *out << c.name; }

// A provider context as the random device opens it; the path is chosen for the test's duration.
class SystemRandom : public ::testing::TestWithParam<path_case> {
 protected:
  void SetUp() override {
    platform::system_random_force_system_call(GetParam().force_system_call);
    ASSERT_TRUE(platform::crypt_acquire_context(
        &handle_, nullptr, "Microsoft Base Cryptographic Provider v1.0", platform::prov_rsa_full,
        platform::crypt_verifycontext | platform::crypt_silent));
    if (!GetParam().force_system_call && !platform::system_random_inspect().vdso_offered) {
      GTEST_SKIP() << "this kernel's vDSO offers no getrandom";
    }
  }
  void TearDown() override {
    if (handle_ != 0) {
      EXPECT_TRUE(platform::crypt_release_context(handle_, 0));
    }
    platform::system_random_force_system_call(false);
  }
  std::uint32_t draw() {
    unsigned char bytes[4];
    EXPECT_TRUE(platform::crypt_gen_random(handle_, 4, bytes));
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
  }
  // A thread that has drawn only in this case holds a state exactly when the vDSO path is on.
  bool fresh_thread_on_path() const {
    return platform::system_random_inspect().this_thread_has_state != GetParam().force_system_call;
  }
  // The test's own thread may keep a state from an earlier case of the other path.
  bool main_thread_on_path() const {
    return GetParam().force_system_call || platform::system_random_inspect().this_thread_has_state;
  }
  platform::crypt_provider handle_ = 0;
};

TEST_P(SystemRandom, ValuesReachEveryBit) {
  std::uint32_t ones = 0, zeros = 0;
  for (int i = 0; i < 4096; ++i) {
    const std::uint32_t value = draw();
    ones |= value;
    zeros |= ~value;
  }
  EXPECT_EQ(ones, 0xFFFFFFFFu);
  EXPECT_EQ(zeros, 0xFFFFFFFFu);
  EXPECT_TRUE(main_thread_on_path());
}

TEST_P(SystemRandom, FillsExactlyTheLengthAskedFor) {
  for (std::uint32_t length : {1u, 4u, 63u, 300u, 4096u}) {
    std::vector<unsigned char> buffer(length + 16, 0xA5);
    ASSERT_TRUE(platform::crypt_gen_random(handle_, length, buffer.data())) << length;
    for (std::uint32_t i = length; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], 0xA5) << "written past " << length;
    }
    if (length >= 63) {
      // A short fill would leave a run of the marker behind.
      std::size_t markers = 0;
      for (std::uint32_t i = 0; i < length; ++i) markers += buffer[i] == 0xA5;
      EXPECT_LT(markers, length / 8 + 4) << length;
    }
  }
}

TEST_P(SystemRandom, ManyThreadsAtOnceThenStatesAreRecycled) {
  const platform::system_random_info before = platform::system_random_inspect();
  constexpr int threads_at_once = 16;
  std::atomic<int> drawn{0};
  std::atomic<bool> finish{false};
  std::atomic<int> on_path{0};
  std::vector<std::uint32_t> ones(threads_at_once, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_at_once; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) ones[t] |= draw();
      on_path += fresh_thread_on_path();
      ++drawn;
      while (!finish) std::this_thread::yield();
    });
  }
  while (drawn < threads_at_once) std::this_thread::yield();
  const platform::system_random_info busy = platform::system_random_inspect();
  finish = true;
  for (auto& thread : threads) thread.join();
  for (std::uint32_t bits : ones) EXPECT_EQ(bits, 0xFFFFFFFFu);
  EXPECT_EQ(on_path, threads_at_once);
  const std::size_t held = GetParam().force_system_call ? 0 : threads_at_once;
  EXPECT_EQ(busy.states_in_use, before.states_in_use + held);
  EXPECT_EQ(platform::system_random_inspect().states_in_use, before.states_in_use);

  // A thousand short threads, a few at a time, reuse the states their predecessors gave back.
  const std::size_t pages = platform::system_random_inspect().pages_mapped;
  for (int round = 0; round < 250; ++round) {
    std::vector<std::thread> batch;
    for (int t = 0; t < 4; ++t) batch.emplace_back([&] { draw(); });
    for (auto& thread : batch) thread.join();
  }
  const platform::system_random_info after = platform::system_random_inspect();
  EXPECT_EQ(after.pages_mapped, pages);
  EXPECT_EQ(after.states_in_use, before.states_in_use);
}

// Set up before the thread's first draw, so that its destructor runs after the thread has given
// its state back.
struct draws_at_thread_exit {
  platform::crypt_provider handle;
  std::uint32_t* ones;
  ~draws_at_thread_exit() {
    for (int i = 0; i < 256; ++i) {
      unsigned char bytes[4];
      if (!platform::crypt_gen_random(handle, 4, bytes)) return;
      std::uint32_t value;
      std::memcpy(&value, bytes, 4);
      *ones |= value;
    }
  }
};

TEST_P(SystemRandom, DrawsAfterTheThreadGaveItsStateBackTakeNoNewOne) {
  const std::size_t in_use = platform::system_random_inspect().states_in_use;
  std::uint32_t ones = 0;
  std::thread([&] {
    thread_local draws_at_thread_exit late{0, nullptr};
    late.handle = handle_;
    late.ones = &ones;
    draw();
  }).join();
  EXPECT_EQ(ones, 0xFFFFFFFFu);
  EXPECT_EQ(platform::system_random_inspect().states_in_use, in_use);
}

// A thread that draws once, then waits until told to finish. Started with pthread_create and
// no heap allocation of its own: in a fork child it does not exist, and a std::thread's state
// would be left there as memory nobody holds (which a leak checker in the child would report).
struct holding_thread {
  platform::crypt_provider handle{};
  std::atomic<bool> drew{false};
  std::atomic<bool> holding{false};
  std::atomic<bool> finish{false};
  pthread_t id{};
  static void* run(void* self) {
    auto* t = static_cast<holding_thread*>(self);
    unsigned char bytes[4];
    t->drew = platform::crypt_gen_random(t->handle, 4, bytes);
    t->holding = true;
    while (!t->finish) std::this_thread::yield();
    return nullptr;
  }
};

TEST_P(SystemRandom, ForkChildDrawsItsOwnValues) {
  // A helper thread holds a state at the fork; it does not exist in the child.
  holding_thread helper;
  helper.handle = handle_;
  ASSERT_EQ(pthread_create(&helper.id, nullptr, holding_thread::run, &helper), 0);
  while (!helper.holding) std::this_thread::yield();
  EXPECT_TRUE(helper.drew);
  draw();
  const platform::system_random_info at_fork = platform::system_random_inspect();
  const std::size_t pages = at_fork.pages_mapped;

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  constexpr int count = 8;
  if (child == 0) {
    close(pipe_ends[0]);
    std::uint32_t values[count + 1];
    for (std::uint32_t& value : values) value = draw();
    // The child's thread drew through a state; the helper's is free here and a new thread in the
    // child gets one without mapping another page.
    const platform::system_random_info info = platform::system_random_inspect();
    bool ok = main_thread_on_path() && info.pages_mapped == pages &&
              info.states_in_use == (at_fork.this_thread_has_state ? 1u : 0u);
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer starts no thread after a multi-threaded fork
    std::thread([&] { draw(); }).join();
    ok = ok && platform::system_random_inspect().pages_mapped == pages;
#endif
    values[count] = ok ? 1 : 0;
    const bool written = write(pipe_ends[1], values, sizeof values) == sizeof values;
    _exit(written && !::testing::Test::HasFailure() ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::uint32_t parent[count];
  for (std::uint32_t& value : parent) value = draw();
  std::uint32_t from_child[count + 1] = {};
  ASSERT_EQ(read(pipe_ends[0], from_child, sizeof from_child),
            static_cast<ssize_t>(sizeof from_child));
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  helper.finish = true;
  pthread_join(helper.id, nullptr);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(from_child[count], 1u) << "state bookkeeping in the child";
  // Had either side replayed bytes both inherited, these would be equal.
  EXPECT_NE(std::memcmp(parent, from_child, sizeof parent), 0);
  bool all_same = true;
  for (int i = 1; i < count; ++i) all_same = all_same && from_child[i] == from_child[0];
  EXPECT_FALSE(all_same);
}

INSTANTIATE_TEST_SUITE_P(Paths, SystemRandom, ::testing::ValuesIn(paths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
