#include "platform/thread_slice.h"

#include <algorithm>
#include <cstdint>
#include <linux/sched.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace eqir {
namespace {

// The kernel's own layout; glibc has no wrapper for these calls.
struct TSchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
    std::uint32_t utilMin;
    std::uint32_t utilMax;
};

bool ReadAttr(TSchedAttr& attr) {
    attr = {};
    return ::syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0u) == 0;
}

// The slice applied last on this thread and the one refused last (-1: none), so that a thread
// that switches between jobs asks the kernel only when the slice changes.
thread_local std::int64_t tAppliedMicros = -1;
thread_local std::int64_t tRefusedMicros = -1;

} // namespace

bool SetThreadSlice(std::chrono::microseconds slice) {
    std::int64_t micros = slice.count() <= 0 ? 0 : slice.count();
    if (micros != 0)
        micros = std::clamp<std::int64_t>(micros, kShortestThreadSlice.count(), kLongestThreadSlice.count());
    if (micros == tAppliedMicros)
        return true;
    if (micros == tRefusedMicros)
        return false;
    TSchedAttr attr;
    if (!ReadAttr(attr) || (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH)) {
        tRefusedMicros = micros;
        return false;
    }
    attr.size = sizeof attr;
    attr.flags = 0;
    attr.runtime = static_cast<std::uint64_t>(micros) * 1000;
    attr.deadline = attr.period = 0;
    if (::syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) {
        tRefusedMicros = micros;
        return false;
    }
    tAppliedMicros = micros;
    tRefusedMicros = -1;
    return true;
}

std::optional<std::chrono::microseconds> ThreadSlice() {
    TSchedAttr attr;
    if (!ReadAttr(attr) || (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH))
        return std::nullopt;
    return std::chrono::microseconds(attr.runtime / 1000);
}

} // namespace eqir
