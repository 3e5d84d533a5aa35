#pragma once
/// A logged-in administrator's file-manager session on a fresh database, with the reference
/// state made by the real service and the code tables of the address book seeded as the
/// update import writes them: dictionary rows in TABLENAME3 and QUERYSTATEMENT, items in
/// TABLEITEM.

#include "app/grid_session_fixture.h"
#include "data/fq_database.h"
#include "data/local_query.h"
#include "platform/datetime.h"
#include "reference/reference_services.h"
#include "reference/reference_session.h"

#include <string>
#include <vector>

namespace eqir::test {

/// One item of a code table: code, name and the generic value columns 1 to 5.
struct TCodeItem {
    TCodeItem(std::string code, std::string name, std::string v1 = {}, std::string v2 = {},
              std::string v3 = {}, std::string v4 = {}, std::string v5 = {})
        : Code(std::move(code)), Name(std::move(name)), V1(std::move(v1)), V2(std::move(v2)),
          V3(std::move(v3)), V4(std::move(v4)), V5(std::move(v5)) {}
    std::string Code, Name, V1, V2, V3, V4, V5;
};

class ReferenceSessionTest : public GridSessionTest {
protected:
    ReferenceSessionTest() {
        // Database values have no translation, except one country name; a language other
        // than English marks them, so that a look-up in English shows.
        dicts.OnTranslateDBKey = [](const std::string& key, const std::string& def, int toId) {
            if (key == "DB.fmCntr.Austria")
                return std::string("Oesterreich");
            return toId == 2 ? def : def + " (" + std::to_string(toId) + ")";
        };
        ClearCodeListCaches();
        OpenGridSession();
        SeedCodeTables();
        // The dictionary of the session was read before the tables were added.
        user->DataDictionary = std::make_unique<TFQDataBase>(Now(), user->Database.get());
        // Keys of contacts the tests store themselves stay below the generator's.
        Exec("ALTER SEQUENCE GEN_CONTACT RESTART WITH 1000");
        user->ReferenceState = services.CreateSessionState(*user);
        reference = ReferenceOf(*user);
    }
    ~ReferenceSessionTest() override {
        user.reset();
        ClearCodeListCaches();
    }

    /// A code table whose select reads `columns` (e.g. "TICODE AS Code, TINAME AS Name").
    void AddCodeTable(int id, const std::string& name, const std::string& columns,
                      const std::vector<TCodeItem>& items) {
        Exec("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (:I, :N, "
             "'2000-01-01', '2100-01-01')",
             {{"I", Variant(id)}, {"N", Variant(name)}});
        Exec("INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, "
             "DATEE) VALUES (:I, :I, :N, :S, '2000-01-01', '2100-01-01')",
             {{"I", Variant(id)},
              {"N", Variant(name)},
              {"S", Variant("SELECT " + columns + " FROM TABLEITEM WHERE ID_TABLENAME = " +
                            std::to_string(id) + " ORDER BY ID_TABLEITEM")}});
        for (const TCodeItem& item : items)
            Exec("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIVALUE1, "
                 "TIVALUE2, TIVALUE3, TIVALUE4, TIVALUE5) VALUES (:ID, :T, :C, :N, :V1, :V2, "
                 ":V3, :V4, :V5)",
                 {{"ID", Variant(++itemId)},
                  {"T", Variant(id)},
                  {"C", Variant(item.Code)},
                  {"N", Variant(item.Name)},
                  {"V1", Variant(item.V1)},
                  {"V2", Variant(item.V2)},
                  {"V3", Variant(item.V3)},
                  {"V4", Variant(item.V4)},
                  {"V5", Variant(item.V5)}});
    }

