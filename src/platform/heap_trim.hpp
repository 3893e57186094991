// Keeping the allocator's resident memory small.
#pragma once

namespace farwick {

// Returns whole free pages inside the heap to the system. The relay's work comes in bursts (a
// sync, a heartbeat) between long idle stretches, and glibc only gives back free memory at the
// top of its heap, so what a burst freed in the middle would otherwise stay resident.
void return_free_heap_pages();

// Gives back the page-table entries of code and read-only data the process mapped but no longer
// uses: clean pages of the program and its libraries, which stay in the page cache and come back
// on the next touch (a minor fault). The relay touches much code once (start-up, sign-in, the
// stream's first sync) and little between bursts, and the kernel maps 64 KiB around every page
// it faults in, so most of an idle relay's resident memory is such pages. Only mappings that
// cannot be written and hold no page of their own (no copy made on write) are given back, so no
// byte changes. Skipped while the resident set grew by less than 1 MiB since the last time (an
// idle beat), and does nothing until `return_code_pages_when_idle` was called (the headless
// program); the tray's web view would only fault its large libraries in again.
void return_idle_code_pages();
void return_code_pages_when_idle();

// One heap for every thread. glibc gives each thread that allocates an arena of its own (up to
// eight per core), each resident once touched; this program's threads allocate little and rarely
// at the same moment. Called first thing in main.
void share_one_heap();

}  // namespace farwick
