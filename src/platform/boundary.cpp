/*
 * Describes exceptions that escape a boundary. ReportUncaught builds a "where: text" line from the
 * exception being handled and passes it to the sink set by SetUncaughtSink, or writes it to stderr
 * when no sink is set. One mutex guards the sink and serializes reports.
 */
#include "platform/boundary.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace eqir {
namespace {

std::mutex g_sinkMutex;
std::function<void(std::string_view)> g_sink;

// Loops over partial writes without allocating and gives up on an error or a zero-byte write.
void WriteError(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

/// The readable name of a type ("Firebird::system_call_failed"), its mangled one when that
/// cannot be made.
std::string TypeName(const std::type_info* type) {
    if (!type)
        return "an unknown exception";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

} // namespace

std::string CurrentExceptionText() {
    // Must run inside a catch handler; rethrowing with no active exception calls std::terminate.
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return TypeName(abi::__cxa_current_exception_type());
    }
}

void ReportUncaught(std::string_view where) noexcept {
    try {
        const std::string line = std::string(where) + ": " + CurrentExceptionText();
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        // The sink runs with the lock held, so it must not call ReportUncaught or SetUncaughtSink.
        if (g_sink) {
            g_sink(line);
            return;
        }
        WriteError(line + "\n");
    } catch (...) {
        // No memory for the text (or a sink that failed): what is known without any.
        WriteError(where);
        WriteError(": a failure that could not be described (out of memory?)\n");
    }
}

void SetUncaughtSink(std::function<void(std::string_view line)> sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
}

} // namespace eqir
