/*
 * Loads, validates and saves XML documents with libxml2, and reads or writes one element's text by
 * a "||"-separated path. TXMLManager owns every document it parsed or created in documents_, and
 * Document points at the current one, which each parse replaces. Every external load goes through
 * GuardedEntityLoader, installed once per process by InitXmlLibrary. It obeys a validating parse's
 * resolver, or else admits only files inside the folder of a TXmlLoadFolderScope, or else returns
 * empty text. Both pieces of state are thread-local, so parses on different threads do not see
 * each other's. Saving writes a temporary file beside the target, syncs it and renames it over the
 * target.
 */
#include "foundation/xml_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlsave.h>

#include "foundation/logger.h"
#include "foundation/xml_simple.h"
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

namespace eqir {

namespace {

// The whole file in large reads (a character-wise stream read costs more than the parse).
bool ReadWholeFile(const std::string& fileName, std::string& bytes) {
    // Returns false when the open or a read fails, with bytes holding what was read so far; an
    // empty file gives true and no bytes.
    bytes.clear();
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // For a regular file the first read asks for its whole size, so one read plus one that returns
    // 0 usually suffice; other files are read 64 KiB at a time.
    std::size_t chunk = 1 << 16;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        chunk = static_cast<std::size_t>(st.st_size);
    bool ok = true;
    for (;;) {
        const std::size_t used = bytes.size();
        bytes.resize(used + chunk);
        const ssize_t got = ::read(fd, bytes.data() + used, chunk);
        // An interrupted read is retried after the growth is undone.
        if (got < 0 && errno == EINTR) {
            bytes.resize(used);
            continue;
        }
        bytes.resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        chunk = 1 << 16; // the end, or what was added since the size was taken
    }
    ::close(fd);
    return ok;
}

// The serializer's output gathered into large writes. Write-back of each few MiB is started
// while the rest is still being serialized, so the sync before the rename has little left.
class TSyncedOutput {
public:
    explicit TSyncedOutput(int fd) : fd_(fd) { buffer_.reserve(BufferBytes); }

    bool Add(const char* bytes, std::size_t length) {
        buffer_.append(bytes, length);
        // Once 1 MiB is gathered it is written out; returns false once any write has failed.
        return buffer_.size() < BufferBytes || Flush();
    }

    /// Writes what is gathered; false once any write failed.
    bool Flush() {
        for (std::size_t done = 0; !failed_ && done < buffer_.size();) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = true;
                break;
            }
            done += static_cast<std::size_t>(n);
            written_ += n;
        }
        // The buffer is dropped even after a failure; failed_ stays set, so later flushes write
        // nothing.
        buffer_.clear();
        // Every 4 MiB handed to the kernel, write-back of that range is started without waiting.
        // After four 1 MiB flushes, bytes 0..4 MiB are started; the fifth flush adds only 1 MiB
        // and waits for the next.
        if (!failed_ && written_ - started_ >= WriteBackBytes) {
            ::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
            started_ = written_;
        }
        return !failed_;
    }

private:
    static constexpr std::size_t BufferBytes = std::size_t{1} << 20;
    static constexpr off_t WriteBackBytes = off_t{4} << 20;
    int fd_;
    std::string buffer_;
    off_t written_ = 0; // bytes handed to the kernel
    off_t started_ = 0; // bytes whose write-back was started
    bool failed_ = false;
};

// libxml2's output callback: returns the whole length on success, and -1 to stop the save.
int WriteToSyncedOutput(void* context, const char* bytes, int length) {
    if (length <= 0) return 0;
    return static_cast<TSyncedOutput*>(context)->Add(bytes, static_cast<std::size_t>(length))
               ? length
               : -1;
}

// Options for every document read here: no network, entities replaced by their text (the
// loader below makes every external one empty), no lifting of libxml2's size limits; short
// texts are kept inside their nodes (fewer allocations; libxml2's tree calls handle them).
constexpr int DocumentParseOptions =
    XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;

// While a DTD named by the program is read, files beside it (its .ent and .mod parts) may be
// loaded, and inside a TXmlLoadFolderScope the files of its folder; nothing else ever is.
thread_local const std::string* dtdFolder = nullptr;
// libxml2's own loader, saved before it was replaced; it is called only for files inside
// dtdFolder.
xmlExternalEntityLoader defaultEntityLoader = nullptr;

