#pragma once
/// The shape of the process's memory: how much address space each thread and each allocator
/// arena takes. Under an address-space limit (a unit's LimitAS=, a host's ulimit -v) what
/// threads reserve, not what they use, decides when an allocation fails.

#include <cstddef>

namespace eqir {

/// Arenas the allocator keeps at most. Each reserves 64 MiB of address space; by default the
/// C library makes up to eight per core, one for each thread that meets a busy one, so a few
/// dozen threads (one per held connection) reserved gigabytes.
inline constexpr int kAllocatorArenas = 8;

/// Bounds the allocator's arenas to kAllocatorArenas, unless the environment sets
/// MALLOC_ARENA_MAX (then that stands). Call before the process starts threads.
void BoundAllocatorArenas();

} // namespace eqir
