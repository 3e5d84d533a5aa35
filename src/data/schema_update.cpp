#include "data/schema_update.h"

#include "data/database_setup.h"
#include "data/fb_database.h"
#include "data/sql_text.h"
#include "foundation/logger.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

namespace eqir {

namespace {

/// A step of the script: `Done` names the object its last statement makes (the step is whole
/// when it exists); `Fills` write the rows an older database already holds into the step's
/// tables, after its tables and the triggers on other tables are made and before the
/// triggers on its own tables and the indexes, which are then made over the filled rows.
struct TSchemaStep {
    const char* Name;
    const char* Done;
    std::vector<const char*> Fills;
};

const std::vector<TSchemaStep>& Steps() {
    static const std::vector<TSchemaStep> steps{
        {"grid keys",
         "IX_GRIDKEYS_APPSTATUSINT_D",
         {"INSERT INTO GRIDKEYS (FORMID, NEGFORMID, APPLSEQNO, LISTED, FOLDERID, UID, FORMTYP, "
          "RETRY, LASTSAVED, SENTDATE, APPLRECNO, FORMAPPL, APPSTATUS, APPSTATUSINT, REFNO) "
          "SELECT f.FORMID, -f.FORMID, f.APPLSEQNO, CASE WHEN p.APPLSEQNO IS NOT NULL AND "
          "EXISTS (SELECT 1 FROM EUSERS e WHERE e.UID = f.UID) THEN 1 ELSE 0 END, f.FOLDERID, "
          "f.UID, f.FORMTYP, f.RETRY, f.LASTSAVED, f.SENTDATE, f.APPLRECNO, p.FORMAPPL, "
          "p.APPSTATUS, p.APPSTATUSINT, p.REFNO FROM FORMS f LEFT JOIN PATAPPL p ON "
          "p.APPLSEQNO = f.APPLSEQNO",
          "INSERT INTO GRIDCOUNTS (FOLDERID, UID, APPSTATUS, FORMKEY, N) SELECT FOLDERID, UID, "
          "APPSTATUS, FORMAPPL * 100 + FORMTYP, COUNT(*) FROM GRIDKEYS WHERE LISTED = 1 GROUP "
          "BY FOLDERID, UID, APPSTATUS, FORMAPPL, FORMTYP"}},
        {"code table counts",
         "IX_TABLEITEM_COUNTS",
         {"INSERT INTO TABLEITEM_COUNTS (ID_TABLENAME, DATEB, DATEE, N) SELECT ID_TABLENAME, "
          "DATEB, DATEE, COUNT(*) FROM TABLEITEM GROUP BY ID_TABLENAME, DATEB, DATEE"}},
        {"update packages", "IX_UPDATEPACKAGES", {}},
        {"send records", "IX_SENDRECORD", {}},
        {"send receipts", "IX_SENDRECEIPT", {}},
        {"server leases", "IX_SERVERLEASE", {}},
        {"lost receipts", "IX_SENDRECORD_STATE", {}},
        {"further filings", "IX_SENDRECORD_FURTHERTOLD", {}},
        {"further filings told to the PMS", "IX_SENDRECORD_FURTHERTOLDPMS", {}},
        {"restore waits", "IX_DATABASESELF", {}},
    };
    return steps;
}

/// The first words of a statement, upper-cased.
std::vector<std::string> LeadingWords(const std::string& statement, std::size_t count) {
    std::istringstream in(UpperCase(statement));
    std::vector<std::string> words;
    for (std::string word; words.size() < count && in >> word;)
        words.push_back(word);
    return words;
}

/// What a statement makes: its kind ("TABLE", "PROCEDURE", "TRIGGER", "INDEX", "COLUMN"), its
/// name and, for a trigger or a column, its table.
struct TMade {
    std::string Kind, Name, Table;
};

TMade MadeBy(const std::string& statement) {
    std::vector<std::string> w = LeadingWords(statement, 5);
    if (w.size() == 5 && w[0] == "ALTER" && w[1] == "TABLE" && w[3] == "ADD")
        return {"COLUMN", w[4], w[2]};
    if (w.size() < 3 || w[0] != "CREATE")
        return {};
    if (w[1] == "DESCENDING" || w[1] == "ASCENDING" || w[1] == "UNIQUE")
        w.erase(w.begin() + 1);
    TMade made{w[1], w.size() > 2 ? w[2] : std::string(), {}};
    if (made.Kind == "TRIGGER" && w.size() > 4 && w[3] == "FOR")
        made.Table = w[4];
    return made;
}

bool Exists(TFbAttachment& attachment, const std::string& kind, const std::string& name,
            const std::string& table = {}) {
    if (kind == "COLUMN") {
        TFbTransaction transaction(&attachment, TFbTransactionKind::ReadOnly);
        transaction.Start();
        std::vector<Variant> row;
        {
            TFbStatement statement(transaction,
                                   TPositionalSQL{"SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE "
                                                  "RDB$RELATION_NAME = ? AND RDB$FIELD_NAME = ?",
                                                  {"TABLE", "NAME"}});
            statement.Execute(transaction, {Variant(table), Variant(name)}, &row);
        }
        transaction.Commit();
        return !row.empty() && row[0].AsInteger() > 0;
    }
    const char* sql =
        kind == "TABLE"       ? "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ?"
        : kind == "PROCEDURE" ? "SELECT COUNT(*) FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME = ?"
        : kind == "TRIGGER"   ? "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = ?"
                              : "SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = ?";
    TFbTransaction transaction(&attachment, TFbTransactionKind::ReadOnly);
    transaction.Start();
    std::vector<Variant> row;
    {
        TFbStatement statement(transaction, TPositionalSQL{sql, {"NAME"}});
        statement.Execute(transaction, {Variant(name)}, &row);
    }
    transaction.Commit();
    return !row.empty() && row[0].AsInteger() > 0;
}

void RunStep(TFbAttachment& attachment, const TSchemaStep& step,
             const std::vector<std::string>& statements) {
    std::vector<TMade> made;
    std::vector<std::string> tables;
    for (const std::string& statement : statements) {
        made.push_back(MadeBy(statement));
        if (made.back().Kind == "TABLE")
            tables.push_back(made.back().Name);
    }
    // A step stopped half-way: what it made goes, in the reverse order (a table's indexes go
    // with it), and the step runs again from its start.
    for (std::size_t i = made.size(); i-- > 0;) {
        const TMade& m = made[i];
        if ((m.Kind == "TRIGGER" || m.Kind == "PROCEDURE" || m.Kind == "TABLE") &&
            Exists(attachment, m.Kind, m.Name))
            attachment.ExecuteImmediate("DROP " + m.Kind + " " + m.Name);
    }
    auto later = [&](const TMade& m) {
        return m.Kind == "INDEX" || (m.Kind == "TRIGGER" && std::find(tables.begin(), tables.end(),
                                                                      m.Table) != tables.end());
    };
    // A column added to an older table stays when the step stopped half-way: not added twice.
    for (std::size_t i = 0; i < statements.size(); ++i)
        if (!later(made[i]) && !(made[i].Kind == "COLUMN" &&
                                 Exists(attachment, made[i].Kind, made[i].Name, made[i].Table)))
            attachment.ExecuteImmediate(statements[i]);
    for (const char* fill : step.Fills)
        attachment.ExecuteImmediate(fill);
    for (std::size_t i = 0; i < statements.size(); ++i)
        if (later(made[i]))
            attachment.ExecuteImmediate(statements[i]);
}

/// Text with each run of blanks and line ends made one blank, trimmed.
std::string OneBlankApart(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

/// A routine's body as the engine keeps it, without the AS the engine keeps before a
/// trigger's body and not before a procedure's; of a script's statement, what follows the
/// header's AS (the first word AS).
std::string RoutineBody(std::string_view text, bool statement) {
    const std::string body = OneBlankApart(text);
    const std::string upper = UpperCase(body);
    if (!statement)
        return upper.rfind("AS ", 0) == 0 ? body.substr(3) : body;
    auto word = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
    };
    for (std::size_t at = upper.find("AS "); at != std::string::npos;
         at = upper.find("AS ", at + 1))
        if (at > 0 && !word(upper[at - 1]))
            return body.substr(at + 3);
    return body;
}

std::string StoredRoutineText(TFbAttachment& attachment, const TMade& made) {
    const char* sql = made.Kind == "TRIGGER"
                          ? "SELECT RDB$TRIGGER_SOURCE FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = ?"
                          : "SELECT RDB$PROCEDURE_SOURCE FROM RDB$PROCEDURES WHERE "
                            "RDB$PROCEDURE_NAME = ?";
    TFbTransaction transaction(&attachment, TFbTransactionKind::ReadOnly);
    transaction.Start();
    std::vector<Variant> row;
    {
        TFbStatement statement(transaction, TPositionalSQL{sql, {"NAME"}});
        statement.Execute(transaction, {Variant(made.Name)}, &row);
    }
    transaction.Commit();
    return row.empty() || row[0].IsEmptyOrNull() ? std::string() : row[0].AsString();
}

/// The procedures and triggers of a made step whose stored text is not the script's (a
/// database an earlier program made) are made again, in the script's order. Each is whole on
/// its own, so a run stopped half-way is finished by the next.
std::vector<std::string> RemakeChangedRoutines(TFbAttachment& attachment,
                                               const std::vector<std::string>& statements) {
    std::vector<std::string> remade;
    for (const std::string& statement : statements) {
        const TMade made = MadeBy(statement);
        if (made.Kind != "TRIGGER" && made.Kind != "PROCEDURE")
            continue;
        if (RoutineBody(StoredRoutineText(attachment, made), false) == RoutineBody(statement, true))
            continue;
        const std::size_t create = UpperCase(statement).find("CREATE");
        attachment.ExecuteImmediate(statement.substr(0, create + 6) + " OR ALTER" +
                                    statement.substr(create + 6));
        remade.push_back(made.Name);
    }
    return remade;
}

/// A privilege an earlier program shipped as the heading of others. A profile stores only the
/// leaves of the tree, so no profile could hold it although a command checks it: it becomes a
/// leaf under `Parent` (it was under `OldParent`), and the privileges below it move there too.
struct TPrivilegeLeaf {
    int Code;
    int OldParent;
    int Parent;
};

const std::vector<TPrivilegeLeaf>& PrivilegeLeaves() {
    static const std::vector<TPrivilegeLeaf> leaves{{20330, 20300, 20320}};
    return leaves;
}

/// Runs one statement with its values in the transaction; the first column of its row.
Variant RunIn(TFbTransaction& transaction, std::string_view sql, const std::vector<Variant>& values) {
    std::vector<Variant> row;
    TFbStatement statement(transaction, sql);
    statement.Execute(transaction, values, &row);
    return row.empty() ? Variant() : row[0];
}

/// Makes each heading of PrivilegeLeaves that still has privileges below it a leaf, in one
/// transaction per heading. A profile that held every privilege below the heading held it in
/// the administration's tree (a heading shows ticked when all below it are): it keeps holding
/// it. Returns the codes made leaves.
std::vector<int> MakePrivilegeLeaves(TFbAttachment& attachment) {
    std::vector<int> made;
    for (const TPrivilegeLeaf& leaf : PrivilegeLeaves()) {
        TFbTransaction transaction(&attachment, TFbTransactionKind::ReadWrite);
        transaction.Start();
        try {
            const Variant below = RunIn(
                transaction, "SELECT COUNT(*) FROM EUSERS WHERE UTYPE = 22 AND UIDPARENT = :CODE",
                {Variant(leaf.Code)});
            if (below.IsEmptyOrNull() || below.AsInteger() == 0) {
                transaction.Commit();
                continue;
            }
            RunIn(transaction,
                  "INSERT INTO UINHERIT (UID, UIDP) SELECT h.UID, p.UID FROM EUSERS h, EUSERS p "
                  "WHERE h.UID = :CODE AND h.UTYPE = 22 AND p.UTYPE = 21 "
                  "AND NOT EXISTS (SELECT 1 FROM UINHERIT l WHERE l.UID = h.UID AND l.UIDP = p.UID) "
                  "AND NOT EXISTS (SELECT 1 FROM EUSERS c WHERE c.UTYPE = 22 AND c.UIDPARENT = h.UID "
                  "AND NOT EXISTS (SELECT 1 FROM UINHERIT l WHERE l.UID = c.UID AND l.UIDP = p.UID))",
                  {Variant(leaf.Code)});
            RunIn(transaction,
                  "UPDATE EUSERS SET UIDPARENT = :PARENT WHERE UTYPE = 22 AND UIDPARENT = :CODE",
                  {Variant(leaf.Parent), Variant(leaf.Code)});
            RunIn(transaction,
                  "UPDATE EUSERS SET UIDPARENT = :PARENT WHERE UTYPE = 22 AND UID = :CODE AND "
                  "UIDPARENT = :OLDPARENT",
                  {Variant(leaf.Parent), Variant(leaf.Code), Variant(leaf.OldParent)});
            transaction.Commit();
        } catch (...) {
            transaction.Rollback();
            throw;
        }
        made.push_back(leaf.Code);
    }
    return made;
}

} // namespace

std::vector<std::string> SchemaStepStatements(std::string_view script, std::string_view name) {
    const std::string begin = "/* Step: " + std::string(name) + ".";
    const std::string end = "/* End of step: " + std::string(name) + ". */";
    const std::size_t from = script.find(begin);
    if (from == std::string_view::npos)
        return {};
    const std::size_t to = script.find(end, from);
    if (to == std::string_view::npos)
        return {};
    return SplitSQLScript(script.substr(from, to - from));
}

std::vector<std::string> UpdateSchema(TFbAttachment& attachment) {
    std::vector<std::string> made;
    for (const TSchemaStep& step : Steps()) {
        const std::vector<std::string> statements = SchemaStepStatements(SchemaScript(), step.Name);
        if (statements.empty())
            throw EDatabaseError(std::string("The schema has no step ") + step.Name);
        if (Exists(attachment, "INDEX", step.Done)) {
            for (const std::string& name : RemakeChangedRoutines(attachment, statements)) {
                DefaultLogger().Log(0, std::string("Database schema updated: ") + step.Name + ": " +
                                           name + " made again");
                made.push_back(name);
            }
            continue;
        }
        RunStep(attachment, step, statements);
        DefaultLogger().Log(0, std::string("Database schema updated: ") + step.Name);
        made.push_back(step.Name);
    }
    for (const int code : MakePrivilegeLeaves(attachment)) {
        const std::string name = "privilege " + std::to_string(code) + " a leaf";
        DefaultLogger().Log(0, "Database schema updated: " + name);
        made.push_back(name);
    }
    return made;
}

bool UpdateDatabaseSchema(const std::string& path, const TDatabaseLogin& login) {
    try {
        TFbConnectParams params;
        params.DatabaseName = path;
        params.UserName = login.UserName;
        params.Password = login.Password;
        auto attachment = TFbAttachment::Attach(params);
        UpdateSchema(*attachment);
        attachment->Detach();
        return true;
    } catch (const Exception& e) {
        DefaultLogger().Log(1, "Cannot update the schema of " + path + ": " + e.Message());
        return false;
    }
}

} // namespace eqir
