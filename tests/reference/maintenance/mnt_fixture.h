/*
 * Builds, for each test, a session whose database holds code tables for the maintenance viewer,
 * then makes the data dictionary over them and keeps the session's maintenance state in `state`.
 * AddTable stores a table's name and statement, AddColumns its dictionary columns and AddItem its
 * dated rows, with column and item ids taken from counters that keep rising across calls. OpenTree
 * builds the tree over that state. Tests then read grid cells through Rows and output items
 * through IndexOf and Has, passing a value from Mark so that only output written after it is
 * searched.
 */
#pragma once
/// A session with code tables for the maintenance viewer: every control type, rows valid at
/// two dates, tables the tree must leave out, a table whose statement the dictionary refuses,
/// and combo boxes whose referenced tables or columns are missing.

#include "data/fq_database.h"
#include "platform/sysutils.h"
#include "reference/maintenance/mnt_tree.h"
#include "reference/maintenance/mnt_viewer.h"
#include "reference/reference_fixture.h"
#include "support/scripted_client.h"

#include <string>
#include <vector>

namespace eqir::test {

/// One dictionary column: name, control type, visible, label and box of the detail panel,
/// and for a combo box its referenced table, display columns and key column.
struct TMntColumn {
    std::string Name;
    // Written to TCTYPECONTROL; the seeded combo boxes, the only columns given a referenced table,
    // use 5.
    int Type = 1;
    bool Visible = true;
    // Box of the detail panel, written to TCLARGETOP, TCLARGELEFT, TCLARGEHEIGHT and TCLARGEWIDTH;
    // the grid width is not taken from here but from the name's length.
    int Top = 0, Left = 60, Height = 20, Width = 100;
    // Written to ID_TABLENAME2; 0 when the column references no table.
    int Table2 = 0;
    // Name2 lists display columns split by ";", as in "Code;Name"; NameKey names the key column of
    // the referenced table.
    std::string Name2 = {}, NameKey = {};
    // Stored as "1" or "0" in TCMULTILANG. In aggregate order {"Name", 1, true, 60, 60, 20, 200,
    // 0, "", "", true} sets Top 60, Left 60, Height 20, Width 200, no referenced table, and
    // MultiLang.
    bool MultiLang = false;
};

class MntViewerTest : public ReferenceSessionTest {
protected:
    /// The rows of "fmColors" valid today, in order.
    static constexpr int ColorRows = 9;

    // The dictionary is built only after SeedViewerTables has written its rows, and the state is
    // read last, once the dictionary exists.
    MntViewerTest() {
        user->SetLanguage(3);
        user->MntConstants = std::make_unique<TMntConstants>();
        // Only the two keys of "Red" get a translation, "Rot" for the grid cell and "Rot!" for the
        // caption, so a test can tell which path translated a value; every other key keeps its
        // default.
        dicts.OnTranslateDBKey = [](const std::string& key, const std::string& def, int) {
            if (key == "DB.LibMnt.FMFrmMnt.DrawCell.Red")
                return std::string("Rot");
            if (key == "DB.LibMnt.FMFrmMnt.Edit.Caption.1.Red")
                return std::string("Rot!");
            return def;
        };
        dicts.OnTranslateKey = [](const std::string& key, const std::string& def, int, int) {
            return key == "Colour_codes" ? std::string("Farbcodes") : def;
        };
        SeedViewerTables();
        user->DataDictionary = std::make_unique<TFQDataBase>(Now(), user->Database.get());
        state = MntStateOf(*user);
    }

    void AddTable(int id, int localize, const std::string& name, const std::string& display,
                  const char* maintenance, bool multiLang, const std::string& select) {
        Exec("INSERT INTO TABLENAME3 (ID_TABLENAME, ID_LOCALIZE, TNSMALLNAME, DATEB, DATEE) "
             "VALUES (:I, :L, :N, '2000-01-01', '2100-01-01')",
             {{"I", Variant(id)}, {"L", Variant(localize)}, {"N", Variant(name)}});
        Exec("INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, TNMAINTENANCE, "
             "TNMULTILANG, FQSELECT, DATEB, DATEE) VALUES (:I, :I, :D, :M, :ML, :S, "
             "'2000-01-01', '2100-01-01')",
             {{"I", Variant(id)},
              {"D", Variant(display)},
              {"M", Variant(maintenance)},
              {"ML", Variant(multiLang ? "1" : "0")},
              {"S", Variant(select)}});
    }

