#include "platform/ini_file.h"
#include "platform/ini_read_error.h"

#include "platform/encoding.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <ctime>
#include <unordered_map>
#include <unistd.h>
#include <vector>

namespace eqir {

struct TIniLines {
    std::vector<std::string> Text;
    std::string Break = "\n";
    bool Exists = false;
};

namespace {

using Lines = TIniLines;

// Writers in this process take turns, so two read-modify-write cycles never lose a key.
std::mutex writeMutex;

Lines FromText(std::string data);

// The whole text of the file, or why a file that is there could not be read; a missing file
// (no entry at its name) reads as an empty text and no error.
std::optional<std::string> ReadWhole(const std::string& fileName, std::string& data) {
    data.clear();
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        struct stat entry {};
        if (error == ENOENT && ::lstat(fileName.c_str(), &entry) != 0)
            return std::nullopt;
        if (error == ENOENT)
            return std::string("a link that leads to nothing");
        return std::string(std::strerror(error));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        return std::string(folder ? "a folder, not a file" : "not a regular file");
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return std::string(std::strerror(error));
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

// The lines a change starts from. A file that is there but cannot be read is never taken as
// empty: the write that would follow would replace every key the reader did not see.
Lines Load(const std::string& fileName) {
    std::string data;
    if (const auto why = ReadWhole(fileName, data))
        throw EInOutError("Cannot read file \"" + fileName + "\": " + *why);
    struct stat entry {};
    if (data.empty() && ::lstat(fileName.c_str(), &entry) != 0)
        return {};
    return FromText(std::move(data));
}

// Settings files are read by many calls of every request: each file's lines are kept while
// the file is the one they were read from. A file counts as unchanged when its device, inode,
// size and modification and change times are; a file changed so recently that a further
// change could leave those times as they are is read anew every time.
struct TKeptFile {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{}, Changed{};
    std::shared_ptr<const Lines> Content;
};

constexpr std::size_t MaxKeptFiles = 64;
constexpr off_t MaxKeptFileBytes = 1 << 20;
std::mutex keptMutex;
std::unordered_map<std::string, TKeptFile> keptFiles;

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameFile(const TKeptFile& kept, const struct stat& st) {
    return kept.Device == st.st_dev && kept.Inode == st.st_ino && kept.Size == st.st_size &&
           SameTime(kept.Modified, st.st_mtim) && SameTime(kept.Changed, st.st_ctim);
}

// File times come from a clock that may lag the real one by a tick and, on some file systems,
// are whole seconds (FAT's even ones): a change within the same step would leave them as they
// are. Only a file whose times lie further back than such a step is kept.
bool Settled(const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool fine = st.st_mtim.tv_nsec != 0 || st.st_ctim.tv_nsec != 0;
    const time_t margin = fine ? 1 : 3;
    const auto before = [&](const timespec& t) {
        return t.tv_sec + margin < now.tv_sec ||
               (t.tv_sec + margin == now.tv_sec && t.tv_nsec < now.tv_nsec);
    };
    return before(st.st_mtim) && before(st.st_ctim);
}

// The lines of the file as it is now; those kept when it has not changed.
std::shared_ptr<const Lines> LoadKept(const std::string& fileName) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // A read answers the defaults of a file it cannot read; the start refuses such a
        // configuration (IniFileReadError) and every change of it raises.
        std::string data;
        const bool read = !ReadWhole(fileName, data).has_value();
        return std::make_shared<const Lines>(read && !data.empty() ? FromText(std::move(data)) : Lines{});
    }
    {
        std::lock_guard lock(keptMutex);
        const auto it = keptFiles.find(fileName);
        if (it != keptFiles.end() && SameFile(it->second, st))
            return it->second.Content;
    }
    // The times are taken from the file that is read, before its bytes.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::make_shared<const Lines>();
    std::string data;
    bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[16384];
    for (ssize_t n = 0; whole;) {
        n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const bool keep = whole && static_cast<off_t>(data.size()) == st.st_size && st.st_size <= MaxKeptFileBytes &&
                      Settled(st);
    auto content = std::make_shared<const Lines>(FromText(std::move(data)));
    std::lock_guard lock(keptMutex);
    if (keep) {
        if (keptFiles.size() >= MaxKeptFiles && !keptFiles.contains(fileName))
            keptFiles.erase(keptFiles.begin());
        keptFiles[fileName] = TKeptFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, content};
    } else {
        keptFiles.erase(fileName);
    }
    return content;
}

std::optional<std::string> SectionName(const std::string& line) {
    const std::string t = Trim(line);
    if (t.size() < 2 || t.front() != '[')
        return std::nullopt;
    auto close = t.find(']');
    if (close == std::string::npos)
        return std::nullopt;
    return Trim(std::string_view(t).substr(1, close - 1));
}

// Splits a key line; false for comments, blank lines and lines without "=".
bool SplitEntry(const std::string& line, std::string& key, std::string& value) {
    const std::string t = TrimLeft(line);
    if (t.empty() || t[0] == ';')
        return false;
    auto eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    key = Trim(std::string_view(t).substr(0, eq));
    value = Trim(std::string_view(t).substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    value = LegacyToUtf8(value);
    return true;
}

// Line range [begin, end) of one occurrence of a section's body.
struct Range {
    std::size_t Header, Begin, End;
};
// Every occurrence of the section, in file order; empty when it is missing. A section written
// twice (a snippet appended to a file that has it already) is read as one: its entries in file
// order, so the first entry of a key wins across occurrences as it does within one.
using Ranges = std::vector<Range>;
Ranges FindSection(const std::vector<std::string>& text, std::string_view section) {
    Ranges found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto name = SectionName(text[i]);
        if (!name || !SameText(*name, section))
            continue;
        std::size_t end = i + 1;
        while (end < text.size() && !SectionName(text[end]))
            ++end;
        found.push_back(Range{i, i + 1, end});
        i = end - 1;
    }
    return found;
}

// The one key search: the first entry of `key` in the section. Reads and writes both go
// through it, so a write lands on the occurrence a read returns.
std::optional<std::size_t> FindKey(const std::vector<std::string>& text, const Ranges& ranges,
                                   std::string_view key) {
    std::string k, v;
    for (const Range& range : ranges)
        for (std::size_t i = range.Begin; i < range.End; ++i)
            if (SplitEntry(text[i], k, v) && SameText(k, key))
                return i;
    return std::nullopt;
}

// Every entry of the section in file order.
template <typename Visit>
void ForEachEntry(const std::vector<std::string>& text, const Ranges& ranges, Visit visit) {
    std::string k, v;
    for (const Range& range : ranges)
        for (std::size_t i = range.Begin; i < range.End; ++i)
            if (SplitEntry(text[i], k, v))
                visit(k, v);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Reading drops blanks around a value and one pair of matching quotes; a value that either
// would change is stored inside one more pair of quotes, so that it reads back as written.
std::string StoredValue(std::string_view value) {
    const bool blankEdge = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()));
    const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                        value.back() == value.front();
    if (!blankEdge && !quoted)
        return std::string(value);
    const char quote = value.find('"') == std::string_view::npos ? '"' : '\'';
    return quote + std::string(value) + quote;
}

