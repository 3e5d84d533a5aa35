/*
 * Drives the certificate chooser through an ExecutorTest fixture. In that fixture a client sends
 * named events with inputs and keeps a history of each exchange's output. A certificate list
 * arriving from the client is stored in the session state. With several entries it opens the
 * chooser modally; with one the certificate is taken at once. The chooser then runs in order:
 * OnCreate builds the TCertificatesList grid, OnInitGrid sends its columns and row count, and
 * OnShow and double clicks set State().CertificateIndex from an entry's first field. OnDestroy
 * frees the grid. Tests read cells straight from the grid to see how entries are decoded.
 */
#include "filing/executor/executor_fixture.h"
#include "filing/screens/certificate_chooser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eqir::test {
namespace {

/// One certificate entry as the client sends it (fields joined by CR LF).
std::string ClientEntry(const std::string& index, const std::string& usage,
                        const std::string& subject, const std::string& issuer) {
    // The fifth field is a fixed "note"; callers join entries with "<|>", and the state later
    // holds each CR LF as "||".
    return index + "\r\n" + usage + "\r\n" + subject + "\r\n" + issuer + "\r\nnote";
}

class CertificateChooserTest : public ExecutorTest {
protected:
    // Registers the chooser form so the FMFrmCert events find a screen to run on.
    CertificateChooserTest() { host.AddScreen(std::make_unique<TFormCert>()); }

