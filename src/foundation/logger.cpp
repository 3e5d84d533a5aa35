#include "foundation/logger.h"

#include "foundation/config.h"
#include "foundation/instance_lock.h"
#include "platform/paths.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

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

// One descriptor held back for the logs: when a flood has taken every other one the process may
// open, it is given up for the moment a line needs to open its file, and taken back after.
std::mutex g_spareLogFdMutex;
int g_spareLogFd = -1; // under g_spareLogFdMutex

void HoldSpareLogFd() {
    std::lock_guard lock(g_spareLogFdMutex);
    if (g_spareLogFd < 0)
        g_spareLogFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The log file opened for one line, with the held-back descriptor when none other is free.
int OpenLogForLine(const std::string& fileName) {
    const int fd = OpenForAppend(fileName);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
        return fd;
    std::lock_guard lock(g_spareLogFdMutex);
    if (g_spareLogFd < 0)
        return -1;
    ::close(g_spareLogFd);
    g_spareLogFd = -1;
    return OpenForAppend(fileName);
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
    HoldSpareLogFd(); // before a flood can take the last descriptor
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
    const int fd = OpenLogForLine(fileName_);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ok = ::close(fd) == 0 && ok;
    }
    HoldSpareLogFd(); // again, once this line's descriptor is free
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

const std::string& RunLogMark() {
    static const std::string mark = [] {
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch()).count() % 1000;
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        char text[96];
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                      static_cast<int>(ms));
        return std::string(text);
    }();
    return mark;
}

std::string RunLogFileName(const std::string& folder, std::string_view prefix,
                           std::string_view number) {
    return folder + std::string(prefix) + RunLogMark() + "_" + std::string(number) + ".log";
}

namespace {

bool SessionLogDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

enum class TSessionLogKind { None, OfARun, OfEarlierRuns, CutLeftOver };

constexpr std::string_view CutSuffix = ".cut";

// "<mark>_<n>.log" is a run's own file; "<n>.log" one of an earlier version, which appended the
// sessions of every run with the same number to it, and so is a copy logrotate made of one:
// "<n>.log.<k>", "<n>.log.<k>.gz". Such a name and ".cut" is a cut of one that ended early.
TSessionLogKind SessionLogKind(std::string_view rest) {
    constexpr std::string_view extension = ".log";
    const std::size_t at = rest.find(extension);
    if (at == std::string_view::npos)
        return TSessionLogKind::None;
    const std::string_view number = rest.substr(0, at);
    const std::size_t mark = number.find('_');
    const bool ofARun = mark != std::string_view::npos;
    if (ofARun ? !SessionLogDigits(number.substr(0, mark)) || !SessionLogDigits(number.substr(mark + 1))
               : !SessionLogDigits(number))
        return TSessionLogKind::None;
    std::string_view copy = rest.substr(at + extension.size());
    const TSessionLogKind kind = ofARun ? TSessionLogKind::OfARun : TSessionLogKind::OfEarlierRuns;
    if (copy.empty())
        return kind;
    if (!ofARun && copy.ends_with(CutSuffix)) {
        copy.remove_suffix(CutSuffix.size());
        return copy.empty() || SessionLogKind(rest.substr(0, rest.size() - CutSuffix.size())) ==
                                   TSessionLogKind::OfEarlierRuns
                   ? TSessionLogKind::CutLeftOver
                   : TSessionLogKind::None;
    }
    if (copy.ends_with(".gz"))
        copy.remove_suffix(3);
    return copy.starts_with('.') && SessionLogDigits(copy.substr(1)) ? kind : TSessionLogKind::None;
}

// The local time stamp "dd-mm-yyyy hh:nn:ss.zzz" that begins a log entry's first line.
std::optional<TDateTime> EntryDate(std::string_view line) {
    constexpr std::string_view shape = "00-00-0000 00:00:00.000";
    if (line.size() < shape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? line[i] < '0' || line[i] > '9' : line[i] != shape[i])
            return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i)
            value = value * 10 + (line[i] - '0');
        return value;
    };
    const auto date = TryEncodeDate(number(6, 4), number(3, 2), number(0, 2));
    const auto time = TryEncodeTime(number(11, 2), number(14, 2), number(17, 2), number(20, 3));
    if (!date || !time)
        return std::nullopt;
    return *date + *time;
}