// The validating parse running on this thread: its resolver decides every external load.
struct TValidatingParse {
    const TXmlEntityResolver* Resolver;
    const TXmlErrorSink* Errors;
    // Set when any external load was refused or could not be read; the parse then counts as
    // invalid.
    bool Refused = false;
};
thread_local TValidatingParse* validatingParse = nullptr;

void Report(const TValidatingParse& parse, int severity, int domain, int code, std::string text) {
    if (parse.Errors && *parse.Errors)
        (*parse.Errors)(TXmlParseMessage{severity, domain, code, std::move(text)});
}

// An empty path from the resolver refuses the load. Either failure is reported and answered with
// empty text, so the parse goes on and reports its other errors instead of stopping.
xmlParserInputPtr ResolvedInput(TValidatingParse& parse, const char* url, xmlParserCtxtPtr ctxt) {
    const std::string address = url ? url : "";
    const std::string path = *parse.Resolver ? (*parse.Resolver)(address) : std::string();
    // Opened directly: neither catalogs nor the network are asked.
    if (xmlParserInputPtr input = path.empty() ? nullptr : xmlNewInputFromFile(ctxt, path.c_str()))
        return input;
    parse.Refused = true;
    Report(parse, XML_ERR_ERROR, XML_FROM_IO, XML_IO_LOAD_ERROR,
           (path.empty() ? "External entity refused: " : "External entity not readable: ") +
               address);
    return xmlNewStringInputStream(ctxt, reinterpret_cast<const xmlChar*>(""));
}

bool IsLocalFileInsideDtdFolder(const char* url, std::string& path) {
    if (!dtdFolder || !url) return false;
    path = url;
    if (StartsText("file://", path)) path.erase(0, 7);
    if (path.find("://") != std::string::npos || path.empty() || path[0] != '/') return false;
    return IsPathInside(*dtdFolder, path);
}

// A validating parse with a resolver takes precedence over a folder scope on the same thread; with
// neither, every external entity and DTD reads as empty.
xmlParserInputPtr GuardedEntityLoader(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
    if (validatingParse && validatingParse->Resolver)
        return ResolvedInput(*validatingParse, url, ctxt);
    std::string path;
    if (defaultEntityLoader && IsLocalFileInsideDtdFolder(url, path))
        return defaultEntityLoader(path.c_str(), id, ctxt);
    return xmlNewStringInputStream(ctxt, reinterpret_cast<const xmlChar*>(""));
}

void SilentError(void*, const char*, ...) {}

void ForwardStructuredError(void*, xmlErrorPtr error) {
    // A document without a document type declaration is checked for well-formedness only.
    if (validatingParse && error && error->code != XML_DTD_NO_DTD)
        Report(*validatingParse, error->level, error->domain, error->code,
               error->message ? TrimRight(error->message) : std::string());
}

// Runs once per process, and later callers wait for it. The default loader must be saved before
// the guarded one replaces it, or admitted files could not be loaded.
void InitXmlLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        defaultEntityLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(GuardedEntityLoader);
    });
}

