// How the engine's lexer reads tokens that stand right after one another, asked of the real
// engine, against how our readers read the same texts: where text and comments begin and end
// decides which names and parameters a check sees.

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/sql_scanner.h"
#include "data/sql_text.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace eqir {
namespace {

/// What the engine makes of a text: the number of parameters it prepared it with, or the
/// token it stopped at (its column from 1 and its text) when it refused it.
struct TEngineReading {
    int Params = -1;
    int Column = 0;
    std::string Token;
};

TEngineReading EngineReading(TFbTransaction& transaction, const std::string& text) {
    TEngineReading reading;
    try {
        // Our parameter reader turns each ":name" into the engine's "?" first; when the two
        // read the text apart, the engine sees a ":" or counts other markers, and refuses.
        const TFbStatement statement(transaction, text);
        reading.Params = static_cast<int>(statement.Inputs().size());
    } catch (const EDatabaseError& e) {
        const std::string message = e.Message();
        const std::size_t at = message.find("column ");
        if (at == std::string::npos) {
            reading.Token = message;
            return reading;
        }
        reading.Column = std::stoi(message.substr(at + 7));
        const std::size_t line = message.find("\n-", at);
        reading.Token = line == std::string::npos ? "" : message.substr(line + 2);
        reading.Token = reading.Token.substr(0, reading.Token.find('\n'));
    }
    return reading;
}

/// Our reading of the same text: the parameters the parameter reader and the token reader
/// find, which must agree, or the token starting at the engine's column.
TEngineReading OurReading(const std::string& text, int column) {
    TEngineReading reading;
    const auto tokens = *SqlTokens(text, TSqlTokenMode::Lenient);
    const int params = static_cast<int>(std::count_if(
        tokens.begin(), tokens.end(), [](auto& t) { return t.Kind == TSqlTokenKind::Param; }));
    EXPECT_EQ(params, static_cast<int>(ToPositionalSQL(text).Names.size())) << text;
    if (column == 0) {
        reading.Params = params;
        return reading;
    }
    reading.Column = column;
    for (const TSqlToken& t : tokens)
        if (t.Start + 1 == static_cast<std::size_t>(column))
            reading.Token = text.substr(t.Start, t.End - t.Start);
    return reading;
}

// Each row as the engine answered it; the test asks it again and compares our readers.
TEST(SqlLexerTest, OurReadersReadAdjacentTokensAsTheEngineDoes) {
    test::TempDir dir;
    auto db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    TFbTransaction transaction(db->Attachment(), TFbTransactionKind::ReadOnly);
    transaction.Start();
    struct Case {
        const char* name;
        std::string text;
        /// The engine's answer: parameters, or the column and token it refused.
        int params;
        int column;
        const char* token;
    };
    const std::string from = "SELECT FIRST ";
    const std::string one = " FROM RDB$DATABASE WHERE 1 = :P";
    const Case cases[] = {
        // A number ends where a letter follows; a q'' text may begin there.
        {"q'' text right after a number", from + "1q'x'x' || 'y'" + one + " /*'*/", 1, 0, ""},
        {"q'' text after a blank", from + "1 q'x'x' || 'y'" + one + " /*'*/", 1, 0, ""},
        {"q'' text right after a hex number", from + "0x1q'x'x' || 'y'" + one + " /*'*/", 1, 0, ""},
        {"q'' text right after an upper-case hex number",
         from + "0X1q'x'x' || 'y'" + one + " /*'*/", 1, 0, ""},
        {"a decimal number ends before q", from + "1.5q'x'x' || 'y'" + one, -1, 14, "1.5"},
        {"a number with an exponent ends before q", from + "1e1q'x'x' || 'y'" + one, -1, 14, "1e1"},
        {"an exponent without digits is no number", from + "1eq'x'x' || 'y'" + one, -1, 14, "1"},
        {"a second decimal point ends nothing", "SELECT 1.2.3 FROM RDB$DATABASE", -1, 8, "1"},
        {"a sign without digits", "SELECT 1e+ FROM RDB$DATABASE", -1, 8, "1"},
        {"q'' text right after a quoted text", "SELECT 'a'q'x'x' FROM RDB$DATABASE", -1, 11,
         "q'x'x'"},
        {"a dollar stands alone after a number", from + "1$q'x'" + one, -1, 15, "$"},
        {"a byte above 127 stands alone", "SELECT \xC3q'x' FROM RDB$DATABASE", -1, 8, "\xC3"},
        // Texts with a prefix.
        {"hex text right after a number", from + "1X'3A50' || 'y'" + one, 1, 0, ""},
        {"character set before a text", "SELECT _NONE':P' FROM RDB$DATABASE WHERE 1 = :P", 1, 0,
         ""},
        {"character set right after a number", from + "1_NONE':P'" + one, 1, 0, ""},
        {"n before a text is a name", "SELECT 1 FROM RDB$DATABASE WHERE 'a' = n'a' OR 1 = :P", -1,
         41, "'a'"},
        // Hex numbers: "0x" without a hex digit, or more than 16 digits, is 0 and a name.
        {"hex number", "SELECT 1 FROM RDB$DATABASE WHERE 31 = 0x1F OR 1 = :P", 1, 0, ""},
        {"upper-case hex number", "SELECT 1 FROM RDB$DATABASE WHERE 31 = 0X1F OR 1 = :P", 1, 0, ""},
        {"0x without digits", "SELECT 0xq':P' FROM RDB$DATABASE", -1, 11, "':P'"},
        {"too many hex digits", "SELECT 0x12345678901234567q':P' FROM RDB$DATABASE", -1, 28,
         "':P'"},
        // q'' texts: any character opens one, a bracket closes with its pair.
        {"q'' text closed by a blank", "SELECT 1 FROM RDB$DATABASE WHERE 'a' = q' :P ' OR 1 = :P",
         1, 0, ""},
        {"q'' text of quotes", "SELECT 1 FROM RDB$DATABASE WHERE 'a' = q'''' OR 1 = :P", 1, 0, ""},
        {"q'' text in brackets", "SELECT 1 FROM RDB$DATABASE WHERE 'a' = Q'<:P'>' OR 1 = :P", 1, 0,
         ""},
        // Numbers of every form.
        {"exponents", "SELECT 1 FROM RDB$DATABASE WHERE 1e1 = 1E+1 AND 1.e1 = .5e2 OR 1 = :P", 1, 0,
         ""},
        // Comments.
        {"a line comment ended by a lone CR", "SELECT 1 FROM RDB$DATABASE -- :Q\rWHERE 1 = :P", 1,
         0, ""},
        {"a line comment ended by a LF", "SELECT 1 FROM RDB$DATABASE -- :Q\nWHERE 1 = :P", 1, 0,
         ""},
        {"a line comment right after a number",
         "SELECT 1 FROM RDB$DATABASE WHERE 1 = 1--:Q\r-1 OR 1 = :P", 1, 0, ""},
        {"block comments do not nest", "SELECT 1 FROM RDB$DATABASE /* /* :Q */ WHERE 1 = :P", 1, 0,
         ""},
        {"double quotes are text in dialect 1",
         "SELECT 1 FROM RDB$DATABASE WHERE \":Q\" = ':Q' OR 1 = :P", 1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TEngineReading engine = EngineReading(transaction, c.text);
        EXPECT_EQ(engine.Params, c.params) << engine.Token;
        EXPECT_EQ(engine.Column, c.column);
        EXPECT_EQ(engine.Token, c.token);
        const TEngineReading ours = OurReading(c.text, engine.Column);
        EXPECT_EQ(ours.Params, engine.Params);
        EXPECT_EQ(ours.Token, engine.Token);
    }
}

} // namespace
} // namespace eqir
