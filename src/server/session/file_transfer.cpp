/*
 * Serves the GUI engine's file requests for one session. GetFileLocked answers a fetch by type
 * with base64 text, or with "snil" when nothing is sent. SetFileLocked stores uploads inside the
 * session's TempDir, either whole or in parts. Part downloads and uploads are kept in
 * TPartTransfers by canonical path, so a BPART or PARTSTART must come before the PART and PARTEND
 * calls for the same path. Uploads reach their target through a temporary file beside it that is
 * fsync'd and renamed over the target; the office's receipt instead gathers in memory and may fall
 * back to RefusedReceiptWriter or HeldReceipt. File lists go out one command at a time, and each
 * answer arrives at OnSendFiles to queue the next.
 */
#include "server/session/file_transfer.h"

#include "foundation/base64.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "foundation/text_excerpt.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/session/form_requests.h"
#include "server/session/server_application.h"
#include "server/session/server_user.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace eqir {

namespace {

namespace fs = std::filesystem;

// Builds the text logged when a request handler catches an exception: where "TServerUser.IGetFile"
// and message "x" give "Error in TServerUser.IGetFile : x".
std::string TransferErrorIn(std::string_view where, std::string_view message) {
    return "Error in " + std::string(where) + " : " + std::string(message);
}

// Reads errno when the text is built, so it must be called right after the failing system call and
// before any other call that may change errno.
std::string SysError(const std::string& what, const std::string& path) {
    return what + " \"" + path + "\": " + std::strerror(errno);
}

/// Writes the office's receipt uploaded to `file`; when neither the data folder nor the room
/// held for receipts takes it, the session holds its bytes for the main window's check instead:
/// the office has the filing, and its receipt is not lost for want of room. Raises as
/// WriteUploadedReceipt only for a receipt larger than any the check takes.
void WriteOrHoldUploadedReceipt(const std::string& file, std::string bytes, std::string& held) {
    try {
        WriteUploadedReceipt(file, bytes);
        held.clear(); // what the check reads now is the file just written
    } catch (const EInOutError& e) {
        // Only a receipt too large for the check escapes as an error. Any smaller one is kept in
        // `held` although no file was written, and the error is logged instead of raised.
        if (bytes.size() > MaxReceiptUploadBytes)
            throw;
        held = std::move(bytes);
        DefaultLogger().Log(1, std::string(e.what()) +
                                   "; the office's receipt is held in memory for its check");
    }
}

/// Payloads are not logged, only their size.
std::string SizeText(std::size_t bytes) {
    return "<" + std::to_string(bytes) + " bytes>";
}

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
    // Loops because write may take fewer bytes than asked. Each pass drops what was written, and a
    // call interrupted by a signal is simply repeated.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EInOutError(SysError("Cannot write", path));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

/// A new, exclusively created file beside `path`; its name is returned in `tempName`.
TFileHandle CreateTempBeside(const std::string& path, std::string& tempName) {
    // The hidden temporary name sits in the target's own folder, so the final rename stays within
    // that folder. mkostemp fills the six X's in place, which is why tempName.data() is passed;
    // afterwards tempName holds the real name.
    tempName = JoinPath(ExtractFileDir(path), "." + ExtractFileName(path) + ".partXXXXXX");
    const int fd = ::mkostemp(tempName.data(), O_CLOEXEC);
    if (fd < 0)
        throw EInOutError(SysError("Cannot create file", path));
    ::flock(fd, LOCK_EX | LOCK_NB);
    return TFileHandle(fd);
}

// The data is flushed with fsync before the close and the rename, so the target is only ever
// replaced by a file whose bytes were synced. Release hands the descriptor to close, so the handle
// will not close it a second time.
void RenameInto(TFileHandle& file, const std::string& tempName, const std::string& path) {
    if (::fsync(file.Get()) != 0 || ::close(file.Release()) != 0 ||
        ::rename(tempName.c_str(), path.c_str()) != 0) {
        // The message is built before unlink because unlink may change errno. The temporary file
        // is removed whichever of the three calls failed.
        const std::string error = SysError("Cannot write file", path);
        ::unlink(tempName.c_str());
        throw EInOutError(error);
    }
}

/// A single file-name component: no folder, nothing the file system would read as a path.
bool IsPlainName(std::string_view name) {
    // Both tests are needed: SafeFileComponent must leave the name unchanged, and no slash of
    // either kind may appear, so a name such as "img/a" is refused by the slash test alone.
    return !name.empty() && SafeFileComponent(name) == name &&
           name.find_first_of("/\\") == std::string_view::npos;
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw EInOutError("Cannot open file \"" + path + "\"");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The engine's "snil" (no file), in any case and between blanks, read where the upload lies:
/// an upload is seldom that short, so a whole payload is neither copied nor upper-cased.
bool IsCancelWord(std::string_view data) {
    // Any byte at or below the space, control characters included, counts as blank, so "
    // SNIL\r\n" is read as the cancel word.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!data.empty() && blank(data.front()))
        data.remove_prefix(1);
    while (!data.empty() && blank(data.back()))
        data.remove_suffix(1);
    return SameText(data, "snil");
}

// The types GetFileLocked accepts, compared with the upper-cased request type. Any other type is
// answered "snil" without touching a file.
const char* const kGetTypes[] = {"FORM", "IMAGE", "TREE",  "FILE",  "XML",
                                 "PART", "BPART", "JFORM", "JIMAGE"};

} // namespace

// ---------------------------------------------------------------- parts and files

std::int64_t DownloadPartSize(std::int64_t bytesLeft, std::int64_t availableMemory) {
    // This is roughly a tenth of free memory: with 64 MiB free, 67108864 / 640 = 104857, and times
    // 64 gives 6710848 bytes. Dividing before multiplying keeps large memory figures from
    // overflowing the product.
    std::int64_t limit = availableMemory / 640 * 64;
    // Zero free memory, which AvailablePageFileMemory answers when sysinfo fails, gives a limit of
    // 0 and so the full MaxPartBytes. With 1280000000 bytes free, the figure 128000000 is likewise
    // cut to MaxPartBytes.
    if (limit <= 0 || limit > MaxPartBytes)
        limit = MaxPartBytes;
    // bytesLeft is negative when the file shrank below the read position; the part size is then 0,
    // not a negative size.
    return std::max<std::int64_t>(0, std::min(bytesLeft, limit));
}

std::int64_t AvailablePageFileMemory() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return 0;
    // freeram and freeswap are counted in units of mem_unit, so the sum is scaled to bytes after
    // widening to 64 bits.
    return (static_cast<std::int64_t>(info.freeram) + static_cast<std::int64_t>(info.freeswap)) *
           static_cast<std::int64_t>(info.mem_unit);
}

