/*
 * Decides which SQL texts an update may store. TTableWalk goes once over the scanner's tokens and
 * names the first thing outside the rules: a table read that is not on either list, a table
 * written that is not writable, a procedure, a generator of a non-writable table, a quoted name,
 * an unknown symbol, or another kind of statement. Scripts are split at unquoted semicolons and
 * each piece is walked. TUpdateStatementGuard then has the database engine prepare each plain
 * statement, in a child process for a local path or through its own read-only server attachment,
 * and remembers the statements that passed.
 */
#include "data/update_tables.h"

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/sql_scanner.h"
#include "foundation/string_utils.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace eqir {

namespace {

/// Code items and relations, fee schedules and their amounts, dictionary words.
constexpr std::array<std::string_view, 5> WritableTables{"TABLEITEM", "RELATITEM", "FEE", "FDETAIL",
                                                         "DIC"};
/// Read as well: the data dictionary, the offices, the item counts and the one-row table.
constexpr std::array<std::string_view, 6> ReadOnlyTables{
    "LOCALIZE", "TABLENAME3", "TABLECOLUMN", "QUERYSTATEMENT", "TABLEITEM_COUNTS", "RDB$DATABASE"};

// Upper-cases the name and looks for an exact match in the list.
bool IsIn(const auto& list, std::string_view name) {
    const std::string upper = UpperCase(name);
    return std::find(list.begin(), list.end(), upper) != list.end();
}

/// Generators are named "GEN_" + their table; only those of writable tables may move.
bool IsUpdateGenerator(std::string_view name) {
    // Example: "gen_fee" becomes "GEN_FEE", and FEE is writable, so it passes; "GEN_" alone and
    // "GEN_LOCALIZE" do not.
    const std::string upper = UpperCase(name);
    return upper.size() > 4 && upper.compare(0, 4, "GEN_") == 0 &&
           IsUpdateWritableTable(std::string_view(upper).substr(4));
}

// Accepts only the listed two-character operators and the single characters in the set; any other
// symbol token is reported.
bool IsKnownSymbol(std::string_view text) {
    static constexpr std::string_view pairs[] = {"<=", ">=", "<>", "!=", "^=", "~=", "||"};
    if (std::find(std::begin(pairs), std::end(pairs), text) != std::end(pairs))
        return true;
    return text.size() == 1 &&
           std::string_view("=<>(),.+-*/").find(text[0]) != std::string_view::npos;
}

// What the next token must be: nothing in particular, a table that is read (after FROM, JOIN or a
// comma in a FROM list), or a table that is written (after UPDATE, INTO or DELETE FROM).
enum class TExpect { None, Read, Write };

/// What one parenthesis level of a statement is in the middle of.
struct TLevel {
    // Set by SELECT at this depth, so only a FROM at the same depth starts a table list.
    bool InSelect = false;
    /// Between FROM and the next section of a select: a "," names another table.
    bool InFromList = false;
};

// Walks the tokens once, keeping one TLevel per parenthesis depth and the pending expectation. The
// walk holds a reference to the tokens, so they must outlive it.
class TTableWalk {
public:
    explicit TTableWalk(const std::vector<TSqlToken>& tokens) : t_(tokens) {}

    // Returns the first offending item as text, or nothing when all is allowed. The first token
    // must be the word SELECT, UPDATE, INSERT or DELETE, so "EXECUTE BLOCK" gives "statement
    // EXECUTE". An expectation still pending after the last token means the statement ended right
    // after FROM, JOIN or INTO.
    std::optional<std::string> Run() {
        if (t_.empty())
            return std::nullopt;
        const std::string& verb = t_.front().Upper;
        if (t_.front().Kind != TSqlTokenKind::Word ||
            (verb != "SELECT" && verb != "UPDATE" && verb != "INSERT" && verb != "DELETE"))
            return "statement " + Text(0);
        for (i_ = 0; i_ < t_.size(); ++i_)
            if (std::optional<std::string> foreign = Step())
                return foreign;
        if (expect_ != TExpect::None)
            return std::string("a statement without its table");
        return std::nullopt;
    }

private:
    // Past the end this gives an empty string, so a trailing GEN_ID( reports "the generator ".
    std::string Text(std::size_t at) const { return at < t_.size() ? t_[at].Upper : std::string(); }
    bool IsWord(std::size_t at, std::string_view word) const {
        return at < t_.size() && t_[at].Kind == TSqlTokenKind::Word && t_[at].Upper == word;
    }
    bool IsSymbol(std::size_t at, std::string_view symbol) const {
        return at < t_.size() && t_[at].Kind == TSqlTokenKind::Symbol && t_[at].Upper == symbol;
    }
    // Grows the vector on demand; a new level starts with both flags false.
    TLevel& Level(int depth) {
        if (static_cast<std::size_t>(depth) >= levels_.size())
            levels_.resize(static_cast<std::size_t>(depth) + 1);
        return levels_[static_cast<std::size_t>(depth)];
    }

