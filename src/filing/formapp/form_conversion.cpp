/*
 * Converts an imported form into the layout of its target form type by running the XSLT style
 * sheets that a converter description lists. ConvertImportedForm picks the converter from
 * ConvertTargets by the target's FormCode and copies the work folder and the converter's style
 * sheets into the db folder. It then empties the work folder, copies the schema files of the
 * target and source items, and transforms each listed "doc" input back into the work folder.
 * Prolog and DoctypeSystemId find a DTD that an input declares so it can be fetched from the
 * DtdList folders. Every copied schema file is deleted afterwards, whether or not the conversion
 * succeeded.
 */
#include "filing/formapp/form_conversion.h"

#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "filing/executor/exec_main.h"
#include "filing/package/package_files.h"
#include "filing/render/xml_transform.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/xml_simple.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <cctype>
#include <fstream>
#include <stdexcept>

namespace eqir {

namespace {

/// Where a document type declaration may stand: the prolog of any sane file.
constexpr std::size_t DoctypeSearchBytes = 64 * 1024;

// Reads at most 64 KiB. gcount trims the text to what was read, so a short or unreadable file
// yields shorter or empty text.
std::string Prolog(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text(DoctypeSearchBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

/// The next quoted literal from `pos`, blanks skipped; nullopt when none follows.
std::optional<std::string> Literal(std::string_view text, std::size_t& pos) {
    // Blanks are skipped, and either quote character opens the literal, which ends at the same
    // character. For example, `  "a.dtd" x` with pos 0 returns "a.dtd" and leaves pos just after
    // the closing quote.
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\''))
        return std::nullopt;
    const std::size_t end = text.find(text[pos], pos + 1);
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string value(text.substr(pos + 1, end - pos - 1));
    pos = end + 1;
    return value;
}

/// A name the converter gives must stay in its folder.
std::string BareName(const std::string& name, const char* what) {
    // The throw aborts the whole conversion; ConvertImportedForm catches it and logs it.
    if (!IsBarePackageName(name))
        throw std::runtime_error(std::string("converter ") + what + " refused: " + name);
    return name;
}

} // namespace

std::string DoctypeSystemId(std::string_view text) {
    const std::size_t start = text.find("<!DOCTYPE");
    if (start == std::string_view::npos)
        return {};
    // The declaration ends at an internal subset '[' or at '>', so nothing inside the subset is
    // searched.
    const std::size_t close = text.find_first_of("[>", start);
    const std::string_view decl = text.substr(
        start, close == std::string_view::npos ? std::string_view::npos : close - start);
    // After SYSTEM, the next literal is the system id. After PUBLIC, the public id literal is
    // skipped first, so `<!DOCTYPE f PUBLIC "-//x" "form.dtd">` gives "form.dtd".
    std::size_t pos = decl.find(" SYSTEM");
    if (pos != std::string_view::npos) {
        pos += 7;
    } else if ((pos = decl.find(" PUBLIC")) != std::string_view::npos) {
        pos += 7;
        if (!Literal(decl, pos))
            return {};
    } else {
        return {};
    }
    return Literal(decl, pos).value_or("");
}

bool TExecMain::ConvertImportedForm(TServerUser& session) {
    TUser& user = AsUser(session);
    TUserOptions& options = *user.Options;
    const TOptionsItem* target = options.FindFormItem(state_.FormAppl, state_.FormTyp);
    const TOptionsItem* source = options.FindFormItem(state_.FormAppl, state_.SourceFormTyp);
    // Without a target item the name stays empty and the method returns false without logging.
    const std::string name = target ? state_.ConvertTargets.Values(target->FormCode) : "";
    // Only a bare name is accepted, so the converter folder stays under config/convert.
    if (name.empty() || !IsBarePackageName(name)) {
        if (!name.empty())
            user.Log(1, "Converter name refused", name);
        return false;
    }
    const std::string home =
        options.ApplHome.empty() ? ExcludeTrailingPathDelimiter(GetApplHome()) : options.ApplHome;
    const std::string converterFolder = home + "/config/convert/" + name;
    const std::string converter = converterFolder + "/" + name + ".xml";
    if (!FileExists(converter))
        return false;
    const std::string work = options.WorkFolder;
    const std::string db = options.DatabaseFolder;
    TStringList copies;
    bool converted = false;
    try {
        // The work folder is copied into db before it is emptied, because the transforms read
        // their inputs from db and write their outputs into work.
        ForceDirectories(db);
        CopyFilesByMask("*", work, db, nullptr);
        CopyFilesByMask("*.xslt", converterFolder, db, nullptr);
        DeleteFilesInFolder(work, "*");
        // Each copied schema file is recorded in `copies` so that it is deleted at the end.
        for (const TOptionsItem* item : {target, source})
            if (item)
                copies.AddStrings(CopySchemaFilesFrom(item->DTDs, db));
        const auto document = ParseXMLFile(converter);
        if (!document->Root)
            throw std::runtime_error("converter without root element");
        TXMLTag* documents = document->Root->FindTag("xml-documents");
        // A static empty list gives the loop something to iterate when there is no "xml-documents"
        // element.
        static const std::vector<std::unique_ptr<TXMLBaseTag>> none;
        for (const auto& child : documents ? documents->Children : none) {
            auto* doc = dynamic_cast<TXMLTag*>(child.get());
            if (!doc || !SameText(doc->GetName(), "doc"))
                continue;
            const std::string input =
                JoinPath(db, BareName(doc->GetAttribute("inputfile"), "input"));
            const std::string declared = ClientExtractFileName(DoctypeSystemId(Prolog(input)));
            // The declared DTD is looked up only when it is a bare name that db lacks. The first
            // DtdList folder tree that holds it wins.
            if (IsBarePackageName(declared) && !FileExists(JoinPath(db, declared))) {
                for (int i = 0; i < state_.DtdList.Count(); ++i) {
                    const std::string found = FindFileInTree(state_.DtdList[i], declared);
                    if (found.empty())
                        continue;
                    const std::string copy = JoinPath(db, declared);
                    copies.Add(copy);
                    CopyFileOver(found, copy);
                    break;
                }
            }
            const std::string output = BareName(doc->GetAttribute("outfile"), "output");
            // A document that was not converted is no converted form.
            if (!TransformXml(input,
                              JoinPath(db, BareName(doc->GetAttribute("xsltfile"), "style sheet")),
                              JoinPath(work, output)))
                throw std::runtime_error("not converted: " + output);
        }
        converted = true;
    } catch (const std::exception& e) {
        user.Log(1, "Conversion of the imported form failed", e.what());
    }
    // This runs after both success and a caught failure, so copied schema files never stay in db.
    DeleteListedFiles(copies);
    return converted;
}

} // namespace eqir
