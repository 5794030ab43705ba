// The names given to functions whose symbols are not their source names: clones GCC made of them
// (.isra, .cold) and the internal names of aliased functions, in a module built with debug
// information and in the same module with its symbol table alone, where a local function's file is
// the one its STT_FILE symbol names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/compiler.hpp"
#include "kelto/stacktrace/stacktrace.hpp"
#include "kelto/stacktrace/symbols.hpp"

namespace st = kelto::stacktrace;

namespace {

// The frames on the stack each time the module calls the hook.
std::vector<st::resolved_frame>* seen = nullptr;

KELTO_NOINLINE void record() {
  const st::stacktrace trace(1, 4);
  for (const st::resolved_frame& f : st::resolve(trace)) seen->push_back(f);
  KELTO_COMPILER_BARRIER();
}

std::vector<st::resolved_frame> frames_in(const char* path) {
  std::vector<st::resolved_frame> names;
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(module, nullptr) << dlerror();
  if (module == nullptr) return names;
  using entry_type = int (*)(void (*)(), int);
  const auto entry = reinterpret_cast<entry_type>(dlsym(module, "names_module_entry"));
  EXPECT_NE(entry, nullptr);
  seen = &names;
  // 12345 takes the unlikely path, which GCC moves to the .cold part.
  if (entry != nullptr) entry(record, 12345);
  seen = nullptr;
  dlclose(module);
  return names;
}

const st::resolved_frame* find(const std::vector<st::resolved_frame>& frames,
                               const std::string& name) {
  for (const st::resolved_frame& f : frames) {
    if (f.function == name) return &f;
  }
  return nullptr;
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

TEST(SymbolNames, ClonesAndAliasesAreNamedAsTheirSourceFunction) {
  struct build {
    const char* what;
    const char* path;
    bool debug_information;
  };
  const build builds[] = {{"with debug information", KELTO_NAMES_MODULE, true},
                          {"with its symbol table alone", KELTO_NAMES_MODULE_SYMTAB, false}};
  struct expected_name {
    const char* name;
    bool local;  // its symbol is local, and follows the source file's STT_FILE symbol
  };
  const expected_name expected[] = {
    // The exported alias, not the internal name the definition carries (__GI_kelto_aliased).
    {"kelto_aliased", false},
#if defined(__GNUC__) && !defined(__clang__)
    // GCC's clones, marked as the demangler marks a C++ clone.
    {"kelto_read_settings [clone .isra.0]", true},
    {"names::read_settings((anonymous namespace)::settings const*) [clone .isra.0]", true},
    {"kelto_split_function [clone .cold]", true},
#endif
  };
  for (const build& b : builds) {
    SCOPED_TRACE(b.what);
    const std::vector<st::resolved_frame> frames = frames_in(b.path);
    const std::string all = st::to_string(frames);
    for (const expected_name& e : expected) {
      SCOPED_TRACE(e.name);
      const st::resolved_frame* f = find(frames, e.name);
      ASSERT_NE(f, nullptr) << all;
      if (b.debug_information) {
        EXPECT_EQ(base_name(f->source_file), "names_module.cpp");
        EXPECT_GT(f->source_line, 0u);
      } else {
        EXPECT_EQ(base_name(f->source_file), e.local ? "names_module.cpp" : "");
        EXPECT_EQ(f->source_line, 0u);
      }
    }
    for (const st::resolved_frame& f : frames) {
      EXPECT_EQ(f.function.find("__GI_"), std::string::npos) << f.function;
    }
  }
}

}  // namespace
