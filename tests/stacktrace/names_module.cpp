// A module whose functions GCC clones, splits and aliases: each calls the hook it is given, which
// captures a trace through them.
#define NAMES_API __attribute__((visibility("default")))

using names_hook = void (*)();

namespace {
names_hook hook;

struct settings {
  int value;
  int padding[64];
};
}  // namespace

extern "C" {

// Static, one field of its argument used: IPA-SRA passes the field alone (a .isra clone).
static __attribute__((noinline)) int kelto_read_settings(const settings* s) {
  const int value = s->value;
  hook();
  return value * 3;
}

// The unlikely path is split off to a .cold part.
__attribute__((cold, noinline)) static void kelto_report_cold() { hook(); }
NAMES_API __attribute__((noinline)) int kelto_split_function(int x) {
  if (__builtin_expect(x == 12345, 0)) {
    kelto_report_cold();
    hook();
    return x * 7;
  }
  return x + 1;
}

// The C library's pattern: the definition carries an internal name, and the exported name is an
// alias of it.
extern int kelto_aliased(int) __asm__("__GI_kelto_aliased") __attribute__((visibility("hidden")));
__attribute__((noinline)) int kelto_aliased(int x) {
  hook();
  return x - 1;
}
extern __typeof(kelto_aliased) kelto_aliased_export __asm__("kelto_aliased")
    __attribute__((alias("__GI_kelto_aliased"), visibility("default")));

}  // extern "C"

namespace names {
// The same clone in C++: the demangler marks it.
static __attribute__((noinline)) int read_settings(const settings* s) {
  const int value = s->value;
  hook();
  return value * 5;
}
}  // namespace names

extern "C" NAMES_API int names_module_entry(names_hook h, int x) {
  hook = h;
  settings s{};
  s.value = x;
  return kelto_read_settings(&s) + names::read_settings(&s) + kelto_split_function(x) +
         kelto_aliased(x);
}
