/*
 * Builds the list of PDFs and receipts a client is shown for a package and sends it through the
 * session. ShowPackagePdfs gathers full paths from the package list, fixed body and receipt names,
 * further-filing receipts and, for form keys in the 300s, form 3 files. ApplyDocumentsInfoNames
 * and then ApplyCheckListNames rewrite plain paths into "shown>|<path>|<applicant name>|<1"
 * entries. The second only touches lines without ">|<", so an entry named by internal.xml keeps
 * that name. The sort runs after the rewriting, so a rewritten entry is sorted by its shown name
 * at the front.
 */
#include "filing/package/package_pdfs.h"

#include "filing/package/package_files.h"
#include "filing/package/xml_nodes.h"
#include "foundation/files.h"
#include "foundation/xml_manager.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "server/session/server_user.h"


#include <filesystem>

namespace eqir {

namespace fs = std::filesystem;

namespace {

using namespace xml_nodes;

// Preorder: a child is tested before its descendants, and the first match in document order wins.
// The node passed in is never tested itself.
xmlNode* Find(xmlNode* node, const char* name) {
    for (xmlNode* c = node ? node->children : nullptr; c; c = c->next) {
        if (Named(c, name))
            return c;
        if (xmlNode* found = Find(c, name))
            return found;
    }
    return nullptr;
}

// Entry("Claims", "/pkg/a.pdf", "claims.pdf") gives "Claims>|</pkg/a.pdf>|<claims.pdf>|<1".
std::string Entry(const std::string& shown, const std::string& path, const std::string& name) {
    return shown + ">|<" + path + ">|<" + name + ">|<1";
}

// Adds the path with the case found on disk, and only when that path is not listed yet.
void AddWherePresent(const std::string& folder, const std::string& name, TStringList& list) {
    if (const auto found = FindFileAnyCase(folder, name))
        if (list.IndexOf(*found) < 0)
            list.Add(*found);
}

} // namespace

void ApplyDocumentsInfoNames(const std::string& folder, TStringList& list) {
    TXMLManager xml(JoinPath(folder, InternalXmlName));
    xmlNode* root = xml.Document ? xmlDocGetRootElement(xml.Document) : nullptr;
    xmlNode* info = FirstChild(FirstChild(root, "additional-info"), "documents-info");
    for (xmlNode* doc = info ? info->children : nullptr; doc; doc = doc->next) {
        if (!Named(doc, "document"))
            continue;
        const std::string vro = Attribute(doc, "vro-file-name");
        if (!IsBarePackageName(vro))
            continue;
        // The lookup needs a plain path built exactly as JoinPath builds it. An entry already
        // rewritten no longer matches, so a second document element naming the same file changes
        // nothing.
        const int at = list.IndexOf(JoinPath(folder, vro));
        if (at < 0)
            continue;
        std::string applicant = Attribute(doc, "applicant-file-name");
        if (applicant.empty())
            applicant = vro;
        list.Put(at, Entry(vro, list[at], applicant));
    }
}

void ApplyCheckListNames(std::int32_t formKey, const std::string& folder, TStringList& list) {
    // Only these two form keys have a request document with a check list, and any other key leaves
    // the list unchanged.
    const char* request = formKey == 1901   ? "uk-domestic-request.xml"
                          : formKey == 1902 ? "np-domestic-request.xml"
                                            : nullptr;
    if (!request)
        return;
    const auto path = FindFileAnyCase(folder, request);
    if (!path)
        return;
    TXMLManager xml(*path);
    xmlNode* root = xml.Document ? xmlDocGetRootElement(xml.Document) : nullptr;
    // The check list may be the root itself or any element below it.
    xmlNode* checkList =
        Named(root, "check-list") ? root : Find(root, "check-list");
    for (xmlNode* item = checkList ? checkList->children : nullptr; item; item = item->next) {
        if (item->type != XML_ELEMENT_NODE)
            continue;
        const std::string file = Attribute(item, "eqir-filename");
        if (file.empty())
            continue;
        // A blank description or applicant name falls back to the item's file name.
        std::string description = Text(item);
        std::string applicant = Attribute(item, "applicant-filename");
        if (Trim(description).empty())
            description = file;
        if (Trim(applicant).empty())
            applicant = file;
        // Only file names are compared, ignoring case, so every plain entry with that name is
        // rewritten.
        for (int i = 0; i < list.Count(); ++i)
            if (list[i].find(">|<") == std::string::npos &&
                SameText(ExtractFileName(list[i]), file))
                list.Put(i, Entry(description, list[i], applicant));
    }
}

void ShowPackagePdfs(TServerUser& session, std::int32_t formKey, const std::string& folder,
                     const std::string& firstPreview, const std::string& exitEvent) {
    TStringList list;
    // Package-list entries are added whether or not the file exists, unlike the names added below.
    for (const auto& item : PackageFileList(folder))
        if (!SameText(item.String, InternalXmlName))
            list.Add(JoinPath(folder, item.String));
    for (const char* name : {ApplicationBodyName, XmitReceiptName, ReceiptPdfName})
        AddWherePresent(folder, name, list);
    // The receipts of further filings of the application, beside its own.
    for (const char* mask : {FurtherXmitReceiptMask, FurtherReceiptPdfMask}) {
        std::error_code ec;
        // A folder that cannot be read, or an iteration error, ends the loop quietly through ec.
        // The fixed names already listed are not added twice.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (it->is_regular_file(ec) && MatchesMask(name, mask))
                AddWherePresent(folder, name, list);
        }
    }
    // Integer division selects form keys 300 to 399.
    if (formKey / 100 == 3) {
        AddWherePresent(folder, "ValidLog.PDF", list);
        AddWherePresent(folder, "Micro.PDF", list);
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (it->is_regular_file(ec) && MatchesMask(name, "eqir-poat*.pdf"))
                AddWherePresent(folder, name, list);
        }
    }
    ApplyDocumentsInfoNames(folder, list);
    ApplyCheckListNames(formKey, folder, list);
    list.Sort();
    std::string text = list.Text();
    // The first-preview marker follows the list's text, after its last line.
    if (!firstPreview.empty())
        text += "||FirstPreview>|<" + firstPreview;
    session.AddOutput("Client._ViewPDFExt", Variant::Array({Variant(text), Variant(exitEvent)}));
}

} // namespace eqir
