#include "platform/heap_trim.hpp"

namespace farwick {

void return_free_heap_pages() {}  // the system allocator returns idle pages by itself

void return_idle_code_pages() {}  // the system pages out clean pages by itself
void return_code_pages_when_idle() {}

void share_one_heap() {}  // the system allocator's zones are shared already

}  // namespace farwick
