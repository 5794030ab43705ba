// The shipped symbols library in a real process on Linux: the address space it takes to read a
// large module's debug information, and its answers while the process forks, loads and unloads
// modules, and replaces a module's file on disk.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/compiler.hpp"
#include "kelto/stacktrace/stacktrace.hpp"
#include "kelto/stacktrace/symbols.hpp"

namespace st = kelto::stacktrace;

#if defined(KELTO_TEST_CLANG_LINES)
std::string lines_library_clang4(int);
std::string lines_library_clang5(int);
std::string lines_library_clang4_again(int);
std::string lines_library_clang5_again(int);
#endif

namespace {

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

#if defined(KELTO_TEST_CLANG_LINES)
// Code built by clang, which writes no .debug_aranges unless asked, has its file and line: the
// units are found by their own ranges (the first unit and the second of each library).
TEST(SymbolsProcess, CodeBuiltByClangHasItsFileAndLine) {
  struct entry {
    const char* name;
    std::string (*function)(int);
  };
  const entry entries[] = {
      {"lines_library_clang4", lines_library_clang4},
      {"lines_library_clang5", lines_library_clang5},
      {"lines_library_clang4_again", lines_library_clang4_again},
      {"lines_library_clang5_again", lines_library_clang5_again},
  };
  for (const entry& e : entries) {
    SCOPED_TRACE(e.name);
    // Taken as a return address: the step back lands on the function's first byte.
    const st::resolved_frame f = st::resolve(
        st::frame(reinterpret_cast<const char*>(reinterpret_cast<const void*>(e.function)) + 1));
    EXPECT_EQ(f.function.rfind(std::string(e.name) + "[abi:cxx11](int)", 0), 0u) << f.function;
    EXPECT_EQ(base_name(f.source_file), "lines_library.cpp");
    EXPECT_GT(f.source_line, 0u);
  }
}
#endif

// The process's address space in KiB, from /proc/self/status.
std::uint64_t vm_size_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7));
  }
  return 0;
}

struct code_range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// The executable segment of the module that holds `address`.
code_range code_of(const void* address) {
  Dl_info info;
  code_range found;
  if (dladdr(address, &info) == 0) return found;
  const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(base);
  const auto* segments = reinterpret_cast<const ElfW(Phdr)*>(base + header->e_phoff);
  for (int i = 0; i < header->e_phnum; ++i) {
    if (segments[i].p_type == PT_LOAD && (segments[i].p_flags & PF_X) != 0) {
      found.begin = base + segments[i].p_vaddr;
      found.end = found.begin + segments[i].p_memsz;
    }
  }
  return found;
}

// Reading the C library's debug information (libc6-dbg) takes address space in proportion to
// what is read, not to the size of its sections times its number of units.
TEST(SymbolsProcess, AddressSpaceStaysBoundedOverTheCLibrary) {
  const code_range libc = code_of(reinterpret_cast<const void*>(&std::printf));
  ASSERT_LT(libc.begin, libc.end);
  constexpr std::size_t samples = 600;
  const std::uint64_t before = vm_size_kib();
  ASSERT_GT(before, 0u);
  std::size_t with_line = 0;
  const std::uintptr_t step = (libc.end - libc.begin) / samples;
  for (std::size_t i = 0; i < samples; ++i) {
    // Taken as return addresses: the step back lands on the sampled byte.
    const st::resolved_frame f =
        st::resolve(st::frame(reinterpret_cast<const void*>(libc.begin + i * step + 1)));
    if (f.source_line != 0) ++with_line;
  }
  const std::uint64_t growth = vm_size_kib() - before;
  std::printf("%zu of %zu addresses with a line; VmSize grew by %llu KiB\n", with_line, samples,
              static_cast<unsigned long long>(growth));
  if (with_line < samples / 2) GTEST_SKIP() << "no debug information for the C library";
  EXPECT_LT(growth, 64u * 1024u);
}

