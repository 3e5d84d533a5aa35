#include "foundation/logger.h"

#include "foundation/config.h"
#include "foundation/instance_lock.h"
#include "platform/paths.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace eqir {

void TLogFailureReport::Report(const std::string& fileName) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.MonotonicNow();
    if (reported_ && now - last_ < Interval)
        return;
    reported_ = true;
    last_ = now;
    std::fprintf(out_, "cannot write the log file %s\n", fileName.c_str());
    std::fflush(out_);
}

TLogFailureReport& LogFailureReport() {
    // Lives until exit: loggers of static objects may still fail while the process ends.
    static auto* report = new TLogFailureReport(SystemClock());
    return *report;
}

namespace {

// A link at the log's name is not followed: whoever may place one in the log folder must not
// lead a process of more rights (root's) to append to another file.
int OpenForAppend(const std::string& fileName) {
    return ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
}

// An entry of several lines ends its inner lines with LF alone, as the entry itself ends.
void AppendWithoutCarriageReturns(std::string& line, std::string_view text) {
    for (std::size_t at = 0;;) {
        const std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) {
            line.append(text.substr(at));
            return;
        }
        std::size_t end = lf;
        while (end > at && text[end - 1] == '\r')
            --end;
        line.append(text.substr(at, end - at));
        line += '\n';
        at = lf + 1;
    }
}

} // namespace

void TApplicationLogger::SetFileName(std::string fileName) {
    std::lock_guard lock(mutex_);
    fileName_ = std::move(fileName);
}

void TApplicationLogger::SetFailureReport(TLogFailureReport& report) {
    std::lock_guard lock(mutex_);
    failureReport_ = &report;
}

std::string TApplicationLogger::FileName() const {
    std::lock_guard lock(mutex_);
    return fileName_;
}

void TApplicationLogger::SetClock(std::function<TDateTime()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void TApplicationLogger::Log(int level, std::string_view text) {
    if (level > Level.load())
        return;
    std::lock_guard lock(mutex_);
    if (fileName_.empty())
        return;
    std::string line = FormatDateTime("dd-mm-yyyy hh:nn:ss.zzz", clock_ ? clock_() : Now());
    line += " L";
    line += std::to_string(level);
    line += ' ';
    AppendWithoutCarriageReturns(line, text);
    line += " \n";
    // One open with O_APPEND|O_CREAT: no check-then-create race that could truncate a log.
    const int fd = OpenForAppend(fileName_);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ok = ::close(fd) == 0 && ok;
    }
    if (!ok)
        failureReport_->Report(fileName_);
}

namespace {

/// The length of the longest start of `text` within `maxBytes` that ends between two UTF-8
/// characters.
std::size_t CharacterCut(std::string_view text, std::size_t maxBytes) {
    std::size_t size = maxBytes;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
        --size;
    return size;
}

std::string NotLogged(std::size_t bytes) {
    return "[... " + std::to_string(bytes) + " bytes not logged]";
}

} // namespace

std::string BoundedLogValue(std::string_view value, std::size_t maxBytes) {
    if (value.size() <= maxBytes)
        return std::string(value);
    const std::size_t kept = CharacterCut(value, maxBytes);
    return std::string(value.substr(0, kept)) + " " + NotLogged(value.size() - kept);
}

std::string BoundedLogText(std::string_view text, std::size_t maxLineBytes, std::size_t maxBytes) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        if (out.size() >= maxBytes)
            return out + "\r\n" + NotLogged(text.size() - at);
        const std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(at, next - at);
        std::string_view lineEnd;
        if (line.ends_with("\r\n"))
            lineEnd = "\r\n";
        else if (line.ends_with('\n'))
            lineEnd = "\n";
        line.remove_suffix(lineEnd.size());
        out += BoundedLogValue(line, maxLineBytes);
        out += lineEnd;
        at = next;
    }
    return out;
}

namespace {

bool SessionLogDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "<n>.log", or a copy logrotate made of one: "<n>.log.<k>", "<n>.log.<k>.gz". A copy goes
// with the sessions' own logs: no file keeps a session's text past its days.
bool IsSessionLogOrCopyName(std::string_view rest) {
    constexpr std::string_view extension = ".log";
    const std::size_t at = rest.find(extension);
    if (at == std::string_view::npos || !SessionLogDigits(rest.substr(0, at)))
        return false;
    std::string_view copy = rest.substr(at + extension.size());
    if (copy.empty())
        return true;
    if (copy.ends_with(".gz"))
        copy.remove_suffix(3);
    return copy.starts_with('.') && SessionLogDigits(copy.substr(1));
}

} // namespace

std::size_t RemoveOldNumberedLogs(const std::string& folder, std::string_view prefix,
                                  IClock::SystemTime olderThan) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !IsSessionLogOrCopyName(std::string_view(name).substr(prefix.size())))
            continue;
        std::error_code fileError;
        if (!it->is_regular_file(fileError) || it->is_symlink(fileError))
            continue;
        const fs::file_time_type written = it->last_write_time(fileError);
        if (fileError || std::chrono::file_clock::to_sys(written) >= olderThan)
            continue;
        removed += fs::remove(it->path(), fileError) ? 1 : 0;
    }
    return removed;
}

std::string DefaultLogFileName() {
    const std::string dir =
        IniReadString(GetConfFileName(), SectionLocation, KeyLogDir, GetLogDir());
    if (!dir.empty())
        return dir + ExtractFileBaseName(GetProgramPath()) + "_ext.log"; // a plain prefix
    return ChangeFileExt(GetProgramPath(), "_ext.log");
}

TApplicationLogger& DefaultLogger() {
    static TApplicationLogger* logger = [] {
        auto* l = new TApplicationLogger(); // lives until exit: threads may log during shutdown
        l->Level = 2;
        l->SetFileName(DefaultLogFileName());
        return l;
    }();
    return *logger;
}

void StopExecute(const std::string& title, bool wait, IClock& clock) {
    try {
        const TStopResult result =
            StopInstance(InstanceLockFileName(title), wait, StopExecuteWait, clock);
        // Not ending within the wait is no error here: the caller goes on all the same.
        if (result.Outcome == TStopResult::TOutcome::Failed)
            DefaultLogger().Log(1, "An error occured in StopExecute. Message: " + result.Error);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1,
                            std::string("An error occured in StopExecute. Message: ") + e.what());
    }
}

} // namespace eqir
