#pragma once
/// Rendering of a package from its index document "internal.xml": the XML documents by XSLT
/// and the PDF documents by the form type's formatter, in the order of their padded index.

#include "filing/package/sign_person.h"
#include "foundation/xml_manager.h"
#include "platform/string_list.h"

#include <string>
#include <utility>
#include <vector>

struct _xmlNode;

namespace eqir {

/// The index text as documents are ordered by: padded on the left with "0" to three
/// characters, compared as text.
std::string PaddedIndex(const std::string& index);

/// One rendering run over an index document.
class TEqir3Package {
public:
    /// Loads the index document; the package folder is its folder; data mode on.
    explicit TEqir3Package(const std::string& indexFile);

    /// Signatures into the data documents' outputs (outside data mode), the XML documents,
    /// then the PDF documents.
    void Render();
    /// Fills Selected with the section's docs (as the mode and preview flags take them), by
    /// padded index.
    void SelectDocs(const std::string& section);
    /// Makes the doc current and resolves its names in the package folder; false, with a
    /// level-1 log line, when a name is not a bare file name.
    bool SelectDoc(std::size_t position);
    /// The external XSLT processor for "parser" "xalan", else the built-in one.
    bool RenderXmlDoc(const std::string& xsltCommand);
    /// The formatter with the doc's parameters and "original=" (false in a preview).
    bool RenderPdfDoc(const std::string& fopCommand, bool preview);

    TXMLManager Xml;
    bool DataMode = true;
    bool Preview = false;
    std::string XsltCommand;
    std::string FopCommand;
    _xmlNode* CurrentDoc = nullptr;
    std::vector<std::pair<std::string, _xmlNode*>> Selected;
    TSignPersonList Signatories;
    /// Receives the full paths of the files written; may be absent.
    TStringList* Outputs = nullptr;
    /// Outputs of the documents whose run failed.
    TStringList Failed;
    std::string InFile, XslFile, OutFile;
    std::string PackageFolder;

private:
    void AddOutput(const std::string& path);
    void Fail(const std::string& path);
};

/// Renders the package of the index file: copies the schema files, style sheets and
/// formatter files into the package folder, makes the index from "data.xml" with a data
/// style sheet, renders, and deletes the copies again. `outputs` receives the files written
/// by runs that succeeded; the outputs of failed runs are returned (a PDF a failed run left
/// is removed).
TStringList BuildPackage(const std::string& indexFile, const std::string& dataStyleSheet,
                         const std::string& schemaFolders, const std::string& xsltFolder,
                         const std::string& foFolder, const std::string& xsltCommand,
                         const std::string& fopCommand, bool preview, TStringList* outputs);

} // namespace eqir