const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
// A null libxml2 string becomes empty.
std::string S(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

// Falls back to a fixed text when the context recorded no message.
std::string LastErrorText(xmlParserCtxtPtr ctxt) {
    const xmlError* error = ctxt ? xmlCtxtGetLastError(ctxt) : nullptr;
    if (!error || !error->message) return "the document could not be parsed";
    return TrimRight(error->message);
}

void LogError(std::string_view where, std::string_view message) {
    DefaultLogger().Log(1, "An error occured in " + std::string(where) + ". Message: " +
                               std::string(message));
}

// The name with its prefix as written in the document, e.g. "xs:schema"; used as the DOCTYPE name.
std::string QualifiedName(const xmlNode* node) {
    std::string name = S(node->name);
    if (node->ns && node->ns->prefix) name = S(node->ns->prefix) + ":" + name;
    return name;
}

// Splits on "||": "a||b||c" gives a, b, c; "a||" gives a and an empty piece; "" gives nothing.
std::vector<std::string> SplitTagPath(const std::string& path) {
    std::vector<std::string> pieces;
    if (path.empty()) return pieces;
    std::size_t start = 0;
    for (;;) {
        const auto pos = path.find("||", start);
        pieces.push_back(path.substr(start, pos == std::string::npos ? pos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 2;
    }
    return pieces;
}

// Text that is not valid UTF-8 is taken as the legacy encoding and converted, since libxml2 works
// in UTF-8.
std::string AsUtf8(const std::string& text) { return IsValidUtf8(text) ? text : LegacyToUtf8(text); }

// Returns the first element child whose name matches, ignoring case; text and other nodes are
// skipped.
xmlNodePtr FirstChildElement(xmlNodePtr parent, const std::string& name) {
    for (xmlNodePtr c = parent->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && SameText(S(c->name), name)) return c;
    }
    return nullptr;
}

// Raises EXMLDOMError for an empty name or one that is not an XML name, before any element is made
// with it.
void CheckName(const std::string& name) {
    if (name.empty() || xmlValidateName(X(name), 0) != 0)
        throw EXMLDOMError("Invalid element name \"" + name + "\"");
}

// Appends ".tmp" and 16 hex digits from a per-thread generator; the name is beside the target, so
// the later rename stays within one file system.
std::string TempNameBeside(const std::string& fileName) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fileName + ".tmp" + IntToHex(random(), 16);
}

} // namespace

// Keeps its own copy of the folder, since dtdFolder points into it. On exit it restores the outer
// scope's folder, so scopes nest.
TXmlLoadFolderScope::TXmlLoadFolderScope(std::string folder)
    : folder_(std::move(folder)), outer_(dtdFolder) {
    InitXmlLibrary();
    dtdFolder = &folder_;
}

TXmlLoadFolderScope::~TXmlLoadFolderScope() {
    dtdFolder = outer_;
}

void TXMLManager::DocumentDeleter::operator()(TDOMDocument* doc) const { xmlFreeDoc(doc); }

// An empty name gives a manager with no Document.
TXMLManager::TXMLManager(const std::string& fileName) {
    InitXmlLibrary();
    if (!fileName.empty()) ParseXmlFile(fileName);
}

TXMLManager::~TXMLManager() { FreeDocument(); }

// Frees only the current document; documents made by NewDocument stay owned until the manager
// goes. Document is null afterwards, so a failed parse that follows leaves none.
void TXMLManager::FreeDocument() {
    for (auto it = documents_.begin(); it != documents_.end(); ++it) {
        if (it->get() == Document) {
            documents_.erase(it);
            break;
        }
    }
    Document = nullptr;
}

bool TXMLManager::ParseText(std::string_view text, const std::string& url, std::string_view where) {
    // xmlCtxtReadMemory takes an int length.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        LogError(where, "the document is too large");
        return false;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return false;
    // The bytes are read here, not by libxml2: its file loader is the guarded one above.
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()),
                                      url.empty() ? nullptr : url.c_str(), nullptr,
                                      DocumentParseOptions);
    // A document that is not well-formed is logged with the parser's last message and freed, and
    // Document stays null.
    if (!doc || !ctxt->wellFormed) {
        LogError(where, LastErrorText(ctxt));
        xmlFreeDoc(doc);
        xmlFreeParserCtxt(ctxt);
        return false;
    }
    xmlFreeParserCtxt(ctxt);
    documents_.emplace_back(doc);
    Document = doc;
    return true;
}

bool TXMLManager::ParseXmlFile(const std::string& fileName) {
    constexpr std::string_view where = "TxmlManager.ParseXmlFile";
    // The previous document is freed first, so a missing or bad file leaves no Document; a missing
    // file is not logged.
    FreeDocument();
    if (!FileExists(fileName)) return false;
    std::string bytes;
    if (!ReadWholeFile(fileName, bytes)) {
        LogError(where, "Cannot read file \"" + fileName + "\"");
        return false;
    }
    return ParseText(bytes, fileName, where);
}

bool TXMLManager::ParseXmlString(std::string_view text) {
    FreeDocument();
    // Blank text returns false without logging.
    if (Trim(text).empty()) return false;
    return ParseText(text, {}, "TXMLManager.ParseXmlString");
}

