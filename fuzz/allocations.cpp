#include "allocations.h"

#include <sanitizer/allocator_interface.h>

#include <cstdio>
#include <cstdlib>

namespace kova::fuzz {
namespace {

// A request holds at most 64 + 256 + 1 strings, the parse 3 more in flight;
// a fixed table, since the hooks must not allocate.
constexpr std::size_t MAX_BLOCKS = 1024;
Block blocks[MAX_BLOCKS];
std::size_t count;
// Only the fuzzing thread is tracked: libFuzzer's own threads allocate too.
thread_local bool tracking;

void on_malloc(const volatile void* ptr, std::size_t size) {
  if (!tracking || ptr == nullptr) return;
  if (count == MAX_BLOCKS) {
    std::fprintf(stderr, "allocation table full\n");
    std::abort();
  }
  blocks[count++] = Block{ptr, size};
}

void on_free(const volatile void* ptr) {
  if (!tracking) return;
  for (std::size_t i = 0; i < count; ++i)
    if (blocks[i].ptr == ptr) {
      blocks[i] = blocks[--count];
      return;
    }
}

}  // namespace

void install_allocation_hooks() {
  if (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) == 0) {
    std::fprintf(stderr, "cannot install the allocation hooks\n");
    std::abort();
  }
}

void start_tracking() {
  count = 0;
  tracking = true;
}

void stop_tracking() { tracking = false; }

std::size_t live_count() { return count; }

const Block* live_blocks() { return blocks; }

const Block* find_live(const void* ptr) {
  for (std::size_t i = 0; i < count; ++i)
    if (blocks[i].ptr == ptr) return &blocks[i];
  return nullptr;
}

void free_live() {
  tracking = false;
  for (std::size_t i = 0; i < count; ++i) std::free(const_cast<void*>(blocks[i].ptr));
  count = 0;
}

}  // namespace kova::fuzz
