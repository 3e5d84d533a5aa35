// What a road says of a settle: the package filed then named when the one signed now differs,
// and only then; a database's message with a sentence after it ends with one full stop.

#include "filing/transmission/ledger/settle_notice.h"
#include "foundation/string_utils.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

// SettledText picks one of two texts. It names the changes only when both package identifiers are
// non-empty and differ. An empty identifier on either side gives the plain filed text, and an
// empty start time drops the "at …" clause from whichever text is chosen.
TEST(SettleNoticeTest, TheChangesAreNamedOnlyWhenBothPackagesAreKnownAndDiffer) {
    const std::string filed = "The office has this filing: the receipt of its transmission started "
                              "at 2026-12-14 14:00:00 is stored with the application now. It was "
                              "not sent again.";
    const std::string changed =
        "The office has the package of this application sent at 2026-12-14 14:00:00: its "
        "receipt is stored with the application now, which is filed. The changes signed since "
        "were not sent.";
    struct Case {
        const char* Name;
        TSettledTransmission Settled;
        const char* SignedNow;
        std::string Text;
    };
    // Cases three and four show that an unknown package on either side, "" signed now or "" sent
    // then, gives the filed text. The remaining identifier is not compared with anything.
    const Case cases[] = {
        {"same package", {"d1", "2026-12-14 14:00:00"}, "d1", filed},
        {"another package", {"d1", "2026-12-14 14:00:00"}, "d2", changed},
        {"package signed now unknown", {"d1", "2026-12-14 14:00:00"}, "", filed},
        {"package sent then unknown", {"", "2026-12-14 14:00:00"}, "d2", filed},
        {"start unknown",
         {"d1", ""},
         "d1",
         "The office has this filing: the receipt of its transmission is stored with the "
         "application now. It was not sent again."},
        {"start unknown, another package",
         {"d1", ""},
         "d2",
         "The office has the package of this application sent: its receipt is stored with the "
         "application now, which is filed. The changes signed since were not sent."},
    };
    // The case name is streamed into each failure so a mismatch says which row broke.
    for (const Case& c : cases)
        EXPECT_EQ(SettledText(c.Settled, c.SignedNow), c.Text) << c.Name;
}

// Only trailing full stops, carriage returns, line feeds and blanks go. Full stops inside the
// text, as in "3.0.1" or " a. b ", stay, as does a leading blank. Repeated trailing stops all go,
// and a lone "." leaves "".
TEST(SettleNoticeTest, AMessageLosesTheFullStopsAndBlanksItEndsWith) {
    struct Case {
        const char* Message;
        const char* Bare;
    };
    const Case cases[] = {
        {"", ""},
        {".", ""},
        {"The disk is full", "The disk is full"},
        {"The disk is full.", "The disk is full"},
        {"It was not sent again..", "It was not sent again"},
        {"lock conflict.\r\n", "lock conflict"},
        {"version 3.0.1", "version 3.0.1"},
        {" a. b ", " a. b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WithoutFullStop(c.Message), c.Bare) << c.Message;
}

} // namespace
} // namespace eqir
