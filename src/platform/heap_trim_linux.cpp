#include <malloc.h>

#include "platform/heap_trim.hpp"

namespace farwick {

void return_free_heap_pages() { ::malloc_trim(0); }

void share_one_heap() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace farwick
