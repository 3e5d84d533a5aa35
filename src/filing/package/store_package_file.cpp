#include "filing/package/store_package_file.h"

#include "data/db_files.h"
#include "data/local_query.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <vector>

namespace eqir {

namespace {

/// The FileID of the one stored file whose name contains the text (any case); -1 when none or
/// several do, so that "receipt.xml" never stands for "xmit-receipt.xml".
int OnlyFileContaining(TLocalDataSet& db, std::int32_t formID, const std::string& name) {
    auto q = db.NewQuery();
    q->SetSQL("SELECT FileID, FileName FROM Directory WHERE FormID = :FormID ORDER BY FileID");
    q->ParamByName("FormID").SetAsInteger(formID);
    q->Open();
    const std::string wanted = UpperCase(name);
    std::vector<int> found;
    for (; !q->Eof(); q->Next())
        if (UpperCase(q->Fields(1).AsString()).find(wanted) != std::string::npos)
            found.push_back(q->Fields(0).AsInteger());
    return found.size() == 1 ? found.front() : -1;
}

/// The stored file named exactly so in any case; -1 when none.
int SameNameFile(TLocalDataSet& db, std::int32_t formID, const std::string& name) {
    auto q = db.NewQuery();
    q->SetSQL("SELECT FileID FROM Directory WHERE FormID = :FormID AND "
              "UPPER(FileName) = :Name ORDER BY FileID");
    q->ParamByName("FormID").SetAsInteger(formID);
    q->ParamByName("Name").SetAsString(UpperCase(name));
    q->Open();
    return q->Eof() ? -1 : q->Fields(0).AsInteger();
}

} // namespace

bool StorePackageFile(TLocalDataSet& db, const std::string& path, std::int32_t formID, int kind) {
    const std::string name = ExtractFileName(path);
    int fileID = SameNameFile(db, formID, name);
    if (fileID < 0)
        fileID = OnlyFileContaining(db, formID, name);
    return fileID >= 0 ? DBReplaceFile(db, path, formID, fileID)
                       : DBStoreFile(db, path, formID, kind);
}

} // namespace eqir