    /// Routes 1, 2, 10 and "x"; roles offered (C01 "1") or not, with and without masks.
    void SeedCodeTables() {
        AddCodeTable(301, "fmPType",
                     "TICODE AS Code, TIVALUE1 AS Route, TIVALUE2 AS Group_, TINAME AS Name, "
                     "TIVALUE3 AS C01, TIVALUE4 AS C02, TIVALUE5 AS Mask",
                     {{"1", "Applicant", "1", "EP route", "1", "0", "rnmUKAN,8"},
                      {"2", "Representative", "1", "EP route", "1", "1", ""},
                      {"3", "Inventor", "1", "EP route", "0", "0", ""},
                      {"5", "Agent", "2", "PCT route", "1", "0", "rnmcds,10,2"},
                      {"6", "Observer", "2", "PCT route", "0", "1", ""},
                      {"8", "Late", "10", "Tenth route", "1", "0", ""},
                      {"9", "Odd", "x", "Odd route", "1", "0", ""}});
        AddCodeTable(302, "vroAddress", "TICODE AS Code, TINAME AS Name",
                     {{"DE", "Germany"}, {"AT", "Austria"}, {"BR", "Brazil"}, {"XA", "austria"}});
        AddCodeTable(303, "brBraSt", "TICODE AS Code, TINAME AS Name",
                     {{"SP", "Sao Paulo"}, {"RJ", "Rio de Janeiro"}});
        AddCodeTable(304, "fmSt", "TICODE AS Code, TINAME AS Name",
                     {{"MG", "Minas Gerais"}, {"BA", "Bahia"}});
        AddCodeTable(305, "pctCntr", "TICODE AS Code, TINAME AS Name",
                     {{"GB", "United Kingdom"}, {"FR", "France"}, {"DE", "Germany"}});
        AddCodeTable(306, "fmGBSt", "TICODE AS Code, TINAME AS Name", {{"LND", "London"}});
    }

    /// A stored contact; roles as "route|role|regno" triples.
    void AddContact(int id, int kind, const std::string& last, const std::string& first,
                    const std::vector<std::vector<std::string>>& roles = {},
                    const std::string& national = "") {
        Exec("INSERT INTO Contact (CPers_ID, CNamTyp, CNamLegl, CNamQual, JNamLast) VALUES (:I, "
             ":K, :L, :F, :J)",
             {{"I", Variant(id)},
              {"K", Variant(kind)},
              {"L", Variant(last)},
              {"F", Variant(first)},
              {"J", Variant(national)}});
        int n = 0;
        for (const auto& r : roles)
            Exec("INSERT INTO CRegInfo (CPers_ID, CRegNo_ID, CRoute, CRole, CRegNo) VALUES (:I, "
                 ":N, :R, :O, :G)",
                 {{"I", Variant(id)},
                  {"N", Variant(n++)},
                  {"R", Variant(std::stoi(r[0]))},
                  {"O", Variant(std::stoi(r[1]))},
                  {"G", Variant(r[2])}});
    }

    /// Values of a select's first column, as texts.
    std::vector<std::string> Column(const std::string& sql) {
        std::vector<std::string> values;
        auto q = admin->NewQuery();
        q->SetSQL(sql);
        q->Open();
        for (; !q->Eof(); q->Next())
            values.push_back(q->Fields(0).IsNull() ? "<null>" : q->Fields(0).AsString());
        return values;
    }

    /// A value as the GUI engine reads it, an array's elements joined by "<|>".
    static std::string Text(const Variant& value) {
        if (!value.IsArray())
            return value.AsString();
        std::string text;
        const std::vector<Variant>& elements = value.AsArray();
        for (std::size_t i = 0; i < elements.size(); ++i)
            text += (i ? "<|>" : "") + elements[i].AsString();
        return text;
    }

    /// OUTPUT items from `from` on, as "name=value".
    std::vector<std::string> OutputFrom(int from) const {
        std::vector<std::string> items;
        int i = 0;
        for (const auto& e : user->Output)
            if (i++ >= from)
                items.push_back(e.Name + "=" + Text(e.Object.Value));
        return items;
    }

    /// The last OUTPUT value of that name; "<none>" when there is none.
    std::string Last(const std::string& name) const {
        std::string value = "<none>";
        for (const auto& e : user->Output)
            if (e.Name == name)
                value = Text(e.Object.Value);
        return value;
    }

    TReferenceServices services;
    TReferenceSession* reference = nullptr;
    int itemId = 0;
};

} // namespace eqir::test