TFileHandle::~TFileHandle() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The old descriptor is closed before the other's is taken. The self-check keeps a self-move from
// closing the descriptor it would keep.
TFileHandle& TFileHandle::operator=(TFileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

// Removes the temporary file of every unfinished upload. Open download descriptors are closed by
// their own handles as the map is destroyed.
TPartTransfers::~TPartTransfers() {
    while (!uploads_.empty())
        DropUpload(uploads_.begin());
}

void TPartTransfers::DropUpload(std::map<std::string, Upload>::iterator it) {
    ::unlink(it->second.TempName.c_str());
    uploads_.erase(it);
}

void TPartTransfers::BeginDownload(const std::string& path) {
    // Erasing first closes any earlier download of the same path, so a second BPART starts again
    // at offset 0.
    downloads_.erase(path);
    // O_NOFOLLOW makes the open fail when the path's last component is a symbolic link.
    TFileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        throw EInOutError(SysError("Cannot open file", path));
    struct stat st {};
    // Only regular files are sent. A folder or device opened above is refused here and closed by
    // its handle.
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw EInOutError("Not a file: \"" + path + "\"");
    // Writers are shut out while the file is sent.
    if (::flock(file.Get(), LOCK_SH | LOCK_NB) != 0)
        throw EInOutError(SysError("File in use", path));
    downloads_.emplace(path, std::move(file));
}

bool TPartTransfers::NextPart(const std::string& path, std::int64_t availableMemory,
                              std::string& bytes, std::int64_t& fileSize) {
    auto it = downloads_.find(path);
    if (it == downloads_.end())
        return false;
    const int fd = it->second.Get();
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw EInOutError(SysError("Cannot read file", path));
    // The size is read again for each part, so a file that grows or shrinks while being sent moves
    // the point where the download ends.
    fileSize = st.st_size;
    // The descriptor's own offset is the read position; each part's reads advance it, so no
    // position is kept in the map.
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    // Example: a 20 MiB file with ample free memory goes out as parts of 8, 8 and 4 MiB.
    const std::int64_t size = DownloadPartSize(fileSize - position, availableMemory);
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    // Reads until the part is full or the file ends early. An interrupted read is retried, and a
    // real error drops the download before raising.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            downloads_.erase(it);
            throw EInOutError(SysError("Cannot read file", path));
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // Trimmed to what was actually read, which is shorter than asked only when the file ended
    // early.
    bytes.resize(done);
    // Reaching the end closes the download, so a later PART for this path finds none and
    // GetFileLocked answers "snil".
    if (position + static_cast<off_t>(done) >= fileSize)
        downloads_.erase(it);
    return true;
}

void TPartTransfers::BeginUpload(const std::string& path, bool receipt) {
    // A receipt gathers in memory: any earlier upload of the path is dropped, and a fresh entry
    // with no file takes its place.
    if (receipt) {
        if (auto it = uploads_.find(path); it != uploads_.end())
            DropUpload(it);
        Upload upload;
        upload.Receipt = true;
        uploads_.emplace(path, std::move(upload));
        return;
    }
    // A repeated start for a file upload reuses its temporary file, emptied and rewound, instead
    // of creating another.
    if (auto it = uploads_.find(path); it != uploads_.end()) {
        if (::ftruncate(it->second.File.Get(), 0) != 0 ||
            ::lseek(it->second.File.Get(), 0, SEEK_SET) < 0)
            throw EInOutError(SysError("Cannot write file", path));
        return;
    }
    Upload upload;
    upload.File = CreateTempBeside(path, upload.TempName);
    uploads_.emplace(path, std::move(upload));
}

void TPartTransfers::AppendUpload(const std::string& path, std::string_view bytes) {
    auto it = uploads_.find(path);
    if (it == uploads_.end())
        throw Exception("Can't find file beginning");
    if (!it->second.Receipt) {
        WriteAll(it->second.File.Get(), bytes, path);
        return;
    }
    // The bound is checked before appending, so the gathered bytes never exceed
    // MaxReceiptUploadBytes. On excess the upload is forgotten, and later parts fail with "Can't
    // find file beginning".
    if (it->second.Bytes.size() + bytes.size() > MaxReceiptUploadBytes) {
        // A receipt upload has no temporary file, so erasing its entry is enough.
        uploads_.erase(it);
        throw EInOutError("The receipt \"" + path + "\" is larger than " +
                          std::to_string(MaxReceiptUploadBytes) + " bytes");
    }
    it->second.Bytes.append(bytes);
}

std::optional<std::string> TPartTransfers::FinishUpload(const std::string& path) {
    auto it = uploads_.find(path);
    if (it == uploads_.end())
        throw Exception("Can't find file beginning");
    // The entry is moved out and erased before the rename, so the upload ends whether or not the
    // rename succeeds; RenameInto removes the temporary file when it fails.
    Upload upload = std::move(it->second);
    uploads_.erase(it);
    if (upload.Receipt)
        return std::move(upload.Bytes);
    RenameInto(upload.File, upload.TempName, path);
    return std::nullopt;
}

void WriteFileAtomically(const std::string& path, std::string_view bytes) {
    std::string tempName;
    TFileHandle file = CreateTempBeside(path, tempName);
    // A failed write removes the temporary file before the error is passed on. The descriptor
    // itself is closed as the handle goes out of scope.
    try {
        WriteAll(file.Get(), bytes, path);
    } catch (...) {
        ::unlink(tempName.c_str());
        throw;
    }
    RenameInto(file, tempName, path);
}

void WriteUploadedReceipt(const std::string& path, std::string_view bytes) {
    std::string refused;
    try {
        // Refused as every durable write is while a test fills the data folder.
        if (!DurableWritesRefused()) {
            WriteFileAtomically(path, bytes);
            return;
        }
        // The refusal is worded as an ENOSPC failure, so it reads like a full data folder.
        refused = "Cannot write file \"" + path + "\": " + std::strerror(ENOSPC);
    } catch (const EInOutError& e) {
        // Any EInOutError from the normal write, the rename included, also leads to the fallback
        // below, with its message kept.
        refused = e.what();
    }
    // The office has the filing once this receipt came: the data folder's last room takes it.
    const TRefusedReceiptWriter writer = RefusedReceiptWriter();
    std::string error;
    // Without a writer, the original error is raised unchanged.
    if (!writer)
        throw EInOutError(refused);
    if (!writer(path, std::string(bytes), error))
        throw EInOutError(refused + "; nor in the room held for receipts: " + error);
    DefaultLogger().Log(1, refused + "; the office's receipt is written there in the room held "
                                     "for receipts");
}

std::string CanonicalClientServerPath(std::string_view path) {
    // Blank text and text holding a NUL are refused before any file-system call is made.
    if (Trim(path).empty() || path.find('\0') != std::string_view::npos)
        return {};
    std::error_code ec;
    // Backslashes are read as separators, the path is made absolute against the current folder,
    // and weakly_canonical resolves "..", "." and links in the part that exists. Any error gives
    // the empty string, which callers treat as a refusal.
    const fs::path p = fs::weakly_canonical(fs::absolute(StringReplace(path, "\\", "/"), ec), ec);
    return ec ? std::string() : p.string();
}

// ---------------------------------------------------------------- GetFile

std::string TServerUser::IGetFile(std::string_view fileName, std::string_view fileType,
                                  std::string_view path) {
    NoteRequest();
    // The request is noted before the lock is taken. The whole fetch then runs under Guard, and
    // any exception becomes "snil" with the error logged.
    auto guard = Guard();
    try {
        return GetFileLocked(std::string(fileName), std::string(fileType), std::string(path));
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, TransferErrorIn("TServerUser.IGetFile", e.what()));
        return "snil";
    }
}