    // Negative depth means more closing than opening parentheses. Text must be at least two
    // characters and end in a quote, so "'abc" is refused. When an expectation is pending, this
    // token is taken as the table; otherwise "(" starts a fresh inner level, a comma inside a FROM
    // list expects another table, and words go to Word.
    std::optional<std::string> Step() {
        const TSqlToken& token = t_[i_];
        if (token.Depth < 0)
            return std::string("unbalanced parentheses");
        switch (token.Kind) {
        case TSqlTokenKind::QuotedName:
            return "the quoted name " + token.Upper;
        case TSqlTokenKind::Text:
            if (token.Upper.size() < 2 || token.Upper.back() != '\'')
                return std::string("unterminated text");
            break;
        case TSqlTokenKind::Symbol:
            if (!IsKnownSymbol(token.Upper))
                return "the symbol " + token.Upper;
            break;
        default:
            break;
        }
        if (expect_ != TExpect::None)
            return Table();
        if (IsSymbol(i_, "(")) {
            Level(token.Depth + 1) = {};
        } else if (IsSymbol(i_, ",")) {
            if (Level(token.Depth).InFromList)
                expect_ = TExpect::Read;
        } else if (token.Kind == TSqlTokenKind::Word) {
            return Word(token);
        }
        return std::nullopt;
    }

    /// The token after FROM, JOIN, UPDATE or INTO: a table, or a nested select.
    std::optional<std::string> Table() {
        // The exchange clears the expectation whichever way the check ends.
        const TExpect expect = std::exchange(expect_, TExpect::None);
        if (IsSymbol(i_, "(")) {
            // Only a derived table: a nested join would hide its tables from the walk.
            if (expect != TExpect::Read || !IsWord(i_ + 1, "SELECT"))
                return std::string("a parenthesis in place of a table");
            Level(t_[i_].Depth + 1) = {};
            return std::nullopt;
        }
        if (t_[i_].Kind != TSqlTokenKind::Word)
            return "the table " + t_[i_].Upper;
        const std::string& name = t_[i_].Upper;
        // A name with arguments after FROM or JOIN is a procedure; after INTO, its columns.
        if (expect == TExpect::Read && IsSymbol(i_ + 1, "("))
            return "the procedure " + name;
        // Example: "UPDATE localize" returns "LOCALIZE", while "SELECT ... FROM localize" passes.
        if (expect == TExpect::Write ? !IsUpdateWritableTable(name) : !IsUpdateReadableTable(name))
            return name;
        return std::nullopt;
    }

    // The token at `at` must be a word naming the generator of a writable table, as in
    // GEN_ID(gen_fee, 1).
    std::optional<std::string> Generator(std::size_t at) {
        if (at >= t_.size() || t_[at].Kind != TSqlTokenKind::Word || !IsUpdateGenerator(Text(at)))
            return "the generator " + Text(at);
        return std::nullopt;
    }

    // afterDistinct keeps the FROM of "IS DISTINCT FROM" from opening a table list. JOIN expects a
    // table even outside a select.
    std::optional<std::string> Word(const TSqlToken& token) {
        const std::string& w = token.Upper;
        TLevel& level = Level(token.Depth);
        const bool afterDistinct = i_ > 0 && IsWord(i_ - 1, "DISTINCT");
        if (w == "EXECUTE" || w == "MERGE")
            return "the statement " + w;
        if (w == "SELECT") {
            // A SELECT starts its level afresh: inside a select, not yet in its FROM list.
            level = {true, false};
        } else if (w == "FROM") {
            if (i_ > 0 && IsWord(i_ - 1, "DELETE")) {
                expect_ = TExpect::Write;
            } else if (level.InSelect && !afterDistinct) {
                expect_ = TExpect::Read;
                level.InFromList = true;
            }
            // Else the FROM of EXTRACT, SUBSTRING, TRIM or IS DISTINCT FROM.
        } else if (w == "JOIN") {
            expect_ = TExpect::Read;
        } else if (w == "UPDATE") {
            // "UPDATE OR INSERT INTO t" names its table after INTO; "FOR UPDATE" none.
            if (!IsWord(i_ + 1, "OR") && !(i_ > 0 && IsWord(i_ - 1, "FOR")))
                expect_ = TExpect::Write;
        } else if (w == "INTO") {
            expect_ = TExpect::Write;
        } else if (w == "WHERE" || w == "GROUP" || w == "HAVING" || w == "ORDER" || w == "UNION" ||
                   w == "PLAN" || w == "ROWS" || w == "FOR") {
            // These clause words close the FROM list, so a comma after WHERE does not name a
            // table.
            level.InFromList = false;
        } else if (w == "GEN_ID") {
            if (!IsSymbol(i_ + 1, "("))
                return std::string("the word GEN_ID");
            return Generator(i_ + 2);
        } else if (w == "NEXT" && IsWord(i_ + 1, "VALUE") && IsWord(i_ + 2, "FOR")) {
            return Generator(i_ + 3);
        }
        return std::nullopt;
    }

