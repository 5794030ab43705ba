// Captures stay right when a module is unloaded and another one is loaded at the same address: the
// rules learnt for the first module's return addresses must not be applied to the second's.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/compiler.hpp"
#include "kelto/stacktrace/frame.hpp"

namespace {

namespace st = kelto::stacktrace;

using through_function = void (*)(void (*)(void*), void*);

struct capture {
  const void* ours[64] = {};
  void* theirs[64] = {};
  std::size_t ours_size = 0;
  int theirs_size = 0;
};

KELTO_NOINLINE void capture_both(void* argument) {
  auto& c = *static_cast<capture*>(argument);
  c.ours_size = st::detail::this_thread_frames::collect(c.ours, 64, 1);
  c.theirs_size = backtrace(c.theirs, 64);
  KELTO_COMPILER_BARRIER();
}

// The callers both captures found, frame 0 aside (the two calls return to different places).
void expect_same_callers(const capture& c, const char* module) {
  ASSERT_GE(c.ours_size, 5u) << module;
  ASSERT_GE(c.theirs_size, 3) << module;
  // A sanitizer's stand-in for backtrace() may add its own frame in front.
  const std::size_t offset = c.theirs[1] == c.ours[1] ? 0 : 1;
  ASSERT_EQ(c.ours_size + offset, static_cast<std::size_t>(c.theirs_size)) << module;
  for (std::size_t i = 1; i < c.ours_size; ++i) {
    EXPECT_EQ(c.ours[i], c.theirs[i + offset]) << module << " frame " << i;
  }
}

struct module {
  void* handle = nullptr;
  through_function through = nullptr;
};

module open_module(const char* path) {
  module m;
  m.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(m.handle, nullptr) << path << ": " << dlerror();
  if (m.handle != nullptr) {
    m.through = reinterpret_cast<through_function>(dlsym(m.handle, "kelto_reload_through"));
    EXPECT_NE(m.through, nullptr) << path;
  }
  return m;
}

// The module's function twice on the stack, one call inside the other: the walk meets its return
// address at two depths.
struct nested_call {
  const module* m;
  capture* c;
};

KELTO_NOINLINE void call_through_again(void* argument) {
  const auto& call = *static_cast<nested_call*>(argument);
  call.m->through(capture_both, call.c);
  KELTO_COMPILER_BARRIER();
}

KELTO_NOINLINE void capture_through(const module& m, capture& c) {
  nested_call call{&m, &c};
  m.through(call_through_again, &call);
  KELTO_COMPILER_BARRIER();
}

TEST(Reload, AnotherModuleAtTheSameAddressIsWalkedByItsOwnRules) {
  const module small = open_module(KELTO_RELOAD_SMALL_FRAME);
  ASSERT_NE(small.through, nullptr);
  // Twice: the second capture walks by what the first one learnt.
  for (int round = 0; round < 2; ++round) {
    capture c;
    capture_through(small, c);
    expect_same_callers(c, "small frame");
  }
  const auto small_address = reinterpret_cast<std::uintptr_t>(small.through);
  ASSERT_EQ(dlclose(small.handle), 0);
  ASSERT_EQ(dlopen(KELTO_RELOAD_SMALL_FRAME, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the first module stayed loaded";

  const module large = open_module(KELTO_RELOAD_LARGE_FRAME);
  ASSERT_NE(large.through, nullptr);
  if (reinterpret_cast<std::uintptr_t>(large.through) != small_address) {
    dlclose(large.handle);
    GTEST_SKIP() << "the loader put the second module at another address";
  }
  for (int round = 0; round < 2; ++round) {
    capture c;
    capture_through(large, c);
    expect_same_callers(c, "large frame");
  }
  dlclose(large.handle);
}

}  // namespace
