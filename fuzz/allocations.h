// Tracks the heap blocks that the code under test allocates, through the
// sanitizer runtime's malloc and free hooks, so that a harness can check
// sizes and ownership and release what a longjmp left behind.
#pragma once

#include <cstddef>

namespace kova::fuzz {

struct Block {
  const volatile void* ptr;
  std::size_t size;
};

/// Installs the hooks; call once, before the first input.
void install_allocation_hooks();
/// Starts tracking the allocations of this thread, with none live.
void start_tracking();
/// Stops tracking; the blocks still live stay listed.
void stop_tracking();
/// The live blocks allocated while tracking was on.
std::size_t live_count();
const Block* live_blocks();
/// The live block at `ptr`, or null.
const Block* find_live(const void* ptr);
/// Frees every live block, with tracking off, and forgets them.
void free_live();

}  // namespace kova::fuzz
