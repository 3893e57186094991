// Giving the allocator's free pages back to the system.
#pragma once

namespace farwick {

// Returns whole free pages inside the heap to the system. The relay's work comes in bursts (a
// sync, a heartbeat) between long idle stretches, and glibc only gives back free memory at the
// top of its heap, so what a burst freed in the middle would otherwise stay resident.
void return_free_heap_pages();

}  // namespace farwick
