#pragma once
/// Zip archives through minizip and zlib: entries deflated at level 9 with DOS times,
/// extraction flattened into one folder that it never leaves.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/string_list.h"

namespace eqir {

/// Size of the copy buffer between files and archive entries.
constexpr std::size_t MiniZipBufferSize = 8192;

struct TZipLimits;
struct TZipExtraction;

/// Writes one archive and reads another, each opened on first use and closed when its name
/// changes or the object is destroyed (a written archive is complete only then).
class TMiniZip {
public:
    TMiniZip();
    ~TMiniZip();
    TMiniZip(const TMiniZip&) = delete;
    TMiniZip& operator=(const TMiniZip&) = delete;

    const std::string& ZipFileName() const { return zipFileName_; }
    void SetZipFileName(const std::string& name);
    const std::string& UnzipFileName() const { return unzipFileName_; }
    void SetUnzipFileName(const std::string& name);

    /// Adds a regular file as a deflated entry named `nameInArchive`; 0 on success, negative
    /// on failure (then no partial success is reported).
    int AddFile(const std::string& sourceFile, const std::string& nameInArchive);
    /// Extracts the entry found by name without regard to case into the folder.
    bool UnzipFile(const std::string& entryName, const std::string& destination);
    /// Extracts every entry into the folder; false at the first entry that fails.
    bool UnzipAll(const std::string& folder);
    /// Extracts the current entry of the read archive into the folder under its bare name;
    /// 0 on success or for a folder entry, negative on failure or for an unsafe name. With
    /// `inPlace` a name not yet in the folder is written as it stands (no temporary name to
    /// rename), and removed again when the entry fails.
    int ExtractCurrent(const std::string& destination, bool inPlace = false);
    /// The read archive's comment (at most 32,767 bytes); empty when there is none.
    std::string GlobalComment();
    /// Entry names of the read archive as stored, in archive order.
    void ListNames(TStringList& names);
    /// Sum of the sizes the read archive's entries declare once unpacked (extraction never
    /// writes more than an entry declares); -1 when the archive cannot be read.
    std::int64_t ContentSize();

private:
    friend struct TBoundedExtraction;
    /// ExtractCurrent into a folder (no trailing delimiter) that exists.
    int ExtractCurrentInto(const std::string& folder, bool inPlace);
    /// Reads the current entry through without writing it: 0 when it is whole and its
    /// checksum matches.
    int ReadThroughCurrent();
    /// Reads the current entry into `bytes` (at most `size` bytes, what it declares): 0 when it
    /// is whole and its checksum matches.
    int ReadCurrentInto(std::string& bytes, std::int64_t size);
    /// Reads the opened current entry to its end, writing it to `fd` unless `fd` is negative:
    /// UNZ_OK, the reader's failure or FileFailure.
    int DrainCurrent(int fd);
    bool OpenZip();
    bool OpenUnzip();
    void CloseZip();
    void CloseUnzip();

