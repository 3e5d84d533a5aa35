#pragma once
/// Seeding of the gateway tests' databases: persons with their passwords and privileges
/// (each through a group of their own and its profile), folders, procedures and applications.

#include "app/session/passwords.h"
#include "data/local_data_set.h"
#include "foundation/sha1.h"
#include "support/database/test_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eqir::test {

/// A login row: a person (type 4) unless told otherwise.
struct TGatewayPerson {
    int Uid = 0;
    std::string Name;
    std::string Password;
    /// The password as the unsalted SHA-1 digest of older databases.
    bool Legacy = false;
    bool Disabled = false;
    int Type = 4;
    /// Privilege codes granted through a group and profile of the person's own.
    std::vector<int> Rights;
};

inline void InsertGatewayPerson(TLocalDataSet& db, const TGatewayPerson& p) {
    Variant up = Variant::Null();
    if (!p.Password.empty())
        up = Variant(p.Legacy ? SHA1OfString(p.Password) : MakePasswordHash(p.Password, 1000));
    ASSERT_TRUE(db.ExecSQL("INSERT INTO EUSERS (UID, UNAME, UFIRSTNAME, ULASTNAME, UTYPE, UIDPARENT, "
                           "UDISABLED, UP) VALUES (:U, :N, 'First', 'Last', :T, 0, :D, :P)",
                           {{"U", Variant(p.Uid)},
                            {"N", Variant(p.Name)},
                            {"T", Variant(p.Type)},
                            {"D", Variant(std::string(p.Disabled ? "1" : "0"))},
                            {"P", up}}))
        << p.Name;
    if (p.Rights.empty())
        return;
    const int group = p.Uid + 100000, profile = p.Uid + 200000;
    ASSERT_TRUE(db.ExecSQL("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT, UDISABLED) VALUES (:U, :N, 20, 0, '0')",
                           {{"U", Variant(group)}, {"N", Variant("group of " + p.Name)}}));
    ASSERT_TRUE(db.ExecSQL("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT, UDISABLED) VALUES (:U, :N, 21, 0, '0')",
                           {{"U", Variant(profile)}, {"N", Variant("profile of " + p.Name)}}));
    ASSERT_TRUE(db.ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (:A, :B)",
                           {{"A", Variant(p.Uid)}, {"B", Variant(group)}}));
    ASSERT_TRUE(db.ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (:A, :B)",
                           {{"A", Variant(profile)}, {"B", Variant(group)}}));
    for (int code : p.Rights)
        ASSERT_TRUE(db.ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (:A, :B)",
                               {{"A", Variant(code)}, {"B", Variant(profile)}}));
}

/// Links a folder to the person's own group, so folder management shows it to them.
inline void LinkFolderToPerson(TLocalDataSet& db, int folder, int personUid) {
    ASSERT_TRUE(db.ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (:A, :B)",
                           {{"A", Variant(folder)}, {"B", Variant(personUid + 100000)}}));
}

/// User management on (the gateway needs it), folder management as given.
inline void SetManagement(TLocalDataSet& db, bool folderManagement) {
    ASSERT_TRUE(db.ExecSQL("UPDATE EUSERS SET UDISABLED = '0', UADMIN = :A WHERE UID = 0",
                           {{"A", Variant(std::string(folderManagement ? "0" : "1"))}}));
}

/// A procedure row: Localize `kind`, form type `formTyp`, name `name`.
inline void InsertProcedure(TLocalDataSet& db, int id, int kind, int formTyp, const std::string& name) {
    ASSERT_TRUE(db.ExecSQL("INSERT INTO LOCALIZE (ID_LOCALIZE, LO_NAME, FORMTYP, ID_PARENT) VALUES (:I, :N, :T, :P)",
                           {{"I", Variant(id)}, {"N", Variant(name)}, {"T", Variant(formTyp)}, {"P", Variant(kind)}}));
}

/// Privilege sets of the tests.
inline const std::vector<int> ViewAllRights{20314, 20322, 20328, 20331};

} // namespace eqir::test
