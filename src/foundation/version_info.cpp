/*
 * Reads the version block of a file and answers questions about it, and looks up full names in the
 * local user database. ReadVersionResource fetches the raw version data of a PE file: it reads
 * through FileRanges, which bounds every read, then the section table and three resource directory
 * levels. ParseBlock and ForEachChild then walk that data's nested length-key-value nodes and fill
 * fixed_, translations_ and strings_. A file that is the running executable skips all of this and
 * gets ForProgram's block, built from compile-time values. The version getters read only through
 * the first translation, and they answer empty or null once valid_ is false.
 */
#include "foundation/version_info.h"

#include "foundation/build_commit.h"
#include "foundation/program_version.h"
#include "platform/encoding.h"
#include "platform/sysutils.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace eqir {

namespace {

// Resource type of version blocks.
constexpr std::uint32_t RT_VERSION = 16;
// A version block's length is a 16-bit field; larger data is no version block.
constexpr std::uint32_t MaxVersionBlockSize = 0xFFFF;
// Bounds on header fields read from the file, far above what real programs use.
constexpr std::uint32_t MaxOptionalHeaderSize = 4096;
constexpr std::uint32_t MaxSections = 96;

// Little-endian reads, the byte order of every PE and version-block field; p must have 2 (or 4)
// readable bytes.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
// Rounds up to a multiple of 4, the alignment of every value and child in a version block: 6 gives
// 8, 8 stays 8.
std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Reads ranges of a file, refusing anything beyond its end.
class FileRanges {
public:
    // If the file cannot be opened or stat'ed, or is not a regular file, size_ stays 0, so every
    // Read of one byte or more fails.
    explicit FileRanges(const std::string& name)
        : fd_(::open(name.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st;
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
            size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~FileRanges() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileRanges(const FileRanges&) = delete;
    FileRanges& operator=(const FileRanges&) = delete;

    bool Read(std::uint64_t offset, std::size_t count, std::vector<std::uint8_t>& out) const {
        // Offset is compared first, then count against what remains, so nothing overflows: with
        // size 100, offset 90 and count 16, the read fails because 16 > 10.
        if (offset > size_ || count > size_ - offset)
            return false;
        out.resize(count);
        std::size_t done = 0;
        while (done < count) {
            ssize_t got = ::pread(fd_, out.data() + done, count - done,
                                  static_cast<off_t>(offset + done));
            // Zero (the end came early, the file shrank) or an error ends the read as a failure.
            if (got <= 0)
                return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

struct Section {
    std::uint32_t VirtualAddress, VirtualSize, RawSize, RawOffset;
};

// Maps a relative virtual address to a file offset through the first section whose raw data holds
// all count bytes from it. For example, take a section at 0x1000 with raw offset 0x400 and raw
// size 0x200: rva 0x1010 with count 16 gives 0x410, and count 0x1F1 finds no section. Bytes that
// exist only in the virtual size are not in the file and are refused.
std::optional<std::uint64_t> RvaToOffset(const std::vector<Section>& sections, std::uint32_t rva,
                                         std::uint32_t count) {
    for (const auto& s : sections) {
        std::uint64_t into = std::uint64_t(rva) - s.VirtualAddress;
        if (rva >= s.VirtualAddress && into < s.RawSize && count <= s.RawSize - into)
            return s.RawOffset + into;
    }
    return std::nullopt;
}

// One node of a version block: a length, a key, a value and children.
struct Block {
    std::u16string Key;
    std::size_t Value = 0, ValueEnd = 0; // byte range of the value
    std::uint16_t Type = 0;
    std::size_t Children = 0, End = 0;
};

// Reads the node at `at`: a 16-bit length, value length and type, a zero-terminated UTF-16 key,
// then the value and the children, each on a 4-byte boundary; every range is clipped to End, which
// is itself clipped to limit. Example: key "ab" in bytes 6..9 with its zero at 10 puts Value at
// Align4(12)=12; type 1 with value length 3 means 6 bytes, so ValueEnd is 18 and Children 20.
bool ParseBlock(const std::vector<std::uint8_t>& data, std::size_t at, std::size_t limit,
                Block& b) {
    if (at + 6 > limit)
        return false;
    std::size_t length = U16(&data[at]);
    std::size_t valueLength = U16(&data[at + 2]);
    b.Type = U16(&data[at + 4]);
    // A length below the 6-byte header would give End == at, and ForEachChild would never advance
    // past it.
    if (length < 6)
        return false;
    b.End = std::min(at + length, limit);
    b.Key.clear();
    std::size_t p = at + 6;
    for (; p + 2 <= b.End && U16(&data[p]) != 0; p += 2)
        b.Key += static_cast<char16_t>(U16(&data[p]));
    if (p + 2 > b.End)
        return false; // no end of key inside the block
    b.Value = std::min(Align4(p + 2), b.End);
    // Text values count characters, binary values bytes.
    std::size_t valueBytes = b.Type == 1 ? valueLength * 2 : valueLength;
    b.ValueEnd = std::min(b.Value + valueBytes, b.End);
    b.Children = std::min(Align4(b.ValueEnd), b.End);
    return true;
}

// Calls fn(child) for each child of the block.
template <class Fn>
void ForEachChild(const std::vector<std::uint8_t>& data, const Block& parent, Fn&& fn) {
    // Each next child starts at the 4-aligned end of the one before; the walk stops at the first
    // child that does not parse, which includes one that would start at or past parent.End.
    Block child;
    for (std::size_t at = parent.Children; ParseBlock(data, at, parent.End, child);
         at = Align4(child.End))
        fn(child);
}

// Without a terminating zero the text runs up to End.
std::string TextValue(const std::vector<std::uint8_t>& data, const Block& b) {
    std::u16string text;
    // Some writers count the value in bytes: read up to the terminating zero in any case.
    for (std::size_t p = b.Value; p + 2 <= b.End && U16(&data[p]) != 0; p += 2)
        text += static_cast<char16_t>(U16(&data[p]));
    return Utf16ToUtf8(text);
}

// Locates the version resource of a PE file. The offset stored at 0x3C leads to the PE signature
// and file header (section count, optional-header size). The optional header leads to the resource
// directory, and the section table turns addresses into file offsets. Returns the data clipped to
// MaxVersionBlockSize bytes, or nothing at the first check that fails.
std::optional<std::vector<std::uint8_t>> ReadVersionResource(const FileRanges& file) {
    std::vector<std::uint8_t> buf;
    if (!file.Read(0, 64, buf) || buf[0] != 'M' || buf[1] != 'Z')
        return std::nullopt;
    const std::uint32_t peOffset = U32(&buf[0x3C]);
    if (!file.Read(peOffset, 24, buf) || std::memcmp(buf.data(), "PE\0\0", 4) != 0)
        return std::nullopt;
    const std::uint32_t sectionCount = U16(&buf[6]);
    const std::uint32_t optionalSize = U16(&buf[20]);
    // Both bounds keep the reads below small: at most 96 * 40 bytes of section table.
    if (sectionCount > MaxSections || optionalSize > MaxOptionalHeaderSize)
        return std::nullopt;
    std::vector<std::uint8_t> opt;
    // Fewer than 2 bytes leave no magic field to switch on.
    if (!file.Read(std::uint64_t(peOffset) + 24, optionalSize, opt) || optionalSize < 2)
        return std::nullopt;
    std::size_t countAt, dirsAt;
    switch (U16(&opt[0])) {
    case 0x10B: countAt = 92, dirsAt = 96; break;  // 32-bit program
    case 0x20B: countAt = 108, dirsAt = 112; break; // 64-bit program
    default: return std::nullopt;
    }
    // The resource table is the third data directory.
    if (dirsAt + 3 * 8 > optionalSize || U32(&opt[countAt]) < 3)
        return std::nullopt;
    // Each data directory entry is 8 bytes, address then size, so the third starts at dirsAt + 16.
    const std::uint32_t resourceRva = U32(&opt[dirsAt + 16]);
    const std::uint32_t resourceSize = U32(&opt[dirsAt + 20]);
    // 16 bytes is one directory header, the least the walk below needs.
    if (resourceRva == 0 || resourceSize < 16)
        return std::nullopt;

    std::vector<std::uint8_t> table;
    // Section headers follow the optional header, 40 bytes each; the fields taken are the virtual
    // size (8), virtual address (12), raw size (16) and raw offset (20).
    if (!file.Read(std::uint64_t(peOffset) + 24 + optionalSize, sectionCount * 40, table))
        return std::nullopt;
    std::vector<Section> sections;
    for (std::uint32_t i = 0; i < sectionCount; ++i) {
        const std::uint8_t* s = &table[i * 40];
        sections.push_back({U32(s + 12), U32(s + 8), U32(s + 16), U32(s + 20)});
    }
    auto base = RvaToOffset(sections, resourceRva, 16);
    if (!base)
        return std::nullopt;

    // Type (version), then name, then language: three directory levels, the first entry of
    // the last two. Offsets are relative to the start of the resource table.
    std::uint32_t dir = 0;
    for (int level = 0; level < 3; ++level) {
        // resourceSize is at least 16 here, so the subtraction cannot wrap; a directory header
        // must lie wholly inside the table.
        if (dir > resourceSize - 16 || !file.Read(*base + dir, 16, buf))
            return std::nullopt;
        // Named and ID entries are counted together; each entry is 8 bytes, a name or ID and then
        // an offset.
        const std::uint32_t entries = std::uint32_t(U16(&buf[12])) + U16(&buf[14]);
        if (entries == 0 || std::uint64_t(dir) + 16 + entries * 8ull > resourceSize ||
            !file.Read(*base + dir + 16, entries * 8, buf))
            return std::nullopt;
        std::optional<std::uint32_t> next;
        for (std::uint32_t e = 0; e < entries && !next; ++e) {
            const std::uint32_t name = U32(&buf[e * 8]);
            // At level 0 only the version type is taken; at the name and language levels the first
            // entry is taken.
            if (level > 0 || name == RT_VERSION)
                next = U32(&buf[e * 8 + 4]);
        }
        if (!next)
            return std::nullopt;
        // The top bit marks a subdirectory. Levels 0 and 1 must point to one, and level 2 must
        // point to a data entry; any other layout is refused.
        const bool subdirectory = (*next & 0x80000000u) != 0;
        if (subdirectory != (level < 2))
            return std::nullopt;
        dir = *next & 0x7FFFFFFFu;
    }
    // The data entry holds the data's RVA and size; unlike the directory offsets, the RVA is
    // mapped through the sections.
    if (dir > resourceSize - 16 || !file.Read(*base + dir, 16, buf))
        return std::nullopt;
    const std::uint32_t dataRva = U32(&buf[0]);
    const std::uint32_t dataSize = std::min(U32(&buf[4]), MaxVersionBlockSize);
    auto dataOffset = RvaToOffset(sections, dataRva, dataSize);
    std::vector<std::uint8_t> data;
    if (!dataOffset || !file.Read(*dataOffset, dataSize, data))
        return std::nullopt;
    return data;
}

} // namespace

// When fileName is this process's own executable (same device and inode as /proc/self/exe, so
// other paths and hard links count too), the block comes from the build and the given name is
// kept.
TVersionInfo::TVersionInfo(const std::string& fileName) : fileName_(fileName) {
    struct stat mine, theirs;
    if (::stat("/proc/self/exe", &mine) == 0 && ::stat(fileName.c_str(), &theirs) == 0 &&
        mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino) {
        *this = ForProgram();
        fileName_ = fileName;
        return;
    }
    try {
        valid_ = ReadPortableExecutable();
    } catch (const Exception&) {
        valid_ = false; // texts that are no UTF-16: no version block
    }
    // A read that fails may already have filled some tables, so they are emptied and an invalid
    // object answers nothing.
    if (!valid_) {
        fixed_.reset();
        translations_.clear();
        strings_.clear();
    }
}

// Only a root named VS_VERSION_INFO is accepted. Its value becomes fixed_ when it has 52 bytes (13
// fields of 4) and starts with the signature that TFixedFileInfo also defaults to. A root without
// that value still yields strings and translations.
bool TVersionInfo::ReadPortableExecutable() {
    FileRanges file(fileName_);
    auto data = ReadVersionResource(file);
    if (!data)
        return false;
    Block root;
    if (!ParseBlock(*data, 0, data->size(), root) || root.Key != u"VS_VERSION_INFO")
        return false;
    if (root.ValueEnd - root.Value >= 52 && U32(&(*data)[root.Value]) == 0xFEEF04BD) {
        const std::uint8_t* v = &(*data)[root.Value];
        TFixedFileInfo f;
        std::uint32_t* fields[] = {&f.Signature,     &f.StrucVersion,     &f.FileVersionMS,
                                   &f.FileVersionLS, &f.ProductVersionMS, &f.ProductVersionLS,
                                   &f.FileFlagsMask, &f.FileFlags,        &f.FileOS,
                                   &f.FileType,      &f.FileSubtype,      &f.FileDateMS,
                                   &f.FileDateLS};
        for (std::size_t i = 0; i < std::size(fields); ++i)
            *fields[i] = U32(v + 4 * i);
        fixed_ = f;
    }
    const auto& bytes = *data;
    ForEachChild(bytes, root, [&](const Block& info) {
        if (info.Key == u"StringFileInfo") {
            ForEachChild(bytes, info, [&](const Block& table) {
                // Tables are keyed by their upper-cased key so that GetTranslation's upper-case
                // hex finds them; emplace keeps the first of two strings with the same name.
                auto& strings = strings_[UpperCase(Utf16ToUtf8(table.Key))];
                ForEachChild(bytes, table, [&](const Block& s) {
                    strings.emplace(Utf16ToUtf8(s.Key), TextValue(bytes, s));
                });
            });
        } else if (info.Key == u"VarFileInfo") {
            ForEachChild(bytes, info, [&](const Block& var) {
                if (var.Key != u"Translation")
                    return;
                // Each translation takes 4 bytes, language in the low word; a trailing piece
                // shorter than 4 bytes is ignored.
                for (std::size_t p = var.Value; p + 4 <= var.ValueEnd; p += 4)
                    translations_.push_back(U32(&bytes[p]));
            });
        }
    });
    return true;
}

// FileVersionMS packs major into the high word and minor into the low, so 3.0 gives 0x00030000; LS
// packs patch and tweak the same way.
TVersionInfo TVersionInfo::ForProgram() {
    TVersionInfo info;
    info.fileName_ = "/proc/self/exe";
    TFixedFileInfo f;
    f.FileVersionMS = f.ProductVersionMS = build::VersionMajor << 16 | build::VersionMinor;
    f.FileVersionLS = f.ProductVersionLS = build::VersionPatch << 16 | build::VersionTweak;
    f.FileFlagsMask = 0x3F;
    f.FileFlags = build::DebugBuild ? VS_FF_DEBUG : 0;
    f.FileType = 1; // an application
    info.fixed_ = f;
    // US English in UTF-16: the texts are ours and UTF-8 throughout.
    info.translations_.push_back(0x04B00409);
    // The key GetTranslation derives from the translation above: low word 0409, then high word
    // 04B0.
    auto& strings = info.strings_["040904B0"];
    char version[64];
    std::snprintf(version, sizeof version, "%u.%u.%u.%u", build::VersionMajor,
                  build::VersionMinor, build::VersionPatch, build::VersionTweak);
    strings["FileVersion"] = version;
    strings["CompanyName"] = build::CompanyName;
    strings["FileDescription"] = build::FileDescription;
    strings["LegalCopyright"] = build::LegalCopyright;
    strings["PrivateBuild"] = build::PrivateBuild;
    strings["SpecialBuild"] = build::SpecialBuild;
    info.valid_ = true;
    return info;
}

// Takes the FileVersion string of ForProgram, which is set from the build values.
std::string ProgramBuildText() {
    return TVersionInfo::ForProgram().GetFileVersion() + " (commit " + build::Commit +
           (build::CommitChanged ? ", with uncommitted changes" : "") + ")";
}

const TFixedFileInfo* TVersionInfo::GetFixedFileInfo() const {
    return valid_ && fixed_ ? &*fixed_ : nullptr;
}

// Low word then high word, 4 hex digits each: 0x04B00409 gives "040904B0".
std::string TVersionInfo::GetTranslation() const {
    if (!valid_ || translations_.empty())
        return {};
    const std::uint32_t t = translations_.front();
    return IntToHex(t & 0xFFFF, 4) + IntToHex(t >> 16, 4);
}

std::string TVersionInfo::GetVersionString(std::string_view name) const {
    // Only the first translation's table is consulted, even when the file has others.
    auto table = strings_.find(GetTranslation());
    if (!valid_ || table == strings_.end())
        return {};
    auto value = table->second.find(std::string(name));
    return value == table->second.end() ? std::string() : value->second;
}

std::string TVersionInfo::GetFileVersion() const {
    std::string text = GetVersionString("FileVersion");
    const TFixedFileInfo* f = GetFixedFileInfo();
    if (!text.empty() || !f)
        return text;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", f->FileVersionMS >> 16, f->FileVersionMS & 0xFFFF,
                  f->FileVersionLS >> 16, f->FileVersionLS & 0xFFFF);
    return buf;
}

TAboutVersionTexts GetAboutVersionTexts(const TVersionInfo& info) {
    TAboutVersionTexts texts;
    std::string debugPart;
    // For a debug build this is the whole ProductVersionLS in decimal: with ForProgram's packing,
    // patch 2 and tweak 5 give ".131077".
    if (const TFixedFileInfo* f = info.GetFixedFileInfo(); f && (f->FileFlags & VS_FF_DEBUG))
        debugPart = "." + std::to_string(f->ProductVersionLS);
    texts.FileVersion = info.GetFileVersion();
    // A blank private build drops the whole build text, special build included.
    if (!Trim(info.GetPrivateBuild()).empty())
        texts.BuildText = info.GetPrivateBuild() + debugPart + info.GetSpecialBuild();
    texts.LegalText = info.GetLegalText();
    return texts;
}

// buildText keeps the caller's value when the program's build text is empty; the other two are
// always overwritten.
void GetAboutVersionTexts(std::string& fileVersion, std::string& buildText,
                          std::string& legalText) {
    TAboutVersionTexts texts = GetAboutVersionTexts(TVersionInfo::ForProgram());
    fileVersion = texts.FileVersion;
    if (!texts.BuildText.empty())
        buildText = texts.BuildText;
    legalText = texts.LegalText;
}

// "Full Name,Room,Phone" gives "Full Name"; a field without a comma is returned whole.
std::string GecosFullName(std::string_view gecos) {
    return std::string(gecos.substr(0, gecos.find(',')));
}

std::string GetUserFullName(std::string_view server, std::string_view userName) {
    const std::string user = Trim(userName);
    if (user.empty())
        return {};
    if (!server.empty()) {
        char host[256] = {};
        std::string wanted = Trim(server);
        // Leading backslashes are dropped, so \\host and host name the same computer; the
        // comparison ignores case.
        while (!wanted.empty() && wanted.front() == '\\')
            wanted.erase(0, 1);
        // Passing one byte less than the zeroed buffer keeps the name terminated even when
        // gethostname truncates it.
        if (::gethostname(host, sizeof host - 1) != 0 || !SameText(wanted, host))
            return {}; // only this computer's user database is at hand
    }
    struct passwd entry, *found = nullptr;
    std::vector<char> buffer(16384);
    // A record too large for the buffer also fails the call and gives an empty name.
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    return GecosFullName(found->pw_gecos ? found->pw_gecos : "");
}

// Looks up the effective user's account name, then its full name through GetUserFullName with no
// server; an allocation failure gives an empty name.
std::string GetWindowsUserFullName() {
    try {
        struct passwd entry, *found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
            !found)
            return {};
        return GetUserFullName("", found->pw_name);
    } catch (const std::exception&) {
        return {};
    }
}

// The user database is reached through the C library, so there is nothing to load or unload.
bool LoadNetApi() { return true; }
void UnloadNetApi() {}
bool IsWinNT() { return true; }

} // namespace eqir
