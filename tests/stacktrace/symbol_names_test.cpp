// The names given to functions whose symbols are not their source names: clones GCC made of them
// (.isra, .cold) and the internal names of aliased functions, in a module built with debug
// information and in the same module with its symbol table alone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/compiler.hpp"
#include "kelto/stacktrace/stacktrace.hpp"
#include "kelto/stacktrace/symbols.hpp"

namespace st = kelto::stacktrace;

namespace {

// The names of the functions on the stack each time the module calls the hook.
std::vector<std::string>* seen = nullptr;

KELTO_NOINLINE void record() {
  const st::stacktrace trace(1, 4);
  for (const st::resolved_frame& f : st::resolve(trace)) seen->push_back(f.function);
  KELTO_COMPILER_BARRIER();
}

std::vector<std::string> names_in(const char* path) {
  std::vector<std::string> names;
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

bool has(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

TEST(SymbolNames, ClonesAndAliasesAreNamedAsTheirSourceFunction) {
  struct build {
    const char* what;
    const char* path;
  };
  const build builds[] = {{"with debug information", KELTO_NAMES_MODULE},
                          {"with its symbol table alone", KELTO_NAMES_MODULE_SYMTAB}};
  const char* const expected[] = {
    // The exported alias, not the internal name the definition carries (__GI_kelto_aliased).
    "kelto_aliased",
#if defined(__GNUC__) && !defined(__clang__)
    // GCC's clones, marked as the demangler marks a C++ clone.
    "kelto_read_settings [clone .isra.0]",
    "names::read_settings((anonymous namespace)::settings const*) [clone .isra.0]",
    "kelto_split_function [clone .cold]",
#endif
  };
  for (const build& b : builds) {
    SCOPED_TRACE(b.what);
    const std::vector<std::string> names = names_in(b.path);
    std::string all;
    for (const std::string& n : names) all += n + "\n";
    for (const char* name : expected) EXPECT_TRUE(has(names, name)) << name << " among\n" << all;
    for (const std::string& n : names) EXPECT_EQ(n.find("__GI_"), std::string::npos) << n;
  }
}

}  // namespace
