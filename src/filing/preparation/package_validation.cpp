// Validating the XML documents of a prepared package against the form type's DTDs.

#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "data/fq_database.h"
#include "data/full_query.h"
#include "filing/executor/exec_main.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/xml_manager.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <filesystem>

namespace eqir {

namespace fs = std::filesystem;

namespace {

/// Documents of a package that are no filing documents of their own.
bool SkippedFromValidation(const std::string& name) {
    const std::string lower = LowerCase(name);
    return lower.find("_bo.xml") != std::string::npos || lower == "sign.xml" ||
           lower == "internal.xml";
}

/// The file path of a local address; empty for any other scheme.
std::string LocalPathOf(const std::string& url) {
    std::string path = url;
    if (StartsText("file://", path))
        path.erase(0, 7);
    if (path.find("://") != std::string::npos || path.empty() || path[0] != '/')
        return {};
    return fs::path(path).lexically_normal().string();
}

/// `path` relative to `folder` when it lies below it (by its text), else empty.
std::string RelativeBelow(const std::string& folder, const std::string& path) {
    if (folder.empty())
        return {};
    const std::string relative =
        fs::path(path).lexically_relative(fs::path(folder).lexically_normal()).string();
    if (relative.empty() || relative == "." || relative.rfind("..", 0) == 0)
        return {};
    return relative;
}

/// The column of the code table's row whose key column equals `key`; empty when none.
std::string CodeTableValue(TUser& user, std::string_view table, const char* keyColumn,
                           const std::string& key, const char* column) {
    if (key.empty() || !user.DataDictionary)
        return {};
    TFullQuery* rows = user.DataDictionary->OpenTableDataSet(table);
    if (!rows || !rows->Active())
        return {};
    TField* keyField = rows->FindField(keyColumn);
    TField* valueField = rows->FindField(column);
    if (!keyField || !valueField)
        return {};
    for (rows->First(); !rows->Eof(); rows->Next())
        if (TrimRight(keyField->AsString()) == key)
            return TrimRight(valueField->AsString());
    return {};
}

/// The folder's sub-folders in sorted order, each with the names of its files.
std::vector<TEntityFolder> ListEntityFolders(const std::string& folder) {
    std::vector<TEntityFolder> folders;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_directory(ec))
            folders.push_back({entry.path().filename().string(), {}});
    std::sort(folders.begin(), folders.end(), [](const TEntityFolder& a, const TEntityFolder& b) {
        return CompareText(a.Name, b.Name) < 0;
    });
    for (TEntityFolder& sub : folders)
        for (const auto& entry : fs::directory_iterator(JoinPath(folder, sub.Name), ec))
            if (entry.is_regular_file(ec))
                sub.Files.insert(entry.path().filename().string());
    return folders;
}

} // namespace

std::string TExecMain::PctDtdSubFolder(TUser& user, const std::string& folder) {
    const auto request = FindFileAnyCase(folder, "request.xml");
    const std::string office = request ? Trim(ReadXmlTagText(*request, "", "ro")) : "";
    const std::string dtd = CodeTableValue(user, "pctRecODTDRel", "RecO", office, "DTD");
    const std::string name = CodeTableValue(user, "pctDTD", "Code", dtd, "Name");
    // The name becomes one folder below the schema folder, never a path.
    if (name.empty() || SafeFileComponent(name) != name)
        return {};
    return DirectoryExists(JoinPath(state_.SchemaFolder, name)) ? name : std::string();
}

