/*
 * Runs an XSLT transformation inside the process with libxslt, and limits every file the style
 * sheet reads to the XML file's folder. TransformXml checks the names, resolves that folder to its
 * canonical form and puts a per-thread TTransformState in currentState, which the error and
 * security callbacks read. Transform parses the style sheet and the document, applies the style
 * sheet under security preferences that refuse writes and network access and send file reads
 * through CheckRead, and writes the result through WriteWhole. The first error text reported by
 * libxml2 or libxslt is kept in that state and logged when the transformation fails. InitXslt must
 * run before any parse, and currentState must stay set for the whole of Transform, since ParseAt
 * writes to it.
 */
#include "filing/render/xml_transform.h"

#include "filing/render/render_tools.h"
#include "foundation/logger.h"
#include "foundation/xml_manager.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

namespace eqir {

namespace {

// The options xsltproc reads documents with, so that both give the same result, plus no
// network; no huge mode, so libxml2's size limits stay.
constexpr int ReadOptions =
    XSLT_PARSE_OPTIONS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// What one transformation on this thread has seen: its folder, the first error text and
// whether the style sheet tried something it may not.
struct TTransformState {
    // The canonical absolute folder of the XML file; CheckRead admits only paths inside it.
    std::string Folder;
    // CollectError keeps only the first message, but ParseAt and some failures in Transform
    // overwrite it with their own text.
    std::string FirstError;
    // Set by any refused access and checked both after the style sheet is parsed and after it is
    // applied, so a refusal fails the run even when libxslt carried on.
    bool Refused = false;
};
// Per thread, so that transformations on different threads keep the messages of the process-wide
// hooks apart; TransformXml saves and restores an outer value.
thread_local TTransformState* currentState = nullptr;

void CollectError(void*, const char* format, ...) {
    // Messages arriving outside a transformation, or after the first one, are dropped.
    if (!currentState || !currentState->FirstError.empty())
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    // vsnprintf truncates at 511 characters plus the terminator, so a longer message is cut short.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    currentState->FirstError = Trim(text);
}

void InitXslt() {
    static std::once_flag once;
    // call_once performs the setup exactly once, even when several threads start transforming at
    // the same time.
    std::call_once(once, [] {
        xmlInitParser();
        exsltRegisterAll();
        // libxslt's error hook is process-wide; the text goes to the calling thread's state.
        xsltSetGenericErrorFunc(nullptr, CollectError);
    });
}

// Returning 0 tells libxslt the access is forbidden; the value (a path or URL) goes into the error
// text if nothing was reported before.
int Refuse(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* value) {
    if (currentState) {
        currentState->Refused = true;
        if (currentState->FirstError.empty())
            currentState->FirstError = std::string("access refused: ") + (value ? value : "");
    }
    return 0;
}

int CheckRead(xsltSecurityPrefsPtr prefs, xsltTransformContextPtr ctxt, const char* value) {
    // Outside a transformation there is no folder to compare against, so every read is refused.
    if (!currentState || !value)
        return Refuse(prefs, ctxt, value);
    std::string path = value;
    if (StartsText("file://", path))
        path.erase(0, 7);
    std::unique_ptr<char, decltype(&std::free)> plain(
        xmlURIUnescapeString(path.c_str(), 0, nullptr), &std::free);
    // If unescaping gives nothing, the path is tested as it stands.
    if (plain)
        path = plain.get();
    if (path.empty() || path[0] != '/' || path.find("://") != std::string::npos ||
        !IsPathInside(currentState->Folder, path))
        return Refuse(prefs, ctxt, value);
    return 1;
}

// Deleters for the libxml2 and libxslt objects, so that every early return frees what was made.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct StyleFree {
    void operator()(xsltStylesheet* style) const { xsltFreeStylesheet(style); }
};
struct ContextFree {
    void operator()(xsltTransformContext* ctxt) const { xsltFreeTransformContext(ctxt); }
};
struct PrefsFree {
    void operator()(xsltSecurityPrefs* prefs) const { xsltFreeSecurityPrefs(prefs); }
};
struct ParserFree {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
using TDoc = std::unique_ptr<xmlDoc, DocFree>;

// Reads the whole file in binary mode; false when it cannot be opened or a read fails hard.
bool ReadBytes(const std::string& file, std::string& bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Parses a file's bytes as if they were at `url`; null (and the reason kept) when the
// text is not well-formed.
TDoc ParseAt(const std::string& file, const std::string& url) {
    std::string bytes;
    // libxml2 takes the length as an int, so larger files are refused rather than having their
    // size cut.
    if (!ReadBytes(file, bytes) || bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        currentState->FirstError = "cannot read " + file;
        return nullptr;
    }
    std::unique_ptr<xmlParserCtxt, ParserFree> ctxt(xmlNewParserCtxt());
    if (!ctxt)
        return nullptr;
    // The document gets `url` as its base, so its relative references resolve against that
    // location and not against where the file lies.
    TDoc doc(xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()),
                               url.c_str(), nullptr, ReadOptions));
    // A document is also rejected when the parser marked it as not well-formed.
    if (!doc || !ctxt->wellFormed) {
        const xmlError* error = xmlCtxtGetLastError(ctxt.get());
        currentState->FirstError =
            file + " does not parse" +
            (error && error->message ? std::string(": ") + TrimRight(error->message) : "");
        return nullptr;
    }
    return doc;
}

// Writes, directory creation and network access in both directions are refused outright; file
// reads go through CheckRead.
std::unique_ptr<xsltSecurityPrefs, PrefsFree> NewSecurityPrefs() {
    std::unique_ptr<xsltSecurityPrefs, PrefsFree> prefs(xsltNewSecurityPrefs());
    if (!prefs)
        return prefs;
    xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_WRITE_FILE, Refuse);
    xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_CREATE_DIRECTORY, Refuse);
    xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_WRITE_NETWORK, Refuse);
    xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_READ_NETWORK, Refuse);
    xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_READ_FILE, CheckRead);
    return prefs;
}