// Waits for a child for up to `seconds`; kills it if it has not ended by then. Its status, or -1
// for a child that had to be killed.
int wait_for(pid_t child, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

KELTO_NOINLINE void named_in_child() { KELTO_COMPILER_BARRIER(); }

// A fork while another thread resolves leaves the child a resolver it can use: every child
// resolves a function of the program and ends in time.
TEST(SymbolsProcess, AChildForkedWhileAnotherThreadResolvesCanResolve) {
  const code_range libc = code_of(reinterpret_cast<const void*>(&std::printf));
  ASSERT_LT(libc.begin, libc.end);
  std::atomic<bool> stop{false};
  // New addresses all the time, so that the resolving thread mostly holds the resolver's locks.
  std::thread resolving([&] {
    for (std::uintptr_t at = libc.begin + 1; !stop.load(); at += 97) {
      if (at >= libc.end) at = libc.begin + 1;
      st::resolve(st::frame(reinterpret_cast<const void*>(at)));
    }
  });
  const st::frame known(
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(&named_in_child) + 1));
  int hung = 0;
  int unnamed = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool named = st::resolve(known).function.find("named_in_child") != std::string::npos;
      _exit(named ? 0 : 1);
    }
    const int status = wait_for(child, 10);
    if (status < 0) {
      ++hung;
      break;  // one is enough: every other would take as long
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++unnamed;
    }
  }
  stop = true;
  resolving.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(unnamed, 0);
}

// A trace taken in a signal handler, and the way back out of it.
st::frame handler_frames[32];
std::size_t handler_size = 0;
sigjmp_buf handler_exit;

void capture_and_leave(int) {
  handler_size = st::detail::this_thread_frames::collect(
      reinterpret_cast<const void**>(handler_frames), 32, 0);
  siglongjmp(handler_exit, 1);
}

KELTO_NOINLINE void opaque_call() { KELTO_COMPILER_BARRIER(); }

// The trap's instruction follows a call of another line: the byte before it lies in the call.
const std::size_t trap_line = __LINE__ + 3;
KELTO_NOINLINE void trap_after_a_call() {
  opaque_call();
  __builtin_trap();
}

// The frame a signal interrupted is described at the interrupted instruction, not at the byte
// before it as the frames of calls are.
TEST(SymbolsProcess, TheFrameASignalInterruptedResolvesToTheInterruptedLine) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = capture_and_leave;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGILL, &action, &previous), 0);
  if (sigsetjmp(handler_exit, 1) == 0) trap_after_a_call();
  sigaction(SIGILL, &previous, nullptr);
  ASSERT_GT(handler_size, 0u);
  const std::vector<st::resolved_frame> frames = st::resolve(handler_frames, handler_size);
  const st::resolved_frame* interrupted = nullptr;
  for (const st::resolved_frame& f : frames) {
    if (f.function.find("trap_after_a_call") != std::string::npos) interrupted = &f;
  }
  ASSERT_NE(interrupted, nullptr) << st::to_string(frames);
  EXPECT_EQ(base_name(interrupted->source_file), "symbols_process_test.cpp");
  EXPECT_EQ(interrupted->source_line, trap_line) << st::to_string(frames);
}

// Debug information nested far deeper than compilers write it is walked without running out of
// stack: the functions are still named, the one inside the blocks by its debug information, the
// one deeper in namespaces than the walk goes by the symbol table. In a child, so that a stack
// overflow fails the test instead of ending the program.
TEST(SymbolsProcess, DeeplyNestedDebugInformationIsWalkedWithinBounds) {
  if (std::getenv("KELTO_UNDER_VALGRIND"))
    GTEST_SKIP() << "valgrind's own reader of debug information overflows its stack on the module";
  void* module = dlopen(KELTO_DEEP_DWARF_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  struct deep {
    const char* name;
    void (*function)();
  };
  const deep cases[] = {
      {"kelto_deep_namespaces",
       reinterpret_cast<void (*)()>(dlsym(module, "kelto_deep_namespaces"))},
      {"deep_in_blocks", reinterpret_cast<void (*)()>(dlsym(module, "kelto_deep_blocks"))},
  };
  for (const deep& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.function, nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const st::resolved_frame f = st::resolve(
          st::frame(reinterpret_cast<const char*>(reinterpret_cast<const void*>(c.function)) + 2));
      _exit(f.function == c.name ? 0 : 1);
    }
    const int status = wait_for(child, 60);
    ASSERT_GE(status, 0) << "no answer in time";
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "misnamed";
    } else {
      ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
    }
  }
}

