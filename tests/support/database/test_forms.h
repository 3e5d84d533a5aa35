#pragma once
/// Seeding of applications and folders for the tests of the file grid and the main window:
/// one application row with its one form per call, and user folders with their owner.

#include "data/local_data_set.h"
#include "platform/datetime.h"
#include "platform/variant.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir::test {

/// One application with its one form; the application's ApplSeqNo is FormID + 1000.
struct TTestForm {
    int FormID = 0;
    std::string RefNo;
    char Status = 'F';
    int Folder = 0;
    int UID = 10001;
    int FormAppl = 1;
    int FormTyp = 1;
    int LastSavedDay = 45000;
    int Red = 0;
    int FormValid = 0;
};

/// Inserts the application and its form: two green and no yellow messages, one attachment,
/// applicant "Acme" "Ltd", description "about " + RefNo.
inline void InsertTestForm(TLocalDataSet& db, const TTestForm& r) {
    ASSERT_TRUE(db.ExecSQL(
        "INSERT INTO PatAppl (ApplSeqNo, RefNo, AppStatus, AppStatusInt, FormAppl) VALUES "
        "(:A, :R, :S, :I, :FA)",
        {{"A", Variant(r.FormID + 1000)},
         {"R", Variant(r.RefNo)},
         {"S", Variant(std::string(1, r.Status))},
         {"I", Variant(static_cast<int>(r.Status))},
         {"FA", Variant(r.FormAppl)}}))
        << r.RefNo;
    ASSERT_TRUE(db.ExecSQL(
        "INSERT INTO Forms (FormID, ApplSeqNo, UID, FolderID, FormTyp, LastSaved, "
        "RedValidCount, YellowValidCount, GreenValidCount, FormValid, AttachCount, "
        "PersNamLegal, PersNamQual, Description) VALUES (:F, :A, :U, :D, :T, :L, :R, 0, 2, "
        ":V, 1, 'Acme', 'Ltd', :DS)",
        {{"F", Variant(r.FormID)},
         {"A", Variant(r.FormID + 1000)},
         {"U", Variant(r.UID)},
         {"D", Variant(r.Folder)},
         {"T", Variant(r.FormTyp)},
         {"L", Variant::FromDateTime(TDateTime(r.LastSavedDay))},
         {"R", Variant(r.Red)},
         {"V", Variant(r.FormValid)},
         {"DS", Variant("about " + r.RefNo)}}))
        << r.RefNo;
}

/// A user folder below `parent` (0: top level) owned by `owner`.
inline void InsertTestFolder(TLocalDataSet& db, int id, int parent, const std::string& name,
                             int owner = 10001) {
    ASSERT_TRUE(db.ExecSQL("INSERT INTO EUsers (UID, UIDParent, UName, UDescription, UType) "
                           "VALUES (:U, :P, :N, 'Folder', 6)",
                           {{"U", Variant(id)}, {"P", Variant(parent)}, {"N", Variant(name)}}))
        << name;
    ASSERT_TRUE(db.ExecSQL("INSERT INTO UPerm (UID, UID_OBJ, UID_OWNER) VALUES (:U, 209, :O)",
                           {{"U", Variant(id)}, {"O", Variant(owner)}}))
        << name;
}

} // namespace eqir::test