std::string ToText(const Lines& lines);

/// True when `fileName` is a regular file holding exactly `data`.
bool Holds(const std::string& fileName, const std::string& data) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != data.size())
        return false;
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return false;
    std::string held;
    held.resize(data.size() + 1);
    in.read(held.data(), static_cast<std::streamsize>(held.size()));
    return static_cast<std::size_t>(in.gcount()) == data.size() &&
           held.compare(0, data.size(), data) == 0;
}

// The file a write replaces: the target of a link at the name, so that a file kept elsewhere
// (in /etc, say) and linked in stays linked and gets the change, instead of a copy taking the
// link's place while later edits of the target are ignored.
std::string ReplacedFile(const std::string& fileName) {
    struct stat entry {};
    if (::lstat(fileName.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode))
        return fileName;
    // A link that leads nowhere was refused by the read before the write.
    std::unique_ptr<char, decltype(&std::free)> target(::realpath(fileName.c_str(), nullptr),
                                                       &std::free);
    return target ? std::string(target.get()) : fileName;
}

void Save(const std::string& fileName, const Lines& lines) {
    const std::string data = ToText(lines);
    // A file that already holds these bytes stays as it is: a save of many files then syncs
    // only those that changed.
    if (Holds(fileName, data))
        return;
    mode_t mode = 0600; // settings files may hold passwords
    struct stat st {};
    if (::stat(fileName.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    const std::string target = ReplacedFile(fileName);
    // Only a regular file is ever replaced (a read refuses anything else first).
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw EInOutError("Cannot write file \"" + fileName + "\": not a regular file");
    // The new file is made in the target's folder: a rename does not cross file systems.
    const std::string temp = target + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 && target != fileName) {
        const std::string why = std::strerror(errno);
        throw EInOutError("Cannot write file \"" + fileName + "\": it is a link to " + target +
                          ", and a new file cannot be made in " + ExtractFileDir(target) + ": " +
                          why + "; the file is left as it is");
    }
    if (fd < 0)
        throw EInOutError("Cannot create file \"" + fileName + "\": " + std::strerror(errno));
    ::fchmod(fd, mode);
    std::size_t written = 0;
    bool ok = true;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        throw EInOutError("Cannot write file \"" + fileName + "\": " + why);
    }
}