// Threads that resolve an address of a module while another thread unloads and loads it again
// get answers that may be empty while it is away, but none of those is kept: once the module is
// back for good, the address is named again. Their listings never read a name the unloading freed.
TEST(SymbolsProcess, AnswersGivenWhileAModuleComesAndGoesAreNotKept) {
  void* handle = dlopen(KELTO_REPLACED_FIRST, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const void* function = dlsym(handle, "kelto_replaced_function");
  ASSERT_NE(function, nullptr);
  const st::frame frame(static_cast<const char*>(function) + 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> resolving;
  for (int i = 0; i < 3; ++i) {
    resolving.emplace_back([&] {
      while (!stop.load()) {
        st::resolve(frame);
        // The listing reads the module's name from the loader, which the unloading frees.
        st::to_string(frame);
      }
    });
  }
  bool moved = false;
  for (int round = 0; round < 300 && !moved; ++round) {
    ASSERT_EQ(dlclose(handle), 0);
    handle = dlopen(KELTO_REPLACED_FIRST, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    moved = dlsym(handle, "kelto_replaced_function") != function;
  }
  stop = true;
  for (std::thread& t : resolving) t.join();
  if (moved) {
    dlclose(handle);
    GTEST_SKIP() << "the loader put the module at another address";
  }
  const st::resolved_frame f = st::resolve(frame);
  EXPECT_EQ(f.function, "kelto_replaced_function");
  EXPECT_EQ(f.source_line / 1000, 1u);
  dlclose(handle);
}

// A source file that the line table names relative to the compilation directory is given joined
// to it, as addr2line and llvm-symbolizer give it.
TEST(SymbolsProcess, ARelativeSourcePathIsJoinedToTheCompilationDirectory) {
  void* handle = dlopen(KELTO_RELATIVE_PATH_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const void* function = dlsym(handle, "kelto_replaced_function");
  ASSERT_NE(function, nullptr);
  const st::resolved_frame f = st::resolve(st::frame(static_cast<const char*>(function) + 1));
  EXPECT_EQ(f.source_file, KELTO_TESTS_DIR "/stacktrace/replaced_module.cpp");
  EXPECT_EQ(f.source_line / 1000, 3u);
  dlclose(handle);
}

void copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

// A module unloaded, its file replaced on disk as installers replace it (the new file renamed
// over the old name; the old one kept aside, so that its inode is not given to the new file), and
// loaded again at the same address is read again: the second build's lines.
TEST(SymbolsProcess, AModuleReplacedOnDiskAndLoadedAgainIsReadAgain) {
  const char* bin = std::getenv("KELTO_TEST_BIN");
  std::string dir = std::string(bin != nullptr ? bin : "/tmp") + "/replaced_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/libreplaced.so";
  const std::string aside = dir + "/libreplaced.so.old";
  const std::string next = dir + "/libreplaced.so.new";
  copy_file(KELTO_REPLACED_FIRST, path);
  struct load {
    void* handle;
    const void* function;
  };
  const auto open = [&]() -> load {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return {handle, handle != nullptr ? dlsym(handle, "kelto_replaced_function") : nullptr};
  };
  // Taken as a return address: the step back lands on the function's first byte.
  const auto line_of = [](const void* function) {
    return st::resolve(st::frame(static_cast<const char*>(function) + 1)).source_line;
  };
  const load first = open();
  ASSERT_NE(first.function, nullptr);
  EXPECT_EQ(line_of(first.function) / 1000, 1u);  // lines 1000 to 1002
  ASSERT_EQ(dlclose(first.handle), 0);

  ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
  copy_file(KELTO_REPLACED_SECOND, next);
  ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
  const load second = open();
  ASSERT_NE(second.function, nullptr);
  const bool same_address = second.function == first.function;
  if (same_address) {
    EXPECT_EQ(line_of(second.function) / 1000, 2u);
  }
  dlclose(second.handle);
  std::remove(path.c_str());
  std::remove(aside.c_str());
  rmdir(dir.c_str());
  if (!same_address) GTEST_SKIP() << "the loader put the second build at another address";
}

// A module whose file is deleted while it is mapped (an upgrade that removed it, a temporary file)
// still has its exported names: they are read from its image in memory.
TEST(SymbolsProcess, AModuleDeletedWhileMappedKeepsItsExportedNames) {
  const char* bin = std::getenv("KELTO_TEST_BIN");
  std::string dir = std::string(bin != nullptr ? bin : "/tmp") + "/deleted_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/libdeleted.so";
  copy_file(KELTO_REPLACED_FIRST, path);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  ASSERT_EQ(std::remove(path.c_str()), 0);
  rmdir(dir.c_str());
  const void* function = dlsym(handle, "kelto_replaced_function");
  ASSERT_NE(function, nullptr);
  const st::resolved_frame f = st::resolve(st::frame(static_cast<const char*>(function) + 1));
  EXPECT_EQ(f.function, "kelto_replaced_function");
  EXPECT_NE(f.module.find("libdeleted.so"), std::string::npos) << f.module;
  dlclose(handle);
}

}  // namespace