bool TExecMain::ValidatePackageXml(TUser& user, const std::string& folder) {
    const TOptionsItem* item = user.Options->FindFormItem(state_.FormAppl, state_.FormTyp);
    const TStringList dtds = item ? item->DTDs : TStringList();
    const TStringList copies = CopySchemaFilesFrom(dtds, folder);
    packageFolder_ = ExcludeTrailingSlash(folder);
    state_.SchemaFolder = AddPathDelimiter(packageFolder_);
    state_.PctDtdFolder.clear();
    listedSchema_.clear();
    if (state_.FormAppl == 3) {
        if (dtds.Count() > 0 && !dtds[0].empty())
            state_.SchemaFolder = AddPathDelimiter(dtds[0]);
        state_.PctDtdFolder = PctDtdSubFolder(user, folder);
    }
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(ec) && MatchesMask(name, "*.xml") &&
            !SkippedFromValidation(name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    bool valid = true;
    for (const std::string& name : names) {
        if (!IsXmlValid(JoinPath(folder, name))) {
            const std::string text =
                user.DictionaryWord("LibExec.ShowMessage.11", "XML file is not valid");
            user.ShowMessage("LibExec.ShowMessage.11", "Warning", 1, "", "&OK", "0",
                             text + ": " + name);
            valid = false;
            break;
        }
    }
    DeleteListedFiles(copies);
    packageFolder_.clear();
    return valid;
}

bool TExecMain::IsXmlValid(const std::string& file) {
    state_.XmlError = false;
    TXMLManager manager;
    const bool parsed = manager.ParseValidatingFile(
        file, [this](const std::string& url) { return OnExternalEntity(url); },
        [this](const TXmlParseMessage& message) { OnXmlParseError(message); });
    return parsed || !state_.XmlError;
}

void TExecMain::OnXmlParseError(const TXmlParseMessage& message) {
    // Warnings are tolerated; every well-formedness or validity error makes the file invalid.
    if (message.Severity <= TXmlParseMessage::Warning)
        return;
    state_.XmlError = true;
    DefaultLogger().Log(3, "XML error " + std::to_string(message.Domain) + "/" +
                               std::to_string(message.Code) + ": " + message.Text);
}

std::string TExecMain::OnExternalEntity(const std::string& url) {
    const std::string path = LocalPathOf(url);
    if (path.empty())
        return {};
    const std::string schema = ExcludeTrailingSlash(state_.SchemaFolder);
    std::string file = path;
    if (!state_.PctDtdFolder.empty()) {
        std::string name = RelativeBelow(packageFolder_, path);
        if (name.empty()) {
            // A file of a DTD set names its entities relative to its own sub-folder.
            name = RelativeBelow(schema, path);
            const std::size_t slash = name.find('/');
            if (slash != std::string::npos && DirectoryExists(JoinPath(schema, name.substr(0, slash))))
                name.erase(0, slash + 1);
        }
        if (name.empty())
            return {};
        file = FindEntityFile(name);
    } else if (const std::string name = RelativeBelow(packageFolder_, path);
               !name.empty() && DirectoryExists(schema)) {
        file = JoinPath(schema, name);
    }
    // Whatever the names said: only files of the schema and package folders are read.
    if (!IsPathInside(schema, file) && !IsPathInside(packageFolder_, file))
        return {};
    return file;
}

std::string TExecMain::FindEntityFile(const std::string& name) {
    const std::string schema = ExcludeTrailingSlash(state_.SchemaFolder);
    const std::string own = JoinPath(JoinPath(schema, state_.PctDtdFolder), name);
    if (FileExists(own))
        return own;
    // The siblings are read once per validation: a DTD set names hundreds of entities.
    if (listedSchema_ != schema) {
        entityFolders_ = ListEntityFolders(schema);
        listedSchema_ = schema;
    }
    const auto& folders = entityFolders_;
    const auto at = std::find_if(folders.begin(), folders.end(), [&](const TEntityFolder& f) {
        return f.Name == state_.PctDtdFolder;
    });
    const std::ptrdiff_t index = at - folders.begin();
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(folders.size());
    auto holds = [&](std::ptrdiff_t i) { return folders[i].Files.count(name) > 0; };
    // Downwards from the folder below it (from the last when it is not listed), then upwards
    // from the folder above it.
    for (std::ptrdiff_t i = (at == folders.end() ? count : index) - 1; i >= 0; --i)
        if (holds(i))
            return JoinPath(JoinPath(schema, folders[i].Name), name);
    for (std::ptrdiff_t i = index + 1; at != folders.end() && i < count; ++i)
        if (holds(i))
            return JoinPath(JoinPath(schema, folders[i].Name), name);
    return JoinPath(packageFolder_, name);
}

} // namespace eqir