std::string TServerUser::GetFileLocked(const std::string& fileName, const std::string& type,
                                       const std::string& path) {
    const std::string kind = UpperCase(type);
    // Logs a miss to the session log and gives "snil". Used both for unknown types and for empty
    // answers.
    auto notFound = [&]() -> std::string {
        WriteSessionLog(1, "Can not found file - " + TextExcerpt(fileName, MaxPathExcerptBytes) +
                               " , type - " + TextExcerpt(type));
        return "snil";
    };
    if (std::find(std::begin(kGetTypes), std::end(kGetTypes), kind) == std::end(kGetTypes))
        return notFound();

    std::string file; // the server path named by Path, canonical
    // Only the four types that read a server path are checked against CanAccessPath; FORM, IMAGE,
    // TREE, JFORM and JIMAGE build their own paths.
    if (kind == "FILE" || kind == "XML" || kind == "PART" || kind == "BPART") {
        file = CanonicalClientServerPath(path);
        const std::string updateDir = GetUpdateDir();
        // The updater offered at start-up lies in the update folder.
        const bool allowed =
            !file.empty() &&
            (CanAccessPath(file) || (!updateDir.empty() && IsPathInside(updateDir, file)));
        // A refused path is logged as an attempt and answered "snil" directly, not through
        // notFound.
        if (!allowed) {
            DefaultLogger().Log(1, "An attempt to get file " +
                                       TextExcerpt(fileName, MaxPathExcerptBytes) + " of type " +
                                       TextExcerpt(type) +
                                       ". Path: " + TextExcerpt(path, MaxPathExcerptBytes));
            return "snil";
        }
    }

    std::string answer;
    // This lambda logs the answer's size at level 4 and only the name and path at level 3, never
    // the payload.
    auto sent = [&](const std::string& what, const std::string& where) {
        const std::string text = what + fileName + " " + where;
        Log(4, text, SizeText(answer.size()) + "\r\n");
        Log(3, text, {});
    };
    if (kind == "FORM") {
        answer = RequestForm(*this, fileName);
    } else if (kind == "JFORM") {
        answer = RequestJavaForm(*this, fileName);
    } else if (kind == "IMAGE") {
        const std::string image = GetImageFileName(fileName);
        // An image file found by name is sent from disk. Otherwise a plain name is looked up as a
        // resource with "_png" appended, so "logo" asks for "logo_png".
        if (!image.empty())
            answer = EncodeFileBase64(image);
        else if (IsPlainName(fileName))
            answer = RequestImageResource(fileName + "_png");
        sent("Sent image: ", image);
    } else if (kind == "TREE") {
        const std::string tree = JoinPath(ExtractFileDir(GetProgramPath()), "tree.dat");
        answer = EncodeFileBase64(tree);
        sent("Sent image: ", tree);
    } else if (kind == "FILE") {
        answer = EncodeFileBase64(file);
        sent("Sent image: ", file);
    } else if (kind == "XML") {
        // A missing file leaves the answer empty and so ends in notFound. An .xml file, in any
        // case, has its document type rewritten by GetXMLFile; other files go as they are.
        if (FileExists(file))
            answer =
                SameText(ExtractFileExt(file), ".xml") ? GetXMLFile(file) : EncodeFileBase64(file);
        Log(3, "Sent XML: " + path, {});
    } else if (kind == "JIMAGE") {
        if (IsPlainName(fileName)) {
            const std::string folder = JoinPath(GetConfigDir(), "img");
            // The match is sent only when IsPathInside places it within the img folder.
            if (auto gif = FindFileAnyCase(folder, fileName + ".gif");
                gif && IsPathInside(folder, *gif)) {
                answer = EncodeFileBase64(*gif);
                sent("Sent GIF image: ", *gif);
            }
        }
    } else { // BPART, PART
        // BPART opens the download and sends its first part. PART sends the next part of a
        // download already open, and is answered "snil" when none is open.
        if (kind == "BPART") {
            Parts().BeginDownload(file);
            Log(3, "Sent file: " + path, {});
        } else if (!Parts().Downloading(file)) {
            return "snil";
        }
        std::string bytes;
        std::int64_t size = 0;
        // Without an AvailableMemory source, 0 is passed, which DownloadPartSize reads as
        // MaxPartBytes.
        Parts().NextPart(file, AvailableMemory ? AvailableMemory() : 0, bytes, size);
        answer = EncodeStringBase64(bytes);
        // "sizezero" tells an empty file apart from a failure, since an empty answer would
        // otherwise become "snil".
        if (answer.empty() && size == 0)
            answer = "sizezero";
    }
    if (answer.empty() || answer == "snil")
        return notFound();
    return answer;
}

