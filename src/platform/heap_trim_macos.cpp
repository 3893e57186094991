#include "platform/heap_trim.hpp"

namespace farwick {

void return_free_heap_pages() {}  // the system allocator returns idle pages by itself

void share_one_heap() {}  // the system allocator's zones are shared already

}  // namespace farwick
