// A second server process in small: connects to the database named by argv[1] (login SYSDBA,
// password from EQIR_DB_PASSWORD), takes the lock of form argv[2] with the holder text argv[3],
// writes a journal line, prints "<locked|refused> <next PATAPPL key>" and then holds its
// connection until its standard input closes. With argv[2] "admin" it holds the
// administration's lock row 10 in an open transaction instead, with argv[3] as its note, and
// prints "<locked|refused> 0".

#include "data/fb_database.h"
#include "data/local_data_set.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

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
            char c;
            while (::read(0, &c, 1) > 0) {
            }
        } else {
            const bool locked = db.LockForm(std::atoi(argv[2]), 20330, "", argv[3]);
            db.ExecSQL("INSERT INTO JOURNAL (UID, JNDESCRIPTION, JNTYPE) VALUES (:U, :D, 1)",
                       {{"U", eqir::Variant(10001)}, {"D", eqir::Variant(std::string(argv[3]))}});
            const int id = db.GetNextID("PATAPPL");
            std::printf("%s %d\n", locked ? "locked" : "refused", id);
            std::fflush(stdout);
            char c;
            while (::read(0, &c, 1) > 0) {
            }
        }
    }
    eqir::ShutdownDatabaseEngine();
    return rc;
}