std::string TServerUser::GetXMLFile(const std::string& path) {
    Log(4, "Getting XML file " + path, {});
    std::string answer = "snil";
    try {
        // The document type's system id is prefixed with this base. For a TServerApplication host,
        // the base is built from its Address and WebPort instead of localhost.
        std::string base = "http://localhost/dtd/";
        if (auto* app = dynamic_cast<TServerApplication*>(host_))
            base = "http://" + app->Address() + ":" + app->WebPort() + "/dtd/";
        const std::string bytes = ReadFileBytes(path);
        // No network, no DTD loading, entities left as references.
        xmlDocPtr doc =
            xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), path.c_str(), nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (!doc)
            throw Exception("Cannot parse XML file " + path);
        std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> owner(doc, xmlFreeDoc);
        xmlDtdPtr dtd = xmlGetIntSubset(doc);
        // A document without a DOCTYPE is sent exactly as read.
        if (!dtd)
            return EncodeStringBase64(bytes);
        const std::string name = dtd->name ? reinterpret_cast<const char*>(dtd->name) : "";
        const std::string systemId =
            dtd->SystemID ? reinterpret_cast<const char*>(dtd->SystemID) : "";
        // The old internal subset is unlinked and freed before a new one is created. The new one
        // keeps the root name, drops any public id and uses the base plus the old system id, so
        // "form.dtd" becomes base + "form.dtd".
        xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(dtd));
        xmlFreeDtd(dtd);
        const std::string newId = base + systemId;
        if (!xmlCreateIntSubset(doc, reinterpret_cast<const xmlChar*>(name.c_str()), nullptr,
                                reinterpret_cast<const xmlChar*>(newId.c_str())))
            throw Exception("Cannot set the document type of " + path);
        xmlChar* text = nullptr;
        int size = 0;
        // The rewritten document is serialised as UTF-8 whatever its original encoding; the libxml
        // buffer is freed once it has been encoded.
        xmlDocDumpMemoryEnc(doc, &text, &size, "UTF-8");
        if (!text)
            throw Exception("Cannot write XML file " + path);
        answer = EncodeStringBase64(
            std::string_view(reinterpret_cast<char*>(text), static_cast<std::size_t>(size)));
        xmlFree(text);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, TransferErrorIn("TServerUser.GetXMLFile", e.what()));
    }
    // Any failure, parse errors included, leaves "snil" as the answer, which GetFileLocked turns
    // into notFound.
    return answer;
}

