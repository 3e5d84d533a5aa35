// A second server process in small: connects to the database named by argv[1] (login SYSDBA,
// password from EQIR_DB_PASSWORD), takes the lock of form argv[2] with the holder text argv[3],
// writes a journal line, prints "<locked|refused> <next PATAPPL key>" and then holds its
// connection until its standard input closes. With argv[2] "admin" it holds the
// administration's lock row 10 in an open transaction instead, with argv[3] as its note, and
// prints "<locked|refused> 0". With argv[2] "guard" it checks one statement by an update guard
// through the login and up to the step that argv[3] names ("<login> <step>", the step one of
// activated, attached, mapped, deactivated): there it prints the step and holds until it is
// killed or its input closes; a guard that ends prints "passed" or "refused <reason>".

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/update_guard_login.h"
#include "data/update_tables.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

void HoldUntilInputCloses() {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

void GuardUpTo(eqir::TLocalDataSet& db, const std::string& loginAndStep) {
    const std::string login = loginAndStep.substr(0, loginAndStep.find(' '));
    const std::string stop = loginAndStep.substr(loginAndStep.find(' ') + 1);
    eqir::SetGuardStepHook([stop](eqir::TGuardStep step) {
        static const char* const names[] = {"activated", "attached", "mapped", "deactivated"};
        if (names[static_cast<int>(step)] != stop)
            return;
        std::printf("%s\n", stop.c_str());
        std::fflush(stdout);
        HoldUntilInputCloses();
    });
    eqir::TUpdateStatementGuard guard(db, login);
    const std::optional<std::string> refusal = guard.RefusalOf("SELECT TICODE FROM TABLEITEM");
    std::printf("%s\n", refusal ? ("refused " + *refusal).c_str() : "passed");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s database form-id holder-text\n", argv[0]);
        return 2;
    }
    const char* password = std::getenv("EQIR_DB_PASSWORD");
    int rc = 0;
    {
        eqir::TLocalDataSet db({"SYSDBA", password ? password : ""});
        db.DatabasePath = argv[1];
        if (!db.Connect()) {
            std::printf("error %s\n", db.LastConnectError().c_str());
            std::fflush(stdout);
            rc = 1;
        } else if (std::string(argv[2]) == "guard") {
            GuardUpTo(db, argv[3]);
        } else if (std::string(argv[2]) == "admin") {
            db.StartTransaction();
            const bool locked = db.ExecSQL("UPDATE EUSERS SET UID = UID WHERE UID = 10");
            if (locked) {
                db.Attachment()->ExecuteImmediate(
                    "DELETE FROM LOCKINFO WHERE ID_LOCKINFO = 0 AND LI_NAME = 'EUSERS'");
                db.SetLockInfo(0, "EUSERS", "", argv[3]);
            }
            std::printf("%s 0\n", locked ? "locked" : "refused");
            std::fflush(stdout);
            HoldUntilInputCloses();
        } else {
            const bool locked = db.LockForm(std::atoi(argv[2]), 20330, "", argv[3]);
            db.ExecSQL("INSERT INTO JOURNAL (UID, JNDESCRIPTION, JNTYPE) VALUES (:U, :D, 1)",
                       {{"U", eqir::Variant(10001)}, {"D", eqir::Variant(std::string(argv[3]))}});
            const int id = db.GetNextID("PATAPPL");
            std::printf("%s %d\n", locked ? "locked" : "refused", id);
            std::fflush(stdout);
            HoldUntilInputCloses();
        }
    }
    eqir::ShutdownDatabaseEngine();
    return rc;
}