    // Each column takes the next columnId. The grid label is "Grid " plus the name and the grid
    // width ten per character, so "Country" gets width 70; the panel label is "Label " plus the
    // name.
    void AddColumns(int table, const std::vector<TMntColumn>& columns) {
        for (const TMntColumn& c : columns)
            Exec("INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, TCSMALLLABEL, "
                 "TCSMALLWIDTH, TCLARGELABEL, TCLARGEWIDTH, TCVISIBLE, TCTYPECONTROL, "
                 "TCLARGETOP, TCLARGELEFT, TCLARGEHEIGHT, ID_TABLENAME2, TCNAME2, TCNAMEKEY, "
                 "TCMULTILANG, DATEB, DATEE) VALUES (:I, :T, :N, :SL, :SW, :LL, :W, :V, :C, "
                 ":TOP, :LEFT, :H, :T2, :N2, :K, :ML, '2000-01-01', '2100-01-01')",
                 {{"I", Variant(++columnId)},
                  {"T", Variant(table)},
                  {"N", Variant(c.Name)},
                  {"SL", Variant("Grid " + c.Name)},
                  {"SW", Variant(static_cast<int>(c.Name.size()) * 10)},
                  {"LL", Variant("Label " + c.Name)},
                  {"W", Variant(c.Width)},
                  {"V", Variant(c.Visible ? "1" : "0")},
                  {"C", Variant(c.Type)},
                  {"TOP", Variant(c.Top)},
                  {"LEFT", Variant(c.Left)},
                  {"H", Variant(c.Height)},
                  {"T2", Variant(c.Table2)},
                  {"N2", Variant(c.Name2)},
                  {"K", Variant(c.NameKey)},
                  {"ML", Variant(c.MultiLang ? "1" : "0")}});
    }

    /// An item valid from `from` to `to` (ISO dates): code, name and value columns 1 to 5.
    void AddItem(int table, const std::string& from, const std::string& to,
                 const std::vector<std::string>& values) {
        std::vector<std::string> v = values;
        // Pads a short list with empty strings and drops anything past seven, so {"O1", "Old one",
        // "1"} stores empty text in TIVALUE2 to TIVALUE5.
        v.resize(7);
        // itemId is raised before use, so items are numbered in the order added, which is the
        // order DatedSelect sorts by.
        Exec("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIVALUE1, "
             "TIVALUE2, TIVALUE3, TIVALUE4, TIVALUE5, DATEB, DATEE) VALUES (:ID, :T, :C, :N, "
             ":V1, :V2, :V3, :V4, :V5, :B, :E)",
             {{"ID", Variant(++itemId)},
              {"T", Variant(table)},
              {"C", Variant(v[0])},
              {"N", Variant(v[1])},
              {"V1", Variant(v[2])},
              {"V2", Variant(v[3])},
              {"V3", Variant(v[4])},
              {"V4", Variant(v[5])},
              {"V5", Variant(v[6])},
              {"B", Variant(from)},
              {"E", Variant(to)}});
    }

    // Names TIVALUE1 to TIVALUE5 as Active, Kind, Note, Country and Type_, and keeps rows with
    // DATEB <= date < DATEE. A row from 2020-01-01 to 2025-01-01 shows at 2024-06-01 but not at
    // 2025-01-01, because the end is exclusive.
    static std::string DatedSelect(int table) {
        return "SELECT TICODE AS Code, TINAME AS Name, TIVALUE1 AS Active, TIVALUE2 AS Kind, "
               "TIVALUE3 AS Note, TIVALUE4 AS Country, TIVALUE5 AS Type_ FROM TABLEITEM WHERE "
               "ID_TABLENAME = " +
               std::to_string(table) +
               " AND DATEB <= :DateMaintenance AND DATEE > :DateMaintenance ORDER BY "
               "ID_TABLEITEM";
    }