// The operations on the lines of a file, shared by the file on disk and the one in memory.

std::optional<std::string> ReadIn(const Lines& lines, std::string_view section,
                                  std::string_view key) {
    const auto at = FindKey(lines.Text, FindSection(lines.Text, section), key);
    std::string k, v;
    if (!at || !SplitEntry(lines.Text[*at], k, v))
        return std::nullopt;
    return v;
}

void WriteIn(Lines& lines, std::string_view section, std::string_view key, std::string_view value) {
    const std::string stored = StoredValue(value);
    const std::string entry = std::string(key) + "=" + stored;
    const Ranges ranges = FindSection(lines.Text, section);
    if (ranges.empty()) {
        if (!lines.Text.empty() && !Trim(lines.Text.back()).empty())
            lines.Text.emplace_back();
        lines.Text.push_back("[" + std::string(section) + "]");
        lines.Text.push_back(entry);
    } else if (auto at = FindKey(lines.Text, ranges, key)) {
        std::string k, v;
        SplitEntry(lines.Text[*at], k, v);
        lines.Text[*at] = k + "=" + stored; // keep the stored spelling of the key
    } else {
        // A new key goes to the end of the section's first occurrence.
        const Range& range = ranges.front();
        std::size_t insertAt = range.End;
        while (insertAt > range.Begin && Trim(lines.Text[insertAt - 1]).empty())
            --insertAt;
        lines.Text.insert(lines.Text.begin() + static_cast<std::ptrdiff_t>(insertAt), entry);
    }
}

void ReadSectionIn(const Lines& lines, std::string_view section, TStringList& keys) {
    keys.Clear();
    ForEachEntry(lines.Text, FindSection(lines.Text, section),
                 [&](const std::string& k, const std::string&) { keys.Add(k); });
}

void ReadSectionValuesIn(const Lines& lines, std::string_view section, TStringList& result) {
    result.Clear();
    ForEachEntry(lines.Text, FindSection(lines.Text, section),
                 [&](const std::string& k, const std::string& v) { result.Add(k + "=" + v); });
}

void ReadSectionsIn(const Lines& lines, TStringList& sections) {
    sections.Clear();
    for (const std::string& line : lines.Text)
        if (auto name = SectionName(line); name && sections.IndexOf(*name) < 0)
            sections.Add(*name);
}

bool ValueExistsIn(const Lines& lines, std::string_view section, std::string_view key) {
    return FindKey(lines.Text, FindSection(lines.Text, section), key).has_value();
}

/// Every occurrence goes, so that no later one comes forward; false when there was nothing to
/// erase.
bool EraseSectionIn(Lines& lines, std::string_view section) {
    const Ranges ranges = FindSection(lines.Text, section);
    for (auto range = ranges.rbegin(); range != ranges.rend(); ++range)
        lines.Text.erase(lines.Text.begin() + static_cast<std::ptrdiff_t>(range->Header),
                         lines.Text.begin() + static_cast<std::ptrdiff_t>(range->End));
    return !ranges.empty();
}

/// False when there was nothing to delete.
bool DeleteKeyIn(Lines& lines, std::string_view section, std::string_view key) {
    const auto at = FindKey(lines.Text, FindSection(lines.Text, section), key);
    if (!at)
        return false;
    lines.Text.erase(lines.Text.begin() + static_cast<std::ptrdiff_t>(*at));
    return true;
}