// Writes beside the target and renames, so the output is either whole or absent.
bool WriteWhole(const std::string& file, const char* bytes, std::size_t size) {
    // The random 16-hex-digit suffix and O_EXCL keep two writers of the same target from sharing a
    // temp file; the generator is per thread, so no lock is needed.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string temp = file + ".tmp" + IntToHex(random(), 16);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    // write may write less than asked, so the loop continues from where it stopped; an interrupted
    // call is retried, and a zero or failing write ends the loop.
    for (std::size_t done = 0; ok && done < size;) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    // close is attempted even after a failed write, and the rename happens only if both the writes
    // and the close succeeded.
    ok = ::close(fd) == 0 && ok && ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

// The transformation proper, on the calling thread's state; false with FirstError set.
bool Transform(const std::string& xmlFile, const std::string& styleSheet,
               const std::string& outputFile, const TXslParameters& parameters,
               TTransformState& state) {
    // The style sheet is parsed as if it lay in the XML folder (form.xsl from anywhere becomes
    // /pkgs/7/form.xsl), so its includes, imports and document() calls resolve there.
    TDoc styleDoc = ParseAt(styleSheet, state.Folder + "/" + ExtractFileName(styleSheet));
    if (!styleDoc)
        return false;
    xsltStylesheet* parsed = xsltParseStylesheetDoc(styleDoc.get());
    if (!parsed) {
        if (state.FirstError.empty())
            state.FirstError = "the style sheet has errors";
        return false;
    }
    styleDoc.release(); // owned by the style sheet now
    std::unique_ptr<xsltStylesheet, StyleFree> style(parsed);
    // A style sheet with compile errors, or one that tried a refused access while loading its
    // includes or imports, is not applied.
    if (style->errors != 0 || state.Refused)
        return false;

    // The XML file serves as its own base URL; it is already absolute within the canonical folder.
    TDoc doc = ParseAt(xmlFile, xmlFile);
    if (!doc)
        return false;
    auto prefs = NewSecurityPrefs();
    std::unique_ptr<xsltTransformContext, ContextFree> ctxt(
        xsltNewTransformContext(style.get(), doc.get()));
    // The transformation runs only with the restrictions in place; failing to create or attach
    // them ends it.
    if (!prefs || !ctxt || xsltSetCtxtSecurityPrefs(prefs.get(), ctxt.get()) != 0)
        return false;
    // Errors raised during the run go to CollectError on this context too.
    xsltSetTransformErrorFunc(ctxt.get(), nullptr, CollectError);
    // Values are quoted by libxslt, so a value is never read as an expression.
    std::vector<const char*> pairs;
    // For the parameter (title, Q1 report) the array becomes title, Q1 report, null, and the style
    // sheet sees the string 'Q1 report'.
    for (const auto& [name, value] : parameters) {
        pairs.push_back(name.c_str());
        pairs.push_back(value.c_str());
    }
    pairs.push_back(nullptr);
    if (xsltQuoteUserParams(ctxt.get(), pairs.data()) != 0) {
        state.FirstError = "the style sheet parameters were refused";
        return false;
    }
    TDoc result(
        xsltApplyStylesheetUser(style.get(), doc.get(), nullptr, nullptr, nullptr, ctxt.get()));
    // A result alone is not enough: a refused read or an error that stopped the context also fails
    // the run.
    if (!result || state.Refused || ctxt->state != XSLT_STATE_OK) {
        if (state.FirstError.empty())
            state.FirstError = "the transformation failed";
        return false;
    }
    xmlChar* bytes = nullptr;
    int size = 0;
    // Serialised with the style sheet's xsl:output settings, such as method and encoding.
    if (xsltSaveResultToString(&bytes, &size, result.get(), style.get()) != 0) {
        state.FirstError = "the result could not be serialised";
        return false;
    }
    std::unique_ptr<xmlChar, decltype(&std::free)> owned(bytes, &std::free);
    // Nothing is written before this point, so every earlier failure leaves any existing output
    // untouched.
    if (!WriteWhole(outputFile, reinterpret_cast<const char*>(bytes),
                    static_cast<std::size_t>(size))) {
        state.FirstError = "cannot write " + outputFile;
        return false;
    }
    return true;
}

} // namespace

