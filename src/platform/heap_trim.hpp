// Keeping the allocator's resident memory small.
#pragma once

namespace farwick {

// Returns whole free pages inside the heap to the system. The relay's work comes in bursts (a
// sync, a heartbeat) between long idle stretches, and glibc only gives back free memory at the
// top of its heap, so what a burst freed in the middle would otherwise stay resident.
void return_free_heap_pages();

// One heap for every thread. glibc gives each thread that allocates an arena of its own (up to
// eight per core), each resident once touched; this program's threads allocate little and rarely
// at the same moment. Called first thing in main.
void share_one_heap();

}  // namespace farwick