// ---------------------------------------------------------------- SetFile

std::string TServerUser::ISetFile(std::string_view data, std::string_view fileType,
                                  std::string_view path) {
    NoteRequest();
    // Only the payload's size is logged, not its text.
    Log(4,
        "ISetFile " + SizeText(data.size()) + ", type: " + std::string(fileType) +
            ", path: " + std::string(path),
        {});
    // Without a host the answer is empty rather than "snil".
    if (!host_)
        return {};
    auto guard = Guard();
    // Nothing before the login needs an upload: a session without a user stores nothing.
    if (!IsLoggedIn) {
        DefaultLogger().Log(1, "An attempt to set file " + SizeText(data.size()) + " of type " +
                                   TextExcerpt(fileType) + " without a login. Path: " +
                                   TextExcerpt(path, MaxPathExcerptBytes));
        return "snil";
    }
    return SetFileLocked(data, std::string(fileType), std::string(path));
}

std::string TServerUser::SetFileLocked(std::string_view data, const std::string& type,
                                       const std::string& path) {
    // Uploads land only in the session's own folder, whatever CanAccessPath allows.
    const std::string file = CanonicalClientServerPath(path);
    // The canonical target must lie inside TempDir and must not be TempDir itself, so "..", links
    // and other folders are refused before the type is even read.
    if (file.empty() || TempDir.empty() ||
        !IsPathInside(ExcludeTrailingPathDelimiter(TempDir), file) ||
        file == fs::weakly_canonical(ExcludeTrailingPathDelimiter(TempDir)).string()) {
        DefaultLogger().Log(1, "An attempt to set file " + SizeText(data.size()) + " of type " +
                                   TextExcerpt(type) +
                                   ". Path: " + TextExcerpt(path, MaxPathExcerptBytes));
        return "snil";
    }
    // An upload counts as the receipt only when both paths canonicalise to the same text, so
    // "dir/./r.xml" matches "dir/r.xml".
    const bool receipt = !ReceiptUpload.empty() && file == CanonicalClientServerPath(ReceiptUpload);
    // Pos gives the 1-based position of the padded type in the padded list: " FILE " at 1, "
    // PARTSTART " at 6, " PART " at 16, " PARTEND " at 21. The padding keeps " PART " from
    // matching inside PARTSTART or PARTEND.
    const std::size_t position = Pos(" " + UpperCase(type) + " ", " FILE PARTSTART PART PARTEND ");
    // The cancel word ends any type at once, before decoding, and leaves any open part upload as
    // it was.
    const bool cancelled = IsCancelWord(data);
    switch (position) {
    case 1: // FILE
        if (cancelled)
            return "Cancel";
        try {
            // Decoded first: bad data leaves the target untouched.
            if (receipt)
                WriteOrHoldUploadedReceipt(file, DecodeStringBase64(data), HeldReceipt);
            else
                WriteFileAtomically(file, DecodeStringBase64(data));
            return "Ok";
        } catch (const std::exception& e) {
            DefaultLogger().Log(1, TransferErrorIn("TServerUser.ISetFile", e.what()));
            return "Cancel";
        }
    case 6:  // PARTSTART
    case 16: // PART
    case 21: // PARTEND
        if (cancelled)
            return "Cancel";
        try {
            // Every part, first and last included, carries data that is decoded before the upload
            // is touched, so a bad part raises without appending anything.
            const std::string bytes = DecodeStringBase64(data);
            if (position == 6)
                Parts().BeginUpload(file, receipt);
            Parts().AppendUpload(file, bytes);
            if (position == 21) {
                // Only a receipt upload returns bytes here; any other upload has already been
                // renamed into place by FinishUpload.
                if (std::optional<std::string> whole = Parts().FinishUpload(file))
                    WriteOrHoldUploadedReceipt(file, std::move(*whole), HeldReceipt);
            }
            return "Ok";
        } catch (const std::exception& e) {
            DefaultLogger().Log(1, TransferErrorIn("TServerUser.ISetFile", e.what()));
            // Part errors return the error text itself to the client, unlike FILE, which answers
            // "Cancel".
            return e.what();
        }
    default:
        // An unknown type is answered with an empty string.
        return {};
    }
}