    // Step, Table and Word share i_ as the current token; Word also looks at the tokens around it.
    const std::vector<TSqlToken>& t_;
    std::size_t i_ = 0;
    std::vector<TLevel> levels_;
    TExpect expect_ = TExpect::None;
};

// Example: "A;B" gives after 2, so the first piece is "A" and start moves to 2; "B" has no
// semicolon, so it runs to the end. With "A;", start lands on the size and the loop stops without
// an empty piece.
std::optional<std::string> ForeignTableOfScript(std::string_view script) {
    std::size_t start = 0;
    while (start < script.size()) {
        const std::size_t after = NextUnquotedSemicolon(script, start); // 1-based, 0: none
        const std::size_t end = after ? after - 1 : script.size();
        if (std::optional<std::string> foreign = ForeignTableOf(script.substr(start, end - start)))
            return foreign;
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

bool IsUpdateWritableTable(std::string_view table) {
    return IsIn(WritableTables, table);
}

// Every writable table can also be read.
bool IsUpdateReadableTable(std::string_view table) {
    return IsUpdateWritableTable(table) || IsIn(ReadOnlyTables, table);
}

// Tokens are read leniently; text that cannot be tokenized is refused as unreadable.
std::optional<std::string> ForeignTableOf(std::string_view statement) {
    const std::optional<std::vector<TSqlToken>> tokens =
        SqlTokens(statement, TSqlTokenMode::Lenient);
    if (!tokens)
        return std::string("an unreadable statement");
    return TTableWalk(*tokens).Run();
}

// Checks the select, modify, insert and delete scripts in that order; the first finding wins.
std::optional<std::string> ForeignTableOf(const TTableStatements& statements) {
    for (const std::string* script :
         {&statements.Select, &statements.Modify, &statements.Insert, &statements.Delete})
        if (std::optional<std::string> foreign = ForeignTableOfScript(*script))
            return foreign;
    return std::nullopt;
}

std::optional<std::string> ContextDependentWordOf(const TTableStatements& statements) {
    for (const std::string* text :
         {&statements.Select, &statements.Modify, &statements.Insert, &statements.Delete})
        if (std::optional<std::string> word = ContextDependentWordOf(*text))
            return word;
    return std::nullopt;
}

std::string LeadingWord(std::string_view statement) {
    std::size_t i = 0;
    while (i < statement.size()) {
        const char c = statement[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
            ++i;
        } else if (statement.substr(i, 2) == "--") {
            const std::size_t end = statement.find_first_of("\r\n", i);
            i = end == std::string_view::npos ? statement.size() : end;
        } else if (statement.substr(i, 2) == "/*") {
            // Comments do not nest: the first "*/" ends one.
            const std::size_t end = statement.find("*/", i + 2);
            if (end == std::string_view::npos)
                return {};
            i = end + 2;
        } else {
            break;
        }
    }
    std::size_t j = i;
    while (j < statement.size() &&
           (std::isalpha(static_cast<unsigned char>(statement[j])) ||
            (j > i && (std::isdigit(static_cast<unsigned char>(statement[j])) ||
                       statement[j] == '_' || statement[j] == '$'))))
        ++j;
    return UpperCase(statement.substr(i, j - i));
}

// The database name is copied here; the connection is only referenced.
TUpdateStatementGuard::TUpdateStatementGuard(TLocalDataSet& connection, std::string serverLogin)
    : connection_(connection), databaseName_(connection.DatabaseName()),
      serverLogin_(std::move(serverLogin)) {}

// The child goes to KeepStatementCheckChild before the read-only transaction is rolled back and
// the attachment detached; database errors at that point are ignored.
TUpdateStatementGuard::~TUpdateStatementGuard() {
    KeepStatementCheckChild(std::move(child_));
    try {
        if (transaction_)
            transaction_->Rollback();
        if (attachment_)
            attachment_->Detach();
    } catch (const EDatabaseError&) {
        // Nothing was written through it.
    }
}

// Attaches at most once per guard, as the update user with the session's dialect, and starts a
// read-only transaction. On failure both are reset, so the next call tries again, and the message
// becomes the refusal.
std::optional<std::string> TUpdateStatementGuard::OpenThroughServer() {
    if (attachment_)
        return std::nullopt;
    if (!connection_.Attachment())
        return std::string("the session is not connected");
    TFbConnectParams params;
    params.DatabaseName = databaseName_;
    params.Dialect = connection_.Attachment()->Dialect();
    try {
        attachment_ = AttachAsUpdateUser(*connection_.Attachment(), params, serverLogin_);
        transaction_ =
            std::make_unique<TFbTransaction>(attachment_.get(), TFbTransactionKind::ReadOnly);
        transaction_->Start();
    } catch (const EDatabaseError& e) {
        transaction_.reset();
        attachment_.reset();
        return e.Message();
    }
    return std::nullopt;
}

TCheckedStatement TUpdateStatementGuard::Prepare(const std::string& statement) {
    TCheckedStatement checked;
    // A path opens the embedded engine: in this process a crash of it would end the server.
    if (databaseName_.find(':') == std::string::npos) {
        // A child that ended after its last answer (it does after running out of memory) is
        // no judge of this statement: a new one is.
        if (child_ && !child_->Idle())
            child_.reset();
        // Dialect 1 is used when the session has no attachment.
        const int dialect = connection_.Attachment() ? connection_.Attachment()->Dialect() : 1;
        // Runs at most twice: the first pass may take a kept child, and the second always starts a
        // fresh one, which returns on any outcome.
        for (bool fresh = false;; fresh = true) {
            try {
                if (!child_)
                    child_ = fresh ? TStatementCheckChild::Start(connection_.Login(), dialect)
                                   : TakeStatementCheckChild(connection_.Login(), dialect);
            } catch (const EDatabaseError& e) {
                checked.Refusal = "the statements cannot be checked: " + e.Message();
                return checked;
            }
            const bool served = child_->Served();
            checked = child_->Check(statement);
            if (child_->Alive())
                return checked;
            const bool overran = child_->Overran();
            child_.reset();
            // A child that served before may have been ended from outside since (it is a
            // process like any other): only a new child's end over the statement refuses it.
            // One that overran its time was ended by us, over this statement.
            if (!served || fresh || overran)
                return checked;
        }
    }
    if (std::optional<std::string> failed = OpenThroughServer()) {
        checked.Refusal = failed;
        return checked;
    }
    // Example: a bound of 2000 ms reads "2 s" and 2500 ms reads "2500 ms".
    const auto tooLong = [&] {
        const auto ms = PrepareBound.count();
        return "the database engine took longer than " +
               (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s") +
               " over it; it was not run";
    };
    try {
        const TStatementDeadline deadline(attachment_.get(), PrepareBound);
        // The statement is only prepared to learn its kind; it is never executed.
        const TFbStatement prepared(*transaction_, statement);
        checked.Kind = prepared.Kind();
        // A prepare the engine ended on its own after the bound is refused all the same.
        if (deadline.Passed())
            checked.Refusal = tooLong();
    } catch (const EDatabaseError& e) {
        // An engine cancel, which the deadline causes, reads as the time message; any other error
        // passes its own text.
        checked.Refusal = e.Code == FbCancelledCode ? tooLong() : e.Message();
    }
    return checked;
}

// Only exact texts that passed are cached, so a refused statement is checked again each time. The
// engine's kind must match the leading word, and an INSERT kind is accepted for both INSERT and
// UPDATE.
std::optional<std::string> TUpdateStatementGuard::RefusalOf(const std::string& statement) {
    if (passed_.count(statement))
        return std::nullopt;
    // A block runs what its text builds with the session's rights: only plain statements.
    const std::string verb = LeadingWord(statement);
    if (verb != "SELECT" && verb != "INSERT" && verb != "UPDATE" && verb != "DELETE")
        return verb.empty() ? std::string("a statement that starts with no word")
                            : "the statement " + verb;
    const TCheckedStatement checked = Prepare(statement);
    if (checked.Refusal)
        return checked.Refusal;
    const TFbStatementKind kind = checked.Kind;
    const bool plain =
        (kind == TFbStatementKind::Select && verb == "SELECT") ||
        (kind == TFbStatementKind::Insert && (verb == "INSERT" || verb == "UPDATE")) ||
        (kind == TFbStatementKind::Update && verb == "UPDATE") ||
        (kind == TFbStatementKind::Delete && verb == "DELETE");
    if (!plain)
        return "the statement " + verb + " of another kind";
    passed_.insert(statement);
    return std::nullopt;
}

} // namespace eqir
