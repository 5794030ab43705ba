// A module whose file a test replaces on disk: two builds with the same code whose lines differ.
#line KELTO_REPLACED_LINE
extern "C" __attribute__((visibility("default"))) int kelto_replaced_function(int x) {
  return x * 3 + 1;
}