    /// The certificate list arriving while a signing dialog chooses (operation 10).
    std::vector<TOutputItem> Arrive(const std::string& list) {
        State().Operation = 10;
        return client->Send("FMFrmMain_Sign_OnCertificateList",
                            {{"Error", "False"}, {"CertList", list}});
    }
    /// The chooser made and its grid set up as the client does it; the set-up's OUTPUT (booleans
    /// as the wire carries them, "1" and "0").
    std::vector<std::string> OpenChooser() {
        client->Send("FMFrmCert_OnCreate");
        // Pending output from the create is cleared so only the grid set-up reaches the returned
        // list.
        user->Output.Clear();
        client->Send("DLS_CertificatesList_OnInitGrid", {{"Table", "sgdBrowse"}});
        // History().back() is the exchange just sent, OnInitGrid.
        return Items(client->History().back().Output);
    }
    static std::vector<std::string> Items(const std::vector<TOutputItem>& output) {
        std::vector<std::string> items;
        for (const TOutputItem& item : output)
            items.push_back(item.Name + "=" + item.Value);
        return items;
    }
    TCertificatesList& Grid() {
        // A grid of another type makes the reference dynamic_cast throw std::bad_cast, which fails
        // the test.
        return dynamic_cast<TCertificatesList&>(*Executor().CertificatesGrid);
    }
    std::string Cell(int column, int row) {
        // The attribute outputs start unset and are ignored; only the text is checked.
        std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
        std::string text;
        Grid().GetCell(column, row, a1, a2, a3, text);
        return text;
    }
};

TEST_F(CertificateChooserTest, TheProgramRegistersTheChooserScreen) {
    const TScreenFactory* factory = fakes.Services.FindScreen("fmfrmcert");
    ASSERT_NE(factory, nullptr);
    std::unique_ptr<TServerForm> form = (*factory)();
    EXPECT_NE(dynamic_cast<TFormCert*>(form.get()), nullptr);
}

// Display order is Digital Signature (128), Key encipherment (32), Data encipherment (16), Non
// repudiation (64), not bit order: 192 = 128 + 64 shows the first and last, and 255 lists all four
// in that order. Only the low eight bits count, so -1 shows all four, while text that is no number
// and an empty field show nothing.
TEST_F(CertificateChooserTest, KeyUsageShowsTheLowEightBitsInDisplayOrder) {
    struct Case {
        const char* usage;
        const char* text;
    };
    const Case cases[] = {
        {"192", "Digital Signature, Non repudiation"},
        {"48", "Key encipherment, Data encipherment"},
        {"0", ""},
        {"255", "Digital Signature, Key encipherment, Data encipherment, Non repudiation"},
        {"300", "Key encipherment"}, // 300 & 255 = 44: bit 32 and two bits without a text
        {"-1", "Digital Signature, Key encipherment, Data encipherment, Non repudiation"},
        {"128", "Digital Signature"},
        {"x", ""},
        {"", ""},
    };
    std::string list;
    // The separator goes only between entries; every entry uses index 1, so only the usage field
    // differs from row to row.
    for (const Case& c : cases)
        list += (list.empty() ? "" : "<|>") + ClientEntry("1", c.usage, "s", "i");
    Arrive(list);
    OpenChooser();
    // An entry whose usage is not a number still gets its row.
    ASSERT_EQ(Grid().RowCount(), static_cast<int>(std::size(cases)));
    for (int row = 0; row < Grid().RowCount(); ++row)
        EXPECT_EQ(Cell(0, row), cases[row].text) << cases[row].usage;
}

TEST_F(CertificateChooserTest, SeveralCertificatesOpenTheChooserWithTheirCells) {
    const std::vector<TOutputItem> output =
        Arrive(ClientEntry("7", "192", "CN=Ann", "CN=CA 1") + "<|>" +
               ClientEntry("3", "48", "CN=Bob", "CN=CA 2") + "<|>" +
               ClientEntry("x", "16", "CN=Cid", "CN=CA 3"));
    // Several entries answer only with the modal chooser and the callback that ends it.
    EXPECT_EQ(Items(output), (std::vector<std::string>{
                                 "Client._CreateFormModal=FMCert<|>FMFrmCert",
                                 "FMFrmCert._ShowModal=FMFrmSignApp_FrmL_Sign_EndFormCert"}));
    EXPECT_TRUE(State().CertificateDialog);
    // CR LF between the fields arrived as "||".
    EXPECT_EQ(State().CertificateList.find('\r'), std::string::npos);

    client->Send("FMFrmCert_OnCreate");
    const std::vector<TOutputItem>& created = client->History().back().Output;
    ASSERT_FALSE(created.empty());
    // The create ends by binding the grid to the CertificatesList data list.
    EXPECT_EQ(created.back().Name, "sgdBrowse.DataList");
    EXPECT_EQ(created.back().Value, "CertificatesList");

    client->Send("DLS_CertificatesList_OnInitGrid", {{"Table", "sgdBrowse"}});
    // The booleans go out as 0 and 1, and the row count equals the number of entries.
    EXPECT_EQ(Items(client->History().back().Output),
              (std::vector<std::string>{
                  "sgdBrowse.RowSelect=0", "sgdBrowse.ScaleCol=1", "sgdBrowse.ColCount=3",
                  "sgdBrowse.TitleVisible=1", "sgdBrowse.Columns[0].Title.Caption=Key Usage",
                  "sgdBrowse.Columns[1].Title.Caption=Subject",
                  "sgdBrowse.Columns[2].Title.Caption=Issuer", "sgdBrowse.Columns[0].Width=4",
                  "sgdBrowse.Columns[1].Width=5", "sgdBrowse.Columns[2].Width=6",
                  "sgdBrowse._ReDrawSize=1", "sgdBrowse.EmptyGrid=0", "sgdBrowse._RowCount=3"}));
    // A fourth column past ColCount 3 reads as empty, like any row outside 0 to 2.
    const std::vector<std::vector<std::string>> cells = {
        {"Digital Signature, Non repudiation", "CN=Ann", "CN=CA 1", ""},
        {"Key encipherment, Data encipherment", "CN=Bob", "CN=CA 2", ""},
        {"Data encipherment", "CN=Cid", "CN=CA 3", ""},
    };
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_EQ(Cell(column, row), cells[row][column]) << row << "," << column;
    for (int column = 0; column < 3; ++column) {
        EXPECT_EQ(Cell(column, 3), "") << "past the last row";
        EXPECT_EQ(Cell(column, -1), "") << "before the first row";
    }

    // Showing selects the first row at once.
    State().CertificateIndex = -1;
    client->Send("FMFrmCert_OnShow");
    // 7 is the first field of the first entry.
    EXPECT_EQ(State().CertificateIndex, 7);

    struct Click {
        const char* row;
        int index; // after the click, starting from 99
    };
    // Rows outside 0 to 2, text, a number above the int32 range, an empty row and a decimal all
    // leave the index at 99.
    const Click clicks[] = {
        {"1", 3}, {"2", 1}, // field 0 "x" is no number: index 1
        {"0", 7}, {"-1", 99}, {"3", 99}, {"x", 99}, {"2147483648", 99}, {"", 99}, {"1.0", 99},
    };
    for (const Click& c : clicks) {
        State().CertificateIndex = 99;
        client->Send("FMFrmCert_sgdBrowse_OnDLClick", {{"sgdBrowse._Row", c.row}});
        EXPECT_EQ(State().CertificateIndex, c.index) << "row " << c.row;
    }

    client->Send("FMFrmCert_OnDestroy");
    // Destroy clears the executor's grid pointer and tells the client to free the list.
    EXPECT_EQ(Executor().CertificatesGrid, nullptr);
    EXPECT_TRUE(Has(Items(client->History().back().Output), "CertificatesList._Free="));
    // Without a grid a click selects nothing.
    State().CertificateIndex = 99;
    client->Send("FMFrmCert_sgdBrowse_OnDLClick", {{"sgdBrowse._Row", "0"}});
    EXPECT_EQ(State().CertificateIndex, 99);
}

// With no list the set-up flags an empty grid and sends no row count, and OnShow has no first row
// to take.
TEST_F(CertificateChooserTest, AnEmptyListShowsAnEmptyGridWithoutRowCount) {
    State().CertificateList.clear();
    const std::vector<std::string> setUp = OpenChooser();
    EXPECT_TRUE(Has(setUp, "sgdBrowse.EmptyGrid=1"));
    for (const std::string& item : setUp)
        EXPECT_EQ(item.find("_RowCount"), std::string::npos) << item;
    State().CertificateIndex = 4;
    client->Send("FMFrmCert_OnShow");
    EXPECT_EQ(State().CertificateIndex, 4);
}

TEST_F(CertificateChooserTest, OneCertificateIsTakenWithoutTheChooser) {
    int exits = 0;
    std::string modalResult;
    // A plain form carries the signing dialog's end handler, so the test can count its calls and
    // capture the ModalResult it receives.
    host.AddScreen(std::make_unique<TServerForm>())
        .RegisterHandler("FMFrmSignApp_FrmL_Sign_EndFormCert", [&](TServerUser& session) {
            ++exits;
            modalResult = session.GetInputStr("ModalResult");
        });
    State().CertificateDialog = true;
    const std::vector<TOutputItem> output = Arrive(ClientEntry("5", "192", "CN=Ann", "CN=CA"));
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(modalResult, "True");
    EXPECT_EQ(State().CertificateIndex, 5);
    EXPECT_FALSE(State().CertificateDialog);
    for (const TOutputItem& item : output)
        EXPECT_EQ(item.Name.find("FMFrmCert"), std::string::npos) << item.Name;
}

TEST_F(CertificateChooserTest, DefaultListKeepsTheStoredList) {
    // The stored list uses "||" between fields, the form a list arriving with CR LF is kept in.
    State().CertificateList = "1||128||CN=Kept||CN=CA";
    // Each spelling of the keyword, in any of these cases, keeps the stored list instead of
    // replacing it.
    for (const char* list : {"default list", "DEFAULT LIST", "Default List"}) {
        Arrive(list);
        EXPECT_EQ(State().CertificateList, "1||128||CN=Kept||CN=CA") << list;
    }
}

TEST_F(CertificateChooserTest, ALongListIsPagedFromTheEntriesOfSetUp) {
    std::string list;
    // Entry i gets index i + 1 and subject CN=Holder i, so row 999 holds index 1000.
    for (int i = 0; i < 1000; ++i)
        list += (i ? "<|>" : "") + ClientEntry(std::to_string(i + 1), "128",
                                               "CN=Holder " + std::to_string(i), "CN=CA");
    Arrive(list);
    OpenChooser();
    EXPECT_EQ(Grid().RowCount(), 1000);
    EXPECT_EQ(Cell(1, 999), "CN=Holder 999");
    EXPECT_EQ(Cell(1, 1000), "");
    // A double click on the last row selects its index, 1000.
    client->Send("FMFrmCert_sgdBrowse_OnDLClick", {{"sgdBrowse._Row", "999"}});
    EXPECT_EQ(State().CertificateIndex, 1000);
    // A second create without a destroy replaces the grid instead of leaking its list.
    client->Send("FMFrmCert_OnCreate");
    // The rebuilt grid holds the same 1000 rows.
    EXPECT_EQ(Grid().RowCount(), 1000);
}

} // namespace
} // namespace eqir::test
