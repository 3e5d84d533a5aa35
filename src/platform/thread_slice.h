#pragma once
/// How long the calling thread may run before a waking thread of the same weight gets the
/// processor. A short slice lets a thread that wakes for a short job take a busy processor at
/// once; a long one lets threads that wake for short jobs go first. Neither changes a thread's
/// weight, so its share of a busy machine stays what it was.

#include <chrono>
#include <optional>

namespace eqir {

/// The shortest and longest slice the kernel takes.
inline constexpr std::chrono::microseconds kShortestThreadSlice{100};
inline constexpr std::chrono::microseconds kLongestThreadSlice{100'000};

/// Asks for that slice for the calling thread (clamped to the kernel's range); zero goes back
/// to the machine's default. Only a thread of the normal or batch policy is changed; its policy
/// and nice value are kept. False when the kernel refuses or has no such setting: the thread
/// then runs on as before. A repeated request for the slice the thread already has costs
/// nothing, and so does a repeated request the kernel refused.
bool SetThreadSlice(std::chrono::microseconds slice);

/// The calling thread's slice as the kernel reports it; nothing when it cannot tell.
std::optional<std::chrono::microseconds> ThreadSlice();

} // namespace eqir