// The new document is owned by the manager but does not become Document; the root name is
// converted to UTF-8 and checked first.
TDOMDocument* TXMLManager::NewDocument(const std::string& rootName) {
    const std::string name = AsUtf8(rootName);
    CheckName(name);
    xmlDocPtr doc = xmlNewDoc(X("1.0"));
    xmlDocSetRootElement(doc, xmlNewDocNode(doc, nullptr, X(name), nullptr));
    documents_.emplace_back(doc);
    return doc;
}

// Returns false when the DTD file is missing or its real path cannot be resolved. A document with
// no type declaration gets one naming the root and the DTD's bare file name; this change is made
// to Document itself and stays.
bool TXMLManager::ValidateWithDTD(const std::string& dtdFile) {
    if (!FileExists(dtdFile)) return false;
    xmlNodePtr root = Document ? xmlDocGetRootElement(Document) : nullptr;
    if (!root) throw EXMLDOMError("Validation Error: Root not found.");
    const std::string bareName = ExtractFileName(dtdFile);
    if (!xmlGetIntSubset(Document) && !Trim(bareName).empty())
        xmlCreateIntSubset(Document, X(QualifiedName(root)), nullptr, X(bareName));

    char resolved[PATH_MAX];
    if (!::realpath(dtdFile.c_str(), resolved)) return false;
    const std::string folder = ExtractFileDir(resolved);
    const std::string path = resolved;

    xmlGenericErrorFunc oldError = xmlGenericError;
    void* oldContext = xmlGenericErrorContext;
    // libxml2's generic error output is silenced while the DTD is parsed and validated, and is
    // restored afterwards whatever the result.
    xmlSetGenericErrorFunc(nullptr, SilentError);
    xmlDtdPtr dtd = nullptr;
    {
        // The scope admits the DTD's own parts from its folder for this parse only, and ends
        // before validation.
        TXmlLoadFolderScope scope(folder);
        dtd = xmlParseDTD(nullptr, X(path));
    }
    bool valid = false;
    if (dtd) {
        xmlValidCtxtPtr vctxt = xmlNewValidCtxt();
        if (vctxt) {
            vctxt->error = SilentError;
            vctxt->warning = SilentError;
            // Only 1 means valid; any other result counts as invalid.
            valid = xmlValidateDtd(vctxt, Document, dtd) == 1;
            xmlFreeValidCtxt(vctxt);
        }
        xmlFreeDtd(dtd);
    }
    xmlSetGenericErrorFunc(oldContext, oldError);
    return valid;
}

// Reads the file itself and parses it with DTD loading and validation on; every external load is
// decided by resolver, and every structured error goes to errors. A document that is well-formed
// but invalid is still kept as Document while false is returned, so the caller can inspect it; one
// that is not well-formed is freed.
bool TXMLManager::ParseValidatingFile(const std::string& fileName,
                                      const TXmlEntityResolver& resolver,
                                      const TXmlErrorSink& errors) {
    constexpr std::string_view where = "TXMLManager.ParseValidatingFile";
    FreeDocument();
    std::string bytes;
    if (!ReadWholeFile(fileName, bytes) || bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        LogError(where, "Cannot read file \"" + fileName + "\"");
        return false;
    }
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return false;
    TValidatingParse parse{&resolver, &errors};
    // The outer parse is saved and put back right after the read, so parses nest on one thread.
    TValidatingParse* outer = validatingParse;
    validatingParse = &parse;
    ctxt->sax->serror = ForwardStructuredError;
    ctxt->vctxt.error = SilentError;
    ctxt->vctxt.warning = SilentError;
    // The absolute name is the base that relative entity addresses are resolved against.
    char resolved[PATH_MAX];
    const std::string url = ::realpath(fileName.c_str(), resolved) ? resolved : fileName;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()),
                                      url.c_str(), nullptr,
                                      DocumentParseOptions | XML_PARSE_DTDLOAD | XML_PARSE_DTDVALID);
    validatingParse = outer;
    const bool wellFormed = doc && ctxt->wellFormed;
    const bool declared = doc && (doc->intSubset || doc->extSubset);
    // Valid means well-formed, no load refused, and either the DTD check passed or the document
    // declares no DTD at all.
    const bool valid = wellFormed && (ctxt->valid || !declared) && !parse.Refused;
    xmlFreeParserCtxt(ctxt);
    if (!wellFormed) {
        xmlFreeDoc(doc);
        return false;
    }
    documents_.emplace_back(doc);
    Document = doc;
    return valid;
}

