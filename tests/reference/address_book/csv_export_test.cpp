/*
 * Checks the address book's CSV export: the exact text ExportText builds from seeded contacts and
 * roles, that both the import's own CSV reader and Python's csv module read that text back field
 * for field, and the save-dialog flow in which ExportStart opens the dialog and ExportContacts
 * writes the file into the work folder for the client to fetch. The fixture inserts Contact and
 * CRegInfo rows directly with parameterised SQL. Each test seeds rows, calls the export functions,
 * and compares their output items or the written files.
 */
#include "reference/address_book/csv_export.h"

#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "reference/address_book/csv_text.h"
#include "reference/reference_fixture.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <sstream>

namespace eqir::test {
namespace {

class CsvExportTest : public ReferenceSessionTest {
protected:
    CsvExportTest() {
        reference->CreateAddressLists();
        user->Options->WorkFolder = root.File("data/temp/session/work");
    }

    // Every contact gets CNamQual 'F' and CCountryInc 'XX'. That is why each exported row has F as
    // First Name and XX under the country of incorporation.
    void Contact(int id, int kind, const std::string& last, const std::string& country,
                 const std::string& region, const std::string& keyWord, const std::string& street,
                 const std::string& city, const std::string& nationality) {
        Exec("INSERT INTO Contact (CPers_ID, CNamTyp, CNamLegl, CNamQual, CCountry, CRegion, "
             "CKeyWord, CStreetDtls, CCity, CNatio, CCountryInc) VALUES (:I, :K, :L, 'F', :C, "
             ":R, :W, :S, :Y, :N, 'XX')",
             {{"I", Variant(id)},
              {"K", Variant(kind)},
              {"L", Variant(last)},
              {"C", Variant(country)},
              {"R", Variant(region)},
              {"W", Variant(keyWord)},
              {"S", Variant(street)},
              {"Y", Variant(city)},
              {"N", Variant(nationality)}});
    }