enum class TCut { Kept, Cut, Removed };

// Keeps the entries of an earlier version's file dated at `cut` or later, each with the lines
// that continue it; lines before the first dated one stay (nothing tells their age; the file's
// last write bounds them). The file goes when nothing stays. A compressed copy stays compressed.
TCut CutEntriesBefore(const std::string& path, TDateTime cut) {
    const gzFile in = ::gzopen(path.c_str(), "rb");
    if (!in)
        return TCut::Kept;
    struct stat info {};
    const std::string temp = path + std::string(CutSuffix);
    const int fd = ::stat(path.c_str(), &info) == 0
                       ? ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                                info.st_mode & 0777)
                       : -1;
    const gzFile out = fd >= 0 ? ::gzdopen(fd, path.ends_with(".gz") ? "wb" : "wT") : nullptr;
    if (!out) {
        if (fd >= 0)
            ::close(fd);
        ::gzclose(in);
        ::unlink(temp.c_str());
        return TCut::Kept;
    }
    bool ok = true, keeping = true, dropped = false, kept = false;
    std::string line;
    const auto flush = [&] {
        if (const auto date = EntryDate(line))
            keeping = *date >= cut;
        if (keeping) {
            kept = true;
            ok = ok && ::gzwrite(out, line.data(), static_cast<unsigned>(line.size())) ==
                           static_cast<int>(line.size());
        } else {
            dropped = true;
        }
        line.clear();
    };
    char buffer[16384];
    for (;;) {
        const int n = ::gzread(in, buffer, sizeof buffer);
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        for (std::string_view chunk(buffer, static_cast<std::size_t>(n)); !chunk.empty();) {
            const std::size_t lf = chunk.find('\n');
            const std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
            line.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (lf != std::string_view::npos)
                flush();
        }
    }
    if (!line.empty())
        flush();
    ::gzclose(in);
    ok = ::gzclose(out) == Z_OK && ok;
    if (!ok || !dropped) {
        ::unlink(temp.c_str());
        return TCut::Kept;
    }
    if (!kept) {
        ::unlink(temp.c_str());
        return ::unlink(path.c_str()) == 0 ? TCut::Removed : TCut::Kept;
    }
    // The cut file keeps the times of the file: its last write still bounds the lines that
    // have no date.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, temp.c_str(), times, 0) != 0 ||
        ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return TCut::Kept;
    }
    return TCut::Cut;
}

} // namespace

std::size_t RemoveOldNumberedLogs(const std::string& folder, std::string_view prefix,
                                  IClock::SystemTime olderThan) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code ec;
    std::vector<std::pair<fs::path, TSessionLogKind>> files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        const TSessionLogKind kind = SessionLogKind(std::string_view(name).substr(prefix.size()));
        std::error_code fileError;
        if (kind != TSessionLogKind::None && it->is_regular_file(fileError) &&
            !it->is_symlink(fileError))
            files.emplace_back(it->path(), kind);
    }
    const TDateTime cut = LocalDateTime(olderThan);
    for (const auto& [path, kind] : files) {
        std::error_code fileError;
        if (kind == TSessionLogKind::CutLeftOver) {
            fs::remove(path, fileError);
            continue;
        }
        const fs::file_time_type written = fs::last_write_time(path, fileError);
        if (fileError)
            continue;
        if (std::chrono::file_clock::to_sys(written) < olderThan)
            removed += fs::remove(path, fileError) ? 1 : 0;
        else if (kind == TSessionLogKind::OfEarlierRuns)
            removed += CutEntriesBefore(path.string(), cut) == TCut::Removed ? 1 : 0;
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
