#pragma once
/// XML files through a full DOM (libxml2): DTD validation, documents built as trees and
/// written back in UTF-8, and the two routines that read and write one value of a file.
/// Network access is off and external entities always read as empty text.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exception.h"

struct _xmlDoc;

namespace eqir {

/// A DOM document (libxml2's xmlDoc).
using TDOMDocument = ::_xmlDoc;

/// A DOM operation refused: an invalid name, a document without root, a file not written.
class EXMLDOMError : public Exception {
    using Exception::Exception;
};

/// One message of a validating parse, as libxml2 reports it: level (1 warning, 2 error,
/// 3 fatal), domain (xmlErrorDomain) and code (xmlParserErrors).
struct TXmlParseMessage {
    static constexpr int Warning = 1;
    int Severity = 0;
    int Domain = 0;
    int Code = 0;
    std::string Text;
};

/// Maps an external entity's address, as the parser resolved it against the file naming it,
/// to the local file to read; an empty answer refuses the entity.
using TXmlEntityResolver = std::function<std::string(const std::string& url)>;
/// Receives every message of a validating parse.
using TXmlErrorSink = std::function<void(const TXmlParseMessage&)>;

/// Loads, validates and saves one DOM document at a time. Owns every document it creates.
class TXMLManager {
public:
    /// Loads `fileName` when it names an existing file; otherwise Document stays empty.
    explicit TXMLManager(const std::string& fileName = {});
    ~TXMLManager();
    TXMLManager(const TXMLManager&) = delete;
    TXMLManager& operator=(const TXMLManager&) = delete;

    /// Replaces Document by the parsed file; false (and a level-1 log line) on any failure.
    bool ParseXmlFile(const std::string& fileName);
    /// Replaces Document by the parsed text; false for blank text or any failure.
    bool ParseXmlString(std::string_view text);
    /// A new document with a document element of that name; the caller makes it Document.
    TDOMDocument* NewDocument(const std::string& rootName);
    /// Validates Document against the DTD file, first giving it a DOCTYPE when it has none.
    /// Raises "Validation Error: Root not found." for a document without document element.
    bool ValidateWithDTD(const std::string& dtdFile);
    /// Parses the file validating it against the DTD it declares (without a document type
    /// declaration: well-formedness only). Every external entity, the DTD included, is read
    /// from the file `resolver` names; a refused one is reported to `errors` as an error and
    /// reads as empty text. True when the document is well formed, valid and nothing was
    /// refused; Document is the parsed tree whenever it was well formed.
    bool ParseValidatingFile(const std::string& fileName, const TXmlEntityResolver& resolver,
                             const TXmlErrorSink& errors);
    /// Writes Document in UTF-8, replacing the file in one step; raises EInOutError.
    void SaveToFile(const std::string& fileName);
    /// Releases Document.
    void FreeDocument();

    /// The current document or nullptr; callers may set it to one made by NewDocument.
    TDOMDocument* Document = nullptr;

private:
    bool ParseText(std::string_view text, const std::string& url, std::string_view where);
    struct DocumentDeleter {
        void operator()(TDOMDocument* doc) const;
    };
    std::vector<std::unique_ptr<TDOMDocument, DocumentDeleter>> documents_;
};

/// While alive, XML parsers on the calling thread may load local files inside `folder`
/// (external DTDs, entity files, style-sheet includes and documents); outside such a scope
/// only the parts of a DTD that the program names itself are loaded, and nothing else ever
/// is. Scopes nest; the innermost one applies.
class TXmlLoadFolderScope {
public:
    explicit TXmlLoadFolderScope(std::string folder);
    ~TXmlLoadFolderScope();
    TXmlLoadFolderScope(const TXmlLoadFolderScope&) = delete;
    TXmlLoadFolderScope& operator=(const TXmlLoadFolderScope&) = delete;

private:
    std::string folder_;
    const std::string* outer_;
};

/// The decoded text of the element that `path` ("a||b", names without regard to case, the
/// root not named) selects, or of its attribute `attributeName`; empty when anything is
/// missing or the file cannot be read (logged).
std::string ReadXmlTagText(const std::string& fileName, const std::string& path,
                           const std::string& attributeName = {});
/// Sets the text of the element that `path` selects (same name rule as ReadXmlTagText),
/// creating missing elements, and saves the file in UTF-8. Nothing happens for a missing file.
void WriteXmlTagText(const std::string& fileName, const std::string& path, const std::string& value);

} // namespace eqir