    // n becomes CRegNo_ID, and the export lists roles in that order as route|role|number triples.
    // In GoldenFile, the n=0 role (route 2, role 1, "R1") comes before the n=1 role (route 1, role
    // 2, "B-2").
    void Role(int id, int n, int route, int role, const std::string& number) {
        Exec("INSERT INTO CRegInfo (CPers_ID, CRegNo_ID, CRoute, CRole, CRegNo) VALUES (:I, :N, "
             ":R, :O, :G)",
             {{"I", Variant(id)},
              {"N", Variant(n)},
              {"R", Variant(route)},
              {"O", Variant(role)},
              {"G", Variant(number)}});
    }
};

// Twenty-seven column names separated by ';' and ended by CR LF. Every data row must have the same
// field count.
const char* const Header =
    "Person Type;Last Name;First Name;Middle Name;Title;Country;Region;Address1;Address2;"
    "District;Street;City;Postal Code;Last Name (National);First Name (National);Address "
    "(National);Street (National);City (National);State of Nationality;State of Residence;"
    "Corporate body Country of incorporation;Corporate body State of incorporation;Telephone;"
    "Facsimile;e-mail;Role;Category\r\n";

// Contact 1's last name holds the separator, so it is quoted. Its CR LF keyword splits into
// Address1 "PO Box 1" and Address2 "Tower", and GB becomes "United Kingdom". Contact 2's street
// "l1\r\nl2" is written quoted with a bare LF, its city "a\nb" is left unquoted, and the unknown
// nationality QQ leaves its column empty. Contact 3's quotes are doubled, LND becomes London, and
// the role field is quoted because "A;B" holds the separator. Kind 1 prints as Legal and kind 2 as
// Natural.
TEST_F(CsvExportTest, GoldenFile) {
    Contact(1, 1, "Acme; Ltd", "GB", "ZZZ", "PO Box 1\r\nTower", "1 Main St", "Leeds", "GB");
    Role(1, 1, 1, 2, "B-2");
    Role(1, 0, 2, 1, "R1");
    Contact(2, 2, "Dupont", "FR", "Alsace", "", "l1\r\nl2", "a\nb", "QQ");
    Contact(3, 2, "Say \"hi\"", "GB", "LND", "Only line", "", "", "");
    Role(3, 0, 1, 1, "A;B");
    user->Language = 4;
    const std::string text = ExportText(*user, *reference->RoleList, ';');
    EXPECT_EQ(text,
              std::string(Header) +
                  "Legal;\"Acme; Ltd\";F;;;United Kingdom;ZZZ;PO Box 1;Tower;;1 Main St;Leeds;;;;;"
                  ";;United Kingdom;;XX;;;;;PCT route|Applicant (EP route)|R1|EP route|"
                  "Representative|B-2;\r\n"
                  "Natural;Dupont;F;;;France;Alsace;;;;\"l1\nl2\";a\nb;;;;;;;;;XX;;;;;;\r\n"
                  "Natural;\"Say \"\"hi\"\"\";F;;;United Kingdom;London;Only line;;;;;;;;;;;;;XX;"
                  ";;;;\"EP route|Applicant|A;B\";\r\n");
    // The session's language is back after the English look-ups.
    EXPECT_EQ(user->Language, 4);

    // What the export writes the import's reader takes apart again.
    const TCsvText csv = TCsvText::Parse(text);
    ASSERT_EQ(csv.Lines.size(), 4u);
    EXPECT_EQ(CsvFieldCount(csv.Lines[0], ';'), 27);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(CsvFieldCount(csv.Lines[i], ';'), 27) << i;
    // CsvField counts from 1 here: field 11 is Street and field 26 is Role. Dequoting turns the
    // written bare LF back into CR LF.
    EXPECT_EQ(CsvDequote(CsvField(csv.Lines[2], 11, ';')), "l1\r\nl2");
    EXPECT_EQ(CsvDequote(CsvField(csv.Lines[3], 26, ';')), "EP route|Applicant|A;B");
}

/// The rows python3's csv.reader reads from a file, each field as it reads it.
std::vector<std::vector<std::string>> PythonRows(const std::string& path, char separator) {
    // Each row prints as its field count followed by each field in hex. Separators, quotes and
    // line breaks inside values therefore cannot disturb the parsing below. strict=True makes
    // malformed quoting raise, which gives a non-zero exit.
    const std::string script =
        "import csv,sys\n"
        "with open(sys.argv[1],newline='',encoding='utf-8') as f:\n"
        "    for row in csv.reader(f,delimiter=sys.argv[2],strict=True):\n"
        "        print(str(len(row))+''.join(' '+x.encode('utf-8').hex() for x in row))\n";
    std::string output;
    // This needs python3 at /usr/bin. A non-zero exit fails the test and prints whatever the
    // script wrote.
    EXPECT_EQ(RunProgramOutput({"/usr/bin/python3", "-c", script, path, std::string(1, separator)}, output),
              0)
        << output;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row;
        // For example, the row ["A",""] prints "2 41 ". The first pass takes "41" between the
        // spaces at 1 and 4. The second pass finds no further space, so substr from 5 gives the
        // empty field.
        std::size_t at = line.find(' ');
        const std::size_t count = std::stoul(line.substr(0, at));
        while (row.size() < count) {
            const std::size_t end = line.find(' ', at + 1);
            const std::string hex = line.substr(at + 1, end - at - 1);
            std::string field;
            // Each pair of hex digits becomes one byte, so UTF-8 sequences come back byte for
            // byte.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                field += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            row.push_back(field);
            at = end;
        }
        rows.push_back(row);
    }
    return rows;
}

// The values mix separators, doubled quotes, CR LF inside address and street, a lone quote, a
// comma and UTF-8 letters. Both readers must agree on all of them.
TEST_F(CsvExportTest, PythonsCsvReaderReadsTheExportRowForRow) {
    Contact(1, 1, "Acme; \"Big\" Ltd", "GB", "LND", "PO Box 1\r\nTower", "1 Main St\r\nFlat 2",
            "Leeds", "FR");
    Contact(2, 2, "5\" floppy", "FR", "", "", "\"quoted\"", "a,b", "");
    Contact(3, 2, "M\xC3\xBCller", "DE", "", "\r\n", "", "K\xC3\xB6ln", "DE");
    Role(1, 0, 1, 2, "A;1");
    const std::string text = ExportText(*user, *reference->RoleList, ';');
    test::TempDir dir;
    const std::string path = dir.Write("book.csv", text);

    const std::vector<std::vector<std::string>> rows = PythonRows(path, ';');
    ASSERT_EQ(rows.size(), 4u);
    // Row for row what the import's reader takes from the file, line breaks as written (LF).
    const TCsvText csv = TCsvText::Parse(text);
    ASSERT_EQ(csv.Lines.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::vector<std::string> ours;
        for (std::string_view field : CsvFields(csv.Lines[r], ';')) {
            std::string value;
            // Dequoting gives line breaks as CR LF, while Python keeps the LF the export wrote.
            // Dropping CR makes the two comparable.
            for (char ch : CsvDequote(field))
                if (ch != '\r')
                    value += ch;
            ours.push_back(value);
        }
        EXPECT_EQ(ours, rows[r]) << r;
        EXPECT_EQ(rows[r].size(), 27u) << r;
    }
    // And the values themselves, as the book holds them with CR LF written as LF.
    EXPECT_EQ(rows[1][1], "Acme; \"Big\" Ltd");
    EXPECT_EQ(rows[1][7], "PO Box 1");
    EXPECT_EQ(rows[1][8], "Tower");
    EXPECT_EQ(rows[1][10], "1 Main St\nFlat 2");
    EXPECT_EQ(rows[1][25], "EP route|Representative|A;1");
    EXPECT_EQ(rows[2][1], "5\" floppy");
    EXPECT_EQ(rows[2][10], "\"quoted\"");
    EXPECT_EQ(rows[2][11], "a,b");
    EXPECT_EQ(rows[3][1], "M\xC3\xBCller");
    EXPECT_EQ(rows[3][11], "K\xC3\xB6ln");
}

TEST_F(CsvExportTest, NothingToExport) {
    ExportStart(*reference->AddrList);
    EXPECT_EQ(Last("Client._ShowMessage"), "Warning<|>There is nothing to export.<|>0<|>&OK<|>");
    EXPECT_EQ(Last("SaveDialog._Execute"), "<none>");
}

// ExportStart must emit the dialog set-up in exactly this order. Its _Execute names
// ExportContacts' event as the event that answers the dialog.
TEST_F(CsvExportTest, DialogThenFileIntoTheWorkFolder) {
    Contact(1, 1, "Acme", "DE", "", "", "", "", "");
    const int from = user->Output.Count();
    ExportStart(*reference->AddrList);
    EXPECT_EQ(OutputFrom(from),
              (std::vector<std::string>{
                  "Client._Create=Te3_SaveDialog<|>nil<|>SaveDialog", "SaveDialog.DefaultExt=csv",
                  "SaveDialog.Filter=CSV files (*.csv)|*.csv",
                  "SaveDialog.InitialDir=" + user->Options->ReadUserValue("WorkDirExport"),
                  "SaveDialog.Files=", "SaveDialog.Options=524294",
                  "SaveDialog._Execute=FMFrmAddrBook_mniABExport2_OnClick"}));

    struct Case {
        const char* Shows;
        const char* ModalResult;
        const char* Files;
        const char* Written;
    };
    // Only the name part of the chosen path is used for the server file, so "..\..\book.csv" still
    // lands inside the work folder and forward slashes split too. "C:\out\.." has no file name and
    // writes nothing.
    const Case cases[] = {
        {"cancelled", "False", "C:\\out\\book.csv", nullptr},
        {"a name that is no file", "True", "C:\\out\\..", nullptr},
        {"the name part only", "True", "C:\\out\\..\\..\\book.csv", "book.csv"},
        {"a forward-slash path", "True", "D:/x/other.csv", "other.csv"},
    };
    for (const Case& c : cases) {
        // Clearing the work folder and output before each case means exists() and Last see only
        // that case's write.
        std::filesystem::remove_all(user->Options->WorkFolder);
        user->SetInput("ModalResult", Variant(c.ModalResult));
        user->SetInput("Files", Variant(c.Files));
        user->Output.Clear();
        ExportContacts(*reference->AddrList, *reference->RoleList);
        if (!c.Written) {
            EXPECT_EQ(Last("Client._ReceiveFile"), "<none>") << c.Shows;
            EXPECT_FALSE(std::filesystem::exists(user->Options->WorkFolder + "/book.csv"));
            continue;
        }
        const std::string server = user->Options->WorkFolder + "/" + c.Written;
        // The client is told to receive the file at the path it chose, from the server path, and
        // then to raise the third export event.
        EXPECT_EQ(Last("Client._ReceiveFile"),
                  std::string(c.Files) + "<|>" + server + "<|>FMFrmAddrBook_mniABExport3_OnClick")
            << c.Shows;
        EXPECT_TRUE(std::filesystem::exists(server)) << c.Shows;
    }

    // Without the export right the answer writes nothing.
    Grant({});
    std::filesystem::remove_all(user->Options->WorkFolder);
    user->SetInput("ModalResult", Variant("True"));
    user->SetInput("Files", Variant("C:\\out\\book.csv"));
    user->Output.Clear();
    ExportContacts(*reference->AddrList, *reference->RoleList);
    EXPECT_EQ(Last("Client._ReceiveFile"), "<none>");
    EXPECT_NE(Last("Client._ShowMessage"), "<none>");
}

} // namespace
} // namespace eqir::test
