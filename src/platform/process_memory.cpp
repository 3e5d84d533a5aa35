/*
 * Caps glibc's malloc arenas at startup unless the environment already sets a limit.
 */
#include "platform/process_memory.h"

#include <malloc.h>

#include <cstdlib>

namespace eqir {

void BoundAllocatorArenas() {
    if (std::getenv("MALLOC_ARENA_MAX"))
        return;
    ::mallopt(M_ARENA_MAX, kAllocatorArenas);
}

} // namespace eqir
