// Two servers on one database: A is killed once the office's receipt passed its check and went
// into the send record. B's user sending the application is told that it was filed and not sent
// again, and, when the receipt is of a package other than the one signed now, that the office
// has the package sent then and the changes signed since were not sent.

#include "main/two_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eqir::test {
namespace {

TEST(TwoServersSettling, TheSendThatSettlesTellsTheUserWhatTheOfficeHas) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    struct Case {
        const char* Name;
        bool ChangedSince;
        std::string Told;
    };
    const Case cases[] = {
        {"the package signed now", false,
         " is stored with the application now. It was not sent again."},
        {"a package signed since", true,
         ": its receipt is stored with the application now, which is filed. The changes signed "
         "since were not sent."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTwoServers two(server, TZazeType::End);
        ASSERT_TRUE(two.Started());
        ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached the goodbye";
        ASSERT_EQ(two.Record(), "received");
        ASSERT_TRUE(two.KillA()) << "A's connection outlived A";
        two.office.Release();
        {
            // A known start to read in the text; the record's transmission was of a package the
            // user signed before this one when the case says so.
            auto db = two.road.Connect();
            ASSERT_TRUE(db->ExecSQL("UPDATE SENDRECORD SET STARTED = CAST('2026-12-14 14:00:00' "
                                    "AS TIMESTAMP) WHERE FORMID = 1"));
            if (c.ChangedSince) {
                ASSERT_TRUE(db->ExecSQL("UPDATE SENDRECORD SET PKGDIGEST = 'an earlier package' "
                                        "WHERE FORMID = 1"));
            }
            db->Commit();
        }

        TSendingUser userB(two.portB, two.dirB.File("client"));
        ASSERT_TRUE(userB.Open());
        const std::vector<std::string> boxes = userB.Send();
        const std::string opening =
            c.ChangedSince ? "Information|The office has the package of this application sent at "
                             "2026-12-14 14:00:00"
                           : "Information|The office has this filing: the receipt of its "
                             "transmission started at 2026-12-14 14:00:00";
        ASSERT_EQ(boxes, std::vector<std::string>{opening + c.Told}) << "told, not silent";
        two.ExpectFiledOnce();
        EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
    }
}

} // namespace
} // namespace eqir::test