    void SeedViewerTables() {
        // Every control type; rows of today and rows of 2024.
        AddTable(501, 0, "fmColors", "Colour codes", "1", true, DatedSelect(501));
        AddColumns(501, {{"Code", 1, true, 20, 60},
                         {"Name", 1, true, 60, 60, 20, 200, 0, "", "", true},
                         {"Active", 3, true, 100, 60},
                         {"Country", 5, false, 140, 60, 20, 100, 302, "Code;Name", "Code"},
                         {"Note", 7, true, 180, 60, 60, 300},
                         {"Kind", 2, true, 250, 60}});
        // Rows starting at `now` run to 2100; rows ending at `now` are gone from 2025-01-01 on.
        const std::string now = "2025-01-01", end = "2100-01-01";
        AddItem(501, now, end, {"R", "Red", "1", "k1", "line1\r\nline2\tx", "AT"});
        AddItem(501, now, end, {"G", "Green", "0", "", "", "ZZ"});
        AddItem(501, now, end, {"B", "Blue", "t", "", "n", "DE"});
        AddItem(501, now, end, {"Y", "Yellow", "", "", "", ""});
        // R, G, B and Y are rows 1 to 4, so C5 to C9 bring the valid rows to ColorRows, 9.
        for (int i = 5; i <= ColorRows; ++i)
            AddItem(501, now, end, {"C" + std::to_string(i), "Colour " + std::to_string(i)});
        // The only two rows valid at 2024-06-01, since every other row of 501 starts at `now`.
        AddItem(501, "2020-01-01", now, {"O1", "Old one", "1"});
        AddItem(501, "2020-01-01", now, {"O2", "Old two", "0"});
        AddTable(502, 0, "qzOFee", "Fee types", "1", false, DatedSelect(502));
        AddColumns(502, {{"Code", 1, true}, {"Type_", 9, true, 40}});
        // Codes "F", "F0", "F1", "F2" and "F7", each with its text as Type_ (TIVALUE5) and every
        // other value empty.
        for (const char* type : {"", "0", "1", "2", "7"})
            AddItem(502, now, end, {std::string("F") + type, "", "", "", "", "", type});
        AddTable(503, 0, "pctRecO", "Receiving offices", "1", false, DatedSelect(503));
        AddColumns(503, {{"Type_", 9, true, 40}});
        // Three rows with the same code "P", told apart only by Type_.
        for (const char* type : {"", "0", "1"})
            AddItem(503, now, end, {"P", "", "", "", "", "", type});
        // The same translated column in an untranslated table.
        AddTable(504, 0, "fmPlain", "Plain", "1", false, DatedSelect(504));
        AddColumns(504, {{"Name", 1, true, 20, 60, 20, 100, 0, "", "", true}});
        AddItem(504, now, end, {"R", "Red"});
        // Left out of the tree of id 0: not maintained, another application, no name.
        AddTable(505, 0, "fmHidden", "Hidden", "0", false, DatedSelect(505));
        AddTable(506, 7, "fmOffice", "Office table", "1", false, DatedSelect(506));
        AddTable(509, 0, "", "Nameless", "1", false, DatedSelect(509));
        // A statement the dictionary refuses to run.
        AddTable(507, 0, "fmBroken", "Broken", "1", false, "DELETE FROM TABLEITEM");
        // Combo boxes: good, unknown table, a display column and the key column missing.
        AddTable(508, 0, "fmCombos", "Combos", "1", false, DatedSelect(508));
        // Country is well formed; Name references table 999, Kind lists the display column "Nope"
        // and Note has the key "Nope".
        AddColumns(508, {{"Country", 5, true, 20, 60, 20, 100, 302, "Code;Name", "Code"},
                         {"Name", 5, true, 60, 60, 20, 100, 999, "Name", "Code"},
                         {"Kind", 5, true, 100, 60, 20, 100, 302, "Code;Nope", "Code"},
                         {"Note", 5, true, 140, 60, 20, 100, 302, "Name", "Nope"}});
        // Code X; Name, Active, Note and Country are "AT" and Kind is empty.
        AddItem(508, now, end, {"X", "AT", "AT", "", "AT", "AT"});
    }

    TMntTree& OpenTree() {
        // Replaces any earlier tree in the state, so a test that rebuilds the dictionary calls
        // this again to get a tree over it.
        state->Tree = Te3_TreeViewServer::Create<TMntTree>(*user, MntTreeName, *state);
        return *state->Tree;
    }

    /// The cell texts of the grid's rows, columns joined by "|".
    std::vector<std::string> Rows(int rows) {
        std::vector<std::string> out;
        TFQTableList& grid = *state->GridServer;
        // Only visible columns are read, so the invisible Country column of fmColors adds no cell.
        const auto columns = static_cast<int>(state->VisibleColumns.size());
        for (int r = 0; r < rows; ++r) {
            std::string line;
            for (int c = 0; c < columns; ++c) {
                // Each attribute starts unset before GetCell; only the text is used.
                std::int32_t a = GridAttrUnset, b = GridAttrUnset, d = GridAttrUnset;
                std::string text;
                grid.GetCell(c, r, a, b, d, text);
                // No bar before the first cell, so cells "A" and "Item" give "A|Item". `rows` is
                // not checked against the grid's row count.
                line += (c ? "|" : "") + text;
            }
            out.push_back(line);
        }
        return out;
    }

    /// The position of an OUTPUT item "name=value" from `from` on; -1 when absent.
    int IndexOf(const std::string& item, int from = 0) const {
        // Searches only items from `from` on but returns their position in the whole output: a
        // match at i 2 from 5 gives 7.
        const std::vector<std::string> items = OutputFrom(from);
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i] == item)
                return from + static_cast<int>(i);
        return -1;
    }
    bool Has(const std::string& item, int from = 0) const { return IndexOf(item, from) >= 0; }
    // The current output length; passing it later as `from` limits a search to items written after
    // this call.
    int Mark() const { return static_cast<int>(OutputFrom(0).size()); }

    TConstMntE* state = nullptr;
    // Counts across every AddColumns call, so TABLECOLUMN ids stay distinct between tables.
    int columnId = 0;
    TScriptedClient client{*user};
};

} // namespace eqir::test
