// One bad request or bad free per case, chosen by argv[1]: prints what a request returned, or
// ends as the allocator ends a bad free. scripts/malloc-bad-requests.sh runs every case under the
// C library's allocator and under kelto_malloc and prints the two answers side by side.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
static void* other_free(void* p) { free(p); return 0; }
static void* first_free(void* p) { char* q = malloc(32); free(q + 32); return p; }
int main(int argc, char** argv) {
  int c = atoi(argv[1]);
  void* p = 0; int r;
  switch (c) {
    case 1: r = posix_memalign(&p, 4096, SIZE_MAX - 4000); printf("posix_memalign(4096, SIZE_MAX-4000) = %d\n", r); break;
    case 2: errno = 0; p = aligned_alloc(64, SIZE_MAX - 100); printf("aligned_alloc(64, SIZE_MAX-100) = %p errno %d\n", p, errno); break;
    case 3: errno = 0; p = memalign(65536, SIZE_MAX - 8192); printf("memalign(65536, SIZE_MAX-8192) = %p errno %d\n", p, errno); break;
    case 4: errno = 0; p = valloc(SIZE_MAX - 4000); printf("valloc(SIZE_MAX-4000) = %p errno %d\n", p, errno); break;
    case 5: errno = 0; p = pvalloc(SIZE_MAX - 4000); printf("pvalloc(SIZE_MAX-4000) = %p errno %d\n", p, errno); break;
    case 6: { p = malloc(1 << 20); char* end = (char*)p + malloc_usable_size(p) + 32;
      mmap(end, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      errno = EDOM; void* q = realloc(p, 3 << 20); printf("realloc(1 MiB -> 3 MiB) = %s errno %s\n", q ? "ok" : "null", errno == EDOM ? "unchanged" : "changed"); break; }
    case 7: p = calloc(1, 48); free((char*)p + 16); break;                 // interior, small
    case 8: p = calloc(1, 10000); free((char*)p + 64); break;              // interior, heap chunk
    case 9: p = calloc(1, 1 << 20); free((char*)p + 3 * 4096 + 16); break; // interior, large
    case 10: posix_memalign(&p, 65536, 300000); free((char*)p + 64); break; // interior, aligned large
    case 11: posix_memalign(&p, 8192, 10000); memset(p, 0, 10000); free((char*)p + 4096); break; // interior, aligned chunk
    case 12: p = malloc(48); free(p); free(p); break;                        // double, small
    case 13: { pthread_t t; p = malloc(64); pthread_create(&t, 0, other_free, p); pthread_join(t, 0); free(p); break; }
    case 14: { void* b[64]; for (int i = 0; i < 64; ++i) b[i] = malloc(3000);
      for (int i = 0; i < 64; ++i) if (((uintptr_t)b[i] >> 16) == ((uintptr_t)b[0] >> 16)) free(b[i]); free(b[0]); break; }
    case 15: p = malloc(10000); free(p); free(p); break;                     // double, heap chunk
    case 16: p = malloc(1 << 20); free(p); free(p); break;                   // double, large kept
    case 17: p = malloc((size_t)64 << 20); free(p); free(p); break;          // double, large unmapped
    case 18: { pthread_t t; pthread_create(&t, 0, first_free, 0); pthread_join(t, 0); break; } // never handed out
    case 19: { void* m = mmap(0, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); munmap(m, 65536); free((char*)m + 4112); break; }
    case 20: p = calloc(1, 1 << 20); p = realloc((char*)p + 5 * 4096 + 16, 100); break;
    case 21: { char* a = malloc(100); char* b = malloc(100); (void)b; free(a); free(a); break; }
    case 22: p = calloc(1, 48); p = realloc((char*)p + 16, 20); printf("realloc(p + 16, 20) = %p\n", p); break;
  }
  puts("returned normally");
  return 0;
}
