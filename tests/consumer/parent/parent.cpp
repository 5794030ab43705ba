// Code of the parent project that its own flags accept and the collection's -Wall -Wextra -Werror
// would not.
int parent_unused_variable() {
  int unused = 0;
  return 1;
}
