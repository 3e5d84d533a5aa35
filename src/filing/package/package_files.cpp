/*
 * Works out which files belong to a filing package folder and keeps the folder to them.
 * ReadPackageFiles reads the package data document and gathers every element's "file" attribute at
 * any depth. Duplicates are dropped case-insensitively through a set of upper-cased names, and
 * names that are not bare are refused. The completeness check and the cleaning both build on that
 * list. FolderFiles lists regular files through the POSIX directory calls, and the cleaning
 * deletes each one outside a keep set made of the package list, fixed names and masks chosen by
 * the flags.
 */
#include "filing/package/package_files.h"

#include "filing/package/xml_nodes.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/xml_manager.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace eqir {

namespace {

using namespace xml_nodes;

enum class TOrder { ByName, AsListed };

/// The regular files of the folder (a link counts as what it names). A package folder holds
/// thousands of files: the entries are read as the directory gives them, without a path
/// object per entry.
std::vector<std::string> FolderFiles(const std::string& folder, TOrder order = TOrder::ByName) {
    std::vector<std::string> names;
    // A folder that cannot be opened yields an empty list, not an error.
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool regular = entry->d_type == DT_REG;
        // Links, and entries on file systems that do not report a type, are resolved by fstatat
        // relative to the open directory, following links, so a broken link does not count as
        // regular.
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat info {};
            regular = fstatat(dirfd(dir), entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode);
        }
        if (regular)
            names.emplace_back(name);
    }
    closedir(dir);
    // Name order makes FirstFileMatching return the same file whatever order the directory gives.
    if (order == TOrder::ByName)
        std::sort(names.begin(), names.end());
    return names;
}

/// Names compared without regard to case; a package names thousands of files, so a lookup must
/// not walk the list.
using TNameSet = std::unordered_set<std::string>;

// The set holds upper-cased names while the list keeps the first spelling seen, so "A.pdf"
// followed by "a.PDF" adds only "A.pdf".
void AddOnce(TStringList& list, TNameSet& seen, const std::string& name) {
    if (seen.insert(UpperCase(name)).second)
        list.Add(name);
}

// Walks the subtree depth-first, so names come in document order from any depth. Empty attributes
// are skipped silently, and a refused name is logged and marks the list without stopping the walk.
void CollectFiles(xmlNode* node, TPackageFiles& files, TNameSet& seen) {
    for (xmlNode* child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        const std::string name = Attribute(child, "file");
        if (IsBarePackageName(name)) {
            AddOnce(files.Names, seen, name);
        } else if (!name.empty()) {
            DefaultLogger().Log(1, "Package file name refused: " + name);
            files.Refused = true;
        }
        CollectFiles(child, files, seen);
    }
}

} // namespace

std::string FirstFileMatching(const std::string& folder, std::string_view mask) {
    for (const std::string& name : FolderFiles(folder))
        if (MatchesMask(name, mask))
            return JoinPath(folder, name);
    return {};
}

// The exact name wins over the mask, so "package-data.xml" is preferred to any "*-pkda.xml".
std::string FindPackageFile(const std::string& folder, const std::string& name,
                            std::string_view mask) {
    if (const std::optional<std::string> found = FindFileAnyCase(folder, name))
        return *found;
    return FirstFileMatching(folder, mask);
}

// Only bytes below 32, NUL among them, count as control characters here, so bytes from 127 up,
// such as those of UTF-8 names, pass.
bool IsBarePackageName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32)
            return false;
    return true;
}

TPackageFiles ReadPackageFiles(const std::string& folder) {
    TPackageFiles files;
    TNameSet seen;
    // The data document may be found by mask, but the header and data names are added only when
    // the fixed "package-data.xml" exists.
    const std::string dataFile = FindPackageFile(folder, PackageDataName, PackageDataMask);
    if (!dataFile.empty()) {
        TXMLManager xml(dataFile);
        if (xmlNode* root = xml.Document ? xmlDocGetRootElement(xml.Document) : nullptr)
            CollectFiles(root, files, seen);
    }
    if (FindFileAnyCase(folder, PackageDataName)) {
        AddOnce(files.Names, seen, PackageHeaderName);
        AddOnce(files.Names, seen, PackageDataName);
    }
    return files;
}

TStringList PackageFileList(const std::string& folder) {
    return ReadPackageFiles(folder).Names;
}

// A refused name makes the package incomplete even when every accepted file exists.
bool CheckPackageComplete(const std::string& folder) {
    const TPackageFiles files = ReadPackageFiles(folder);
    if (files.Refused)
        return false;
    // The header is exempt from the existence check; every other listed name must exist in any
    // case.
    for (const auto& item : files.Names)
        if (!SameText(item.String, PackageHeaderName) && !FindFileAnyCase(folder, item.String))
            return false;
    return true;
}

void CleanPackageDir(const std::string& folder, bool keepWorkFiles, bool forExport,
                     bool keepTransmissionFiles, int formAppl) {
    // The keep set is upper-cased so that each check ignores case.
    TNameSet keep;
    for (const auto& item : PackageFileList(folder))
        keep.insert(UpperCase(item.String));
    std::vector<std::string> keepNames = {ApplicationBodyName, XmitReceiptName, ReceiptPdfName};
    std::vector<std::string> keepMasks = {FurtherReceiptPdfMask, FurtherXmitReceiptMask};
    if (keepTransmissionFiles)
        keepNames.insert(keepNames.end(), {"wasp.dat", "header.dat", "receipt.dat", "blob.dat"});
    if (formAppl == 3) {
        keepMasks.insert(keepMasks.end(), {"eqir-poat*.pdf", "*.tif", "*.tiff", "*.jpeg", "*.jpg"});
        keepNames.insert(keepNames.end(), {"ValidLog.PDF", "Micro.PDF"});
    }
    // internal.xml and the "_bo" and ".bin" work files stay unless this is an export that drops
    // work files.
    if (!forExport || keepWorkFiles) {
        keepNames.push_back(InternalXmlName);
        keepMasks.insert(keepMasks.end(), {"*_bo.xml", std::string(ProgramBaseName) + "*.bin"});
    }
    if (keepWorkFiles) {
        keepNames.push_back(DataXmlName);
        keepMasks.push_back("*.log");
    }
    for (const std::string& fixed : keepNames)
        keep.insert(UpperCase(fixed));
    // Which files go does not depend on their order.
    for (const std::string& name : FolderFiles(folder, TOrder::AsListed)) {
        bool kept = keep.count(UpperCase(name)) != 0;
        for (const std::string& mask : keepMasks)
            kept = kept || MatchesMask(name, mask);
        // A name is kept if it is in the set or matches any mask. The result of unlink is ignored,
        // so a file that cannot be deleted simply stays.
        if (!kept)
            ::unlink(JoinPath(folder, name).c_str());
    }
}

} // namespace eqir