void TXMLManager::SaveToFile(const std::string& fileName) {
    if (!Document) return;
    // Written beside the target and renamed over it, so readers never see half a file.
    std::string temp;
    int fd = -1;
    // Up to 16 names are tried, but only while the failure is a name already taken; any other
    // error ends the loop at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = TempNameBeside(fileName);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw EInOutError("Cannot create file \"" + fileName + "\": " + std::strerror(errno));
    struct stat st {};
    // An existing target's permission bits carry over; a new file gets 0666 less the umask.
    if (::stat(fileName.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);

    bool ok = false;
    TSyncedOutput output(fd);
    if (xmlSaveCtxtPtr save = xmlSaveToIO(WriteToSyncedOutput, nullptr, &output, "UTF-8", 0)) {
        ok = xmlSaveDoc(save, Document) >= 0;
        // Closing the save context flushes libxml2's own buffer into output, so it must come
        // before output.Flush. Each later step still runs after an earlier one failed, so fd is
        // always closed.
        ok = xmlSaveClose(save) >= 0 && ok;
    }
    ok = output.Flush() && ok;
    // The bytes are on disk before the rename, so a crash leaves the old file or the whole new one.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), fileName.c_str()) != 0) {
        // errno is taken before unlink can change it; the temporary file is removed and the target
        // is left as it was.
        const int error = errno;
        ::unlink(temp.c_str());
        throw EInOutError("Cannot write file \"" + fileName + "\": " + std::strerror(error));
    }
}

// Uses the simple tag tree of xml_simple, not libxml2. Each piece is looked up with FindTag, a
// missing tag gives empty text, and an empty path reads the root. Any exception is logged and
// gives empty text; a missing file gives empty text without a log.
std::string ReadXmlTagText(const std::string& fileName, const std::string& path,
                           const std::string& attributeName) {
    if (!FileExists(fileName)) return {};
    try {
        auto doc = ParseXMLFile(fileName);
        TXMLTag* tag = doc->Root.get();
        for (const std::string& piece : SplitTagPath(path)) {
            if (!tag) break;
            tag = tag->FindTag(piece);
        }
        if (!tag) return {};
        return attributeName.empty() ? tag->GetValue() : tag->GetAttribute(attributeName);
    } catch (const std::exception& e) {
        LogError("u3XDOM.ReadXmlTagText", e.what());
        return {};
    }
}

void WriteXmlTagText(const std::string& fileName, const std::string& path, const std::string& value) {
    // A missing file is left alone; a file that cannot be parsed raises EXMLDOMError.
    if (!FileExists(fileName)) return;
    TXMLManager manager(fileName);
    if (!manager.Document) throw EXMLDOMError("Cannot read the XML file \"" + fileName + "\"");
    xmlNodePtr node = xmlDocGetRootElement(manager.Document);
    if (!node) throw EXMLDOMError("Validation Error: Root not found.");
    // The same first-match rule as ReadXmlTagText, so what is written is what is read.
    for (const std::string& rawPiece : SplitTagPath(path)) {
        const std::string piece = AsUtf8(rawPiece);
        xmlNodePtr child = FirstChildElement(node, piece);
        // Elements missing on the path are created, so "a||b" under a root with neither ends as
        // root/a/b.
        if (!child) {
            CheckName(piece);
            child = xmlAddChild(node, xmlNewDocNode(manager.Document, nullptr, X(piece), nullptr));
        }
        node = child;
    }
    // Every child of the target is removed, elements included, and one text node takes their
    // place.
    for (xmlNodePtr c = node->children; c;) {
        xmlNodePtr next = c->next;
        xmlUnlinkNode(c);
        xmlFreeNode(c);
        c = next;
    }
    xmlAddChild(node, xmlNewDocText(manager.Document, X(AsUtf8(value))));
    // The file is saved by writing a temporary file and renaming it, so a failure leaves the file
    // as it was.
    manager.SaveToFile(fileName);
}

} // namespace eqir
