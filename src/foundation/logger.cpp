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
