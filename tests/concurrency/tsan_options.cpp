// Linked into the test programs that run the embedded Firebird engine, only in ThreadSanitizer
// builds. The engine in this process holds more locks at once than the sanitizer's deadlock
// detector can track (it aborts), and the lock order it would check is the engine's own; races
// are still reported, in our code and at every hand-over through the engine's calls.
extern "C" const char* __tsan_default_options() {
    return "detect_deadlocks=0";
}