    void* zip_ = nullptr;
    void* unzip_ = nullptr;
    std::string zipFileName_;
    std::string unzipFileName_;
    std::vector<char> buffer_;
};

/// Bounds on unpacking a zip the server did not write itself, each checked against the
/// archive's directory before a byte is written (an entry never unpacks beyond the size it
/// declares).
struct TZipLimits {
    /// Entries, folders included: a filing package holds tens of files, not thousands.
    std::int64_t MaxEntries = 10000;
    /// Bytes of one entry unpacked: the largest document or form file a package carries.
    std::int64_t MaxEntryBytes = 512LL * 1024 * 1024;
    /// Bytes of all the entries unpacked together.
    std::int64_t MaxTotalBytes = 1024LL * 1024 * 1024;
    /// Refuse two entries that unpack to one name (compared without regard to case), which
    /// would otherwise leave whichever came last. For packages whose files are named by others.
    bool OneEntryPerName = false;
};

/// Bounds of a package from outside once unpacked (entries, one document, all together):
/// received, stored and exported packages alike; larger archives are refused as invalid.
inline constexpr TZipLimits PackageZipLimits{};

/// What a bounded extraction did: Error is empty on success and otherwise says why nothing
/// was extracted.
struct TZipExtraction {
    bool Ok() const { return Error.empty(); }
    std::string Error;
    std::vector<std::string> Files; ///< bare names written into the folder, in archive order
    /// ExtractZipSelected: bare names read through whole but not written, in archive order.
    std::vector<std::string> Read = {};
};

/// The one way to unpack an outside zip: every entry, or only the one named (found without
/// regard to case), flattened into `folder` as UnzipFiles does. An archive over a limit, with an
/// unsafe entry name, damaged or failing part-way is refused whole: the entries are unpacked
/// into a staging folder inside `folder` and moved in only once all are complete (into a
/// folder holding none of their names directly, removed again on a failure), so the folder is
/// left as it was.
TZipExtraction ExtractZipBounded(const std::string& zipFile, const std::string& folder,
                                 const TZipLimits& limits, const std::string& entryName = {});
/// ExtractZipBounded of every entry where only the entries whose bare name `write` selects are
/// written into the folder; the others are read through whole (a damaged one refuses the
/// archive as before) and listed in Read. For checks that look at a few entries' bytes and at
/// every entry's name.
TZipExtraction ExtractZipSelected(const std::string& zipFile, const std::string& folder,
                                  const TZipLimits& limits,
                                  const std::function<bool(const std::string& bare)>& write);

/// Entries ExtractZipSelected hands over in memory instead of writing them: small ones a check
/// reads at once, which need no file made, read back and deleted.
struct TZipLook {
    /// Whether the entry of this bare name, declaring `size` bytes unpacked, is read into memory;
    /// it is then listed in Read and not written.
    std::function<bool(const std::string& bare, std::int64_t size)> Wants;
    /// Each entry Wants took, once it is read whole and its checksum matches (before the later
    /// entries: an extraction that fails afterwards has still shown it).
    std::function<void(const std::string& bare, std::string_view bytes)> Take;
};

/// ExtractZipSelected where the entries `look` wants are read into memory and handed to it.
TZipExtraction ExtractZipSelected(const std::string& zipFile, const std::string& folder,
                                  const TZipLimits& limits,
                                  const std::function<bool(const std::string& bare)>& write,
                                  const TZipLook& look);

/// The archive comment of a zip file; empty when it cannot be opened or has none.
std::string GetZipComment(const std::string& zipFile);
/// Clears `names` and fills it with the entry names of the zip file, in archive order.
void ListZip(const std::string& zipFile, TStringList& names);
/// TMiniZip::ContentSize of the zip file: what extracting every entry may write at most.
std::int64_t ZipContentSize(const std::string& zipFile);
/// Extracts one entry (found without regard to case) or, with an empty name, every entry into
/// the destination folder, within the default TZipLimits (ExtractZipBounded).
bool UnzipFiles(const std::string& zipFile, const std::string& destination,
                const std::string& entryName = {});
/// Adds every entry of the folder that matches the mask (without regard to case), except the
/// zip file itself; false when nothing matched or an add failed (a matching sub-folder fails).
bool ZipFolder(const std::string& zipFile, const std::string& folder, const std::string& mask);
/// Adds the listed files under their file names, skipping one named like the zip file;
/// false for an empty list, when all were skipped, or when an add failed.
bool ZipFiles(const std::string& zipFile, const TStringList& files);

/// The path with a trailing "/" (an empty path stays empty).
std::string AddBackslash(const std::string& path);
/// The path without one trailing "/".
std::string DelBackslash(const std::string& path);
/// True for an existing folder; false for an empty path or one beginning or ending with ".".
bool DirExists(const std::string& path);
/// The folder part of a path longer than two characters, without its trailing "/".
std::string ExtractParentDir(const std::string& path);
/// Creates the folder with its missing parents; true when it exists afterwards. Paths shorter
/// than four characters are refused.
bool ForceDirs(const std::string& path);

} // namespace eqir
