/*
 * Renders the documents of a filing package from its index document. The XML section's docs are
 * transformed by XSLT, and the PDF section's docs are formatted, each run taking its input, style
 * sheet and output names from the package folder. SelectDocs fills Selected from one section,
 * ordered by padded index. SelectDoc must then run before RenderXmlDoc or RenderPdfDoc, because
 * both read CurrentDoc and the three paths it sets. Render drives this sequence over both
 * sections, sending written files to the caller's Outputs list and failed ones to Failed.
 * BuildPackage copies schema and tool files in, may build the index from data.xml, runs one
 * package and deletes the copies.
 */
#include "filing/package/eqir3_package.h"

#include "filing/package/package_files.h"
#include "filing/package/signature_elements.h"
#include "filing/package/xml_nodes.h"
#include "filing/render/render_tools.h"
#include "filing/render/xml_transform.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "platform/paths.h"
#include "platform/sysutils.h"


#include <algorithm>
#include <filesystem>

namespace eqir {

namespace {

using namespace xml_nodes;

} // namespace

// Index "7" becomes "007" and "12" becomes "012", while an index of three or more characters stays
// as it is, so as text "1000" still sorts before "200".
std::string PaddedIndex(const std::string& index) {
    return index.size() >= 3 ? index : std::string(3 - index.size(), '0') + index;
}

// The folder keeps a trailing delimiter so that SelectDoc can append a bare name to it directly.
TEqir3Package::TEqir3Package(const std::string& indexFile)
    : Xml(indexFile), PackageFolder(IncludeTrailingPathDelimiter(ExtractFileDir(indexFile))) {}

void TEqir3Package::AddOutput(const std::string& path) {
    if (Outputs)
        Outputs->Add(path);
}

// Failed gets the output path, which is what BuildPackage hands back to its caller.
void TEqir3Package::Fail(const std::string& path) {
    Failed.Add(path);
    DefaultLogger().Log(1, "Package document not rendered: " + path);
}

// Only the root's first child with the section's name is read, and later elements of the same name
// are ignored.
void TEqir3Package::SelectDocs(const std::string& section) {
    Selected.clear();
    xmlNode* root = Xml.Document ? xmlDocGetRootElement(Xml.Document) : nullptr;
    xmlNode* part = nullptr;
    for (xmlNode* c = root ? root->children : nullptr; c && !part; c = c->next)
        if (Named(c, section.c_str()))
            part = c;
    // In data mode every doc is taken, and a preview takes every PDF doc; otherwise only docs
    // whose "signatory" is "true" in any case are selected.
    const bool everyDoc = DataMode || (Preview && section == "pdf-documents");
    for (xmlNode* doc = part ? part->children : nullptr; doc; doc = doc->next)
        if (Named(doc, "doc") && (everyDoc || SameText(Attribute(doc, "signatory"), "true")))
            Selected.emplace_back(PaddedIndex(Attribute(doc, "index")), doc);
    // A stable sort keeps document order among docs with the same padded index, for example two
    // docs both indexed "3".
    std::stable_sort(Selected.begin(), Selected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

// at() throws for a position outside Selected.
bool TEqir3Package::SelectDoc(std::size_t position) {
    CurrentDoc = Selected.at(position).second;
    std::string* targets[] = {&InFile, &XslFile, &OutFile};
    const char* names[] = {"infile", "xslfile", "outfile"};
    for (int i = 0; i < 3; ++i) {
        const std::string name = Attribute(CurrentDoc, names[i]);
        // Each name is checked before it is joined to the folder, so a name holding a path
        // separator never reaches the renderers. After a refusal, the targets set before it hold
        // this doc's paths while the later ones keep the previous doc's.
        if (!IsBarePackageName(name)) {
            DefaultLogger().Log(1, std::string("Package document ") + names[i] +
                                       " refused: " + name);
            return false;
        }
        *targets[i] = PackageFolder + name;
    }
    return true;
}

bool TEqir3Package::RenderXmlDoc(const std::string& xsltCommand) {
    if (Attribute(CurrentDoc, "parser") == "xalan")
        return RunXalan(InFile, XslFile, OutFile, xsltCommand);
    return TransformXml(InFile, XslFile, OutFile);
}

// With param "lang=en" and no preview the parameters are "lang=en,original=true"; with an empty
// param and a preview they are just "original=false".
bool TEqir3Package::RenderPdfDoc(const std::string& fopCommand, bool preview) {
    const std::string param = Attribute(CurrentDoc, "param");
    const std::string original = preview ? "false" : "true";
    const std::string parameters =
        param.empty() ? "original=" + original : param + ",original=" + original;
    return RunFop(fopCommand, InFile, XslFile, OutFile, parameters, true);
}

// Outside data mode, the first pass writes the signatories into the output of the doc whose input
// is data.xml. Only outputs that took the signatures are reported.
void TEqir3Package::Render() {
    SelectDocs("xml-documents");
    if (!DataMode)
        for (std::size_t i = 0; i < Selected.size(); ++i)
            if (SelectDoc(i) && SameText(ExtractFileName(InFile), DataXmlName) &&
                WriteSignaturesToXml(OutFile, Signatories, false))
                AddOutput(OutFile);
    for (std::size_t i = 0; i < Selected.size(); ++i) {
        // Outside data mode the data.xml doc is skipped here, because the first pass already wrote
        // the signatures into its output and a transform would overwrite them.
        if (!SelectDoc(i) || (!DataMode && SameText(ExtractFileName(InFile), DataXmlName)))
            continue;
        if (!RenderXmlDoc(XsltCommand))
            Fail(OutFile);
    }
    SelectDocs("pdf-documents");
    for (std::size_t i = 0; i < Selected.size(); ++i) {
        if (!SelectDoc(i))
            continue;
        if (RenderPdfDoc(FopCommand, Preview)) {
            AddOutput(OutFile);
        } else {
            // Nothing failed may be stored or signed.
            std::error_code ec;
            // The error code keeps a missing or undeletable file from throwing, so the failure is
            // still recorded.
            std::filesystem::remove(OutFile, ec);
            Fail(OutFile);
        }
    }
}

TStringList BuildPackage(const std::string& indexFile, const std::string& dataStyleSheet,
                         const std::string& schemaFolders, const std::string& xsltFolder,
                         const std::string& foFolder, const std::string& xsltCommand,
                         const std::string& fopCommand, bool preview, TStringList* outputs) {
    const std::string folder = ExtractFileDir(indexFile);
    // Every file copied into the folder is gathered in copies so that all of them can be deleted
    // after rendering.
    TStringList copies = CopySchemaFilesFrom(schemaFolders, folder);
    for (const std::string& tools : {xsltFolder, foFolder})
        if (!tools.empty())
            CopyFilesByMask("*.*", tools, folder, &copies);
    // The data style sheet writes the index file itself from data.xml before the package loads it,
    // and the same condition switches the package into data mode.
    if (!dataStyleSheet.empty())
        TransformXml(JoinPath(folder, DataXmlName), dataStyleSheet, indexFile);
    TStringList failed;
    {
        // The package lives in its own block, so it and its loaded index document are gone before
        // the copied files are deleted.
        TEqir3Package package(indexFile);
        package.DataMode = !dataStyleSheet.empty();
        package.Preview = preview;
        package.XsltCommand = xsltCommand;
        package.FopCommand = fopCommand;
        package.Outputs = outputs;
        ReadInternalSignatories(indexFile, package.Signatories);
        package.Render();
        // Failed is copied out before the package is destroyed at the end of the block.
        failed = package.Failed;
    }
    DeleteListedFiles(copies);
    return failed;
}

} // namespace eqir