bool TransformXml(const std::string& xmlFile, const std::string& styleSheet,
                  const std::string& outputFile, const TXslParameters& parameters) {
    // A missing style sheet gives false without a log line, unlike the other failures.
    if (!FileExists(styleSheet))
        return false;
    for (const std::string* name : {&xmlFile, &styleSheet, &outputFile}) {
        if (!IsRenderableFileName(*name)) {
            DefaultLogger().Log(1, "TransformXml: file name refused (quote or control "
                                   "character): " +
                                       *name);
            return false;
        }
    }
    // Initialised only after the names pass, and before any libxml2 use below.
    InitXslt();
    std::error_code ec;
    // An error in resolving either step counts as the input not being found.
    const auto folder =
        std::filesystem::canonical(std::filesystem::absolute(xmlFile, ec).parent_path(), ec);
    if (ec || !FileExists(xmlFile)) {
        DefaultLogger().Log(1, "TransformXml: input file not found: " + xmlFile);
        return false;
    }
    TTransformState state;
    state.Folder = folder.string();
    // For ../pkg/data.xml run from /home/u/x, the folder is /home/u/pkg and the XML file becomes
    // /home/u/pkg/data.xml.
    const std::string absoluteXml = state.Folder + "/" + ExtractFileName(xmlFile);

    TXmlLoadFolderScope scope(state.Folder);
    // The previous state is saved and restored afterwards, so whatever was current on this thread
    // gets it back.
    TTransformState* outer = currentState;
    currentState = &state;
    xmlGenericErrorFunc oldError = xmlGenericError;
    void* oldContext = xmlGenericErrorContext;
    // libxml2's generic error hook is redirected only for the call and restored afterwards, so
    // parse messages reach this state.
    xmlSetGenericErrorFunc(nullptr, CollectError);
    const bool ok = Transform(absoluteXml, styleSheet, outputFile, parameters, state);
    xmlSetGenericErrorFunc(oldContext, oldError);
    currentState = outer;
    // Each failure after the name and input checks logs the first collected text, which can be
    // empty.
    if (!ok)
        DefaultLogger().Log(1, "TransformXml: " + xmlFile + " with " + styleSheet +
                                   " not transformed: " + state.FirstError);
    return ok;
}

} // namespace eqir