Lines FromText(std::string data) {
    Lines lines;
    lines.Exists = true;
    if (data.starts_with("\xEF\xBB\xBF"))
        data.erase(0, 3);
    if (data.find("\r\n") != std::string::npos)
        lines.Break = "\r\n";
    TStringList list;
    list.SetText(data);
    lines.Text = list.ToVector();
    return lines;
}

std::string ToText(const Lines& lines) {
    std::string data;
    for (const std::string& line : lines.Text) {
        data += line;
        data += lines.Break;
    }
    return data;
}

// Installed once at the program's start, read by every reader.
std::atomic<TIniValueCheck> iniValueCheck{nullptr};

} // namespace

void SetIniValueCheck(TIniValueCheck check) { iniValueCheck.store(check); }

std::optional<std::string> IniFileReadError(const std::string& fileName) {
    std::string data;
    return ReadWhole(fileName, data);
}

std::string TCustomIniFile::ReadString(std::string_view section, std::string_view key,
                                       std::string_view def) const {
    std::optional<std::string> value;
    Read([&](const Lines& lines) { value = ReadIn(lines, section, key); });
    const TIniValueCheck check = iniValueCheck.load();
    if (value && check && !fileName_.empty() && !check(fileName_, section, key, *value))
        value.reset();
    return value ? *value : std::string(def);
}

int TCustomIniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
    return StrToIntDef(ReadString(section, key), def);
}

bool TCustomIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TCustomIniFile::WriteString(std::string_view section, std::string_view key,
                                 std::string_view value) {
    Change([&](Lines& lines) {
        WriteIn(lines, section, key, value);
        return true;
    });
}

void TCustomIniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
    WriteString(section, key, IntToStr(value));
}

void TCustomIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void TCustomIniFile::ReadSection(std::string_view section, TStringList& keys) const {
    Read([&](const Lines& lines) { ReadSectionIn(lines, section, keys); });
}

void TCustomIniFile::ReadSectionValues(std::string_view section, TStringList& result) const {
    Read([&](const Lines& lines) { ReadSectionValuesIn(lines, section, result); });
}

void TCustomIniFile::ReadSections(TStringList& sections) const {
    Read([&](const Lines& lines) { ReadSectionsIn(lines, sections); });
}

bool TCustomIniFile::SectionExists(std::string_view section) const {
    bool exists = false;
    Read([&](const Lines& lines) { exists = !FindSection(lines.Text, section).empty(); });
    return exists;
}

bool TCustomIniFile::ValueExists(std::string_view section, std::string_view key) const {
    bool exists = false;
    Read([&](const Lines& lines) { exists = ValueExistsIn(lines, section, key); });
    return exists;
}

void TCustomIniFile::EraseSection(std::string_view section) {
    Change([&](Lines& lines) { return EraseSectionIn(lines, section); });
}

void TCustomIniFile::DeleteKey(std::string_view section, std::string_view key) {
    Change([&](Lines& lines) { return DeleteKeyIn(lines, section, key); });
}

void TIniFile::Read(const std::function<void(const TIniLines&)>& visit) const {
    const std::shared_ptr<const Lines> lines = LoadKept(FileName());
    visit(*lines);
}

void TIniFile::Change(const std::function<bool(TIniLines&)>& change) {
    std::lock_guard lock(writeMutex);
    Lines lines = Load(FileName());
    if (change(lines))
        Save(FileName(), lines);
}

void TIniFile::Update(const std::function<void(TCustomIniFile&)>& edits) {
    std::lock_guard lock(writeMutex);
    TMemIniFile memory;
    memory.SetText(ToText(Load(FileName())));
    edits(memory);
    Save(FileName(), FromText(memory.Text()));
}

TMemIniFile::TMemIniFile(std::string fileName)
    : TCustomIniFile(std::move(fileName)), content_(std::make_unique<TIniLines>()) {}

TMemIniFile::~TMemIniFile() = default;

void TMemIniFile::SetText(std::string text) {
    *content_ = FromText(std::move(text));
}

std::string TMemIniFile::Text() const {
    return ToText(*content_);
}

void TMemIniFile::Clear() {
    *content_ = Lines{};
}

void TMemIniFile::Read(const std::function<void(const TIniLines&)>& visit) const {
    visit(*content_);
}

void TMemIniFile::Change(const std::function<bool(TIniLines&)>& change) {
    change(*content_);
}

} // namespace eqir