// ---------------------------------------------------------------- file lists

void TServerUser::ReceiveFilesFromClient(const std::string& serverFolder,
                                         const TStringList& clientFiles, bool collectResults,
                                         const std::string& doneEvent) {
    StartFileTransfer(true, serverFolder, clientFiles, collectResults, doneEvent);
}

void TServerUser::SendFilesToClient(const std::string& clientFolder, const TStringList& serverFiles,
                                    bool collectResults, const std::string& doneEvent) {
    StartFileTransfer(false, clientFolder, serverFiles, collectResults, doneEvent);
}

void TServerUser::StartFileTransfer(bool toServer, const std::string& folder,
                                    const TStringList& files, bool collectResults,
                                    const std::string& doneEvent) {
    TransferToServer = toServer;
    // Starts at 1 because the first file's command is queued below; TransferIndex always names the
    // next file to queue.
    TransferIndex = 1;
    TransferFolder = folder;
    TransferDoneEvent = doneEvent;
    OpenStep(doneEvent);
    TransferCollect = collectResults;
    TransferResult = true;
    TransferFiles = files;
    // An empty list ends at once: ModalResult is set to false and the done event, if one is named,
    // is dispatched.
    if (TransferFiles.Count() == 0) {
        SetInput("ModalResult", Variant(false));
        if (!Trim(TransferDoneEvent).empty())
            DispatchEvent(TransferDoneEvent);
        return;
    }
    AppendTransferCommand(0);
}

void TServerUser::AppendTransferCommand(int index) {
    const std::string& listed = TransferFiles[index];
    // First the file on the client, then the one on the server.
    if (TransferToServer) {
        // The server-side name keeps only the sanitised last component of the client's path, so
        // the file lands directly in TransferFolder.
        const std::string server =
            JoinPath(TransferFolder, SafeFileComponent(ClientExtractFileName(listed)));
        // Each command names ServerUser_OnSendFiles as the event that carries its result back, and
        // that event drives the next step.
        AddOutput("Client._SendFile", Variant::Array({Variant(listed), Variant(server),
                                                      Variant("ServerUser_OnSendFiles")}));
    } else {
        const std::string client = ClientJoinPath(TransferFolder, ExtractFileName(listed));
        AddOutput("Client._ReceiveFile", Variant::Array({Variant(client), Variant(listed),
                                                         Variant("ServerUser_OnSendFiles")}));
    }
}

void TServerUser::OnSendFiles() {
    const bool copied = GetInputBool("ModalResult");
    // When collecting, a single failure keeps TransferResult false for the rest of the list.
    if (TransferCollect && TransferResult)
        TransferResult = copied;
    // Without collecting, the first failed copy stops the list; with collecting, every file is
    // tried. For three files where the second fails, collecting tries all three and reports false,
    // while otherwise the third is never queued.
    if ((copied || TransferCollect) && TransferIndex < TransferFiles.Count()) {
        AppendTransferCommand(TransferIndex);
        ++TransferIndex;
        return;
    }
    if (Trim(TransferDoneEvent).empty())
        return;
    // Without collecting, ModalResult is left holding the last copy's own outcome when the done
    // event runs.
    if (TransferCollect)
        SetInput("ModalResult", Variant(TransferResult));
    DispatchEvent(TransferDoneEvent);
}

} // namespace eqir
