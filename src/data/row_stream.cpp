#include "data/row_stream.h"

#include "data/fb_database.h"
#include "data/sql_text.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

namespace eqir {

namespace {

/// Rows the engine packs into one fetched row, and the most bytes such a row may hold.
constexpr std::size_t MostPackedRows = 16;
constexpr std::size_t MostPackedBytes = 32000;

TFbTransaction& CurrentTransaction(TLocalDataSet& db) {
    TFbTransaction& transaction =
        db.InTransaction() ? db.EditTransaction() : db.DefaultTransaction();
    if (!transaction.Active())
        transaction.Start();
    return transaction;
}

/// One value per parameter of `statement`, by name (case ignored); NULL when not given.
std::vector<Variant> BoundValues(const TFbStatement& statement, const TSQLParams& params) {
    std::vector<Variant> values;
    for (const std::string& name : statement.ParamNames()) {
        Variant value = Variant::Null();
        for (const auto& [given, v] : params)
            if (SameText(given, name))
                value = v;
        values.push_back(value);
    }
    return values;
}

void ReadEachRow(TFbStatement& statement, TFbTransaction& transaction, const TSQLParams& params,
                 const std::function<void(std::vector<Variant>&)>& onRow) {
    statement.Open(transaction, BoundValues(statement, params));
    std::vector<Variant> row;
    while (statement.Fetch(row))
        onRow(row);
    statement.CloseCursor();
}

/// A block that runs the select `sql` (already prepared as `select`) and returns its rows
/// `rows` at a time: each output row starts with the number of rows it carries, then their
/// columns one row after the other. Every fetch through the client library costs about as
/// much as the engine spends on a simple row, so a large result comes through in far fewer
/// fetches. Nothing when a column or parameter has no plain PSQL type, or a row is too wide
/// to pack.
std::optional<TPositionalSQL> PackingBlock(const std::string& sql, const TFbStatement& select,
                                           std::size_t& rows) {
    const TPositionalSQL inner = ToNumberedParams(sql, "EQ_P");
    if (inner.Names.size() != select.Inputs().size() || select.Columns().empty())
        return std::nullopt;
    std::string header;
    for (std::size_t i = 0; i < select.Inputs().size(); ++i) {
        const std::string type = DeclaredType(select.Inputs()[i]);
        if (type.empty())
            return std::nullopt;
        header += (i ? ", EQ_P" : " (EQ_P") + std::to_string(i) + " " + type + " = ?";
    }
    if (!header.empty())
        header += ")";
    std::vector<std::string> types;
    std::size_t rowBytes = 0;
    for (const TFbColumn& column : select.Columns()) {
        types.push_back(DeclaredType(column));
        if (types.back().empty())
            return std::nullopt;
        rowBytes += column.Length + 4; // a length word and a NULL flag
    }
    rows = std::min(MostPackedRows, MostPackedBytes / rowBytes);
    if (rows < 2)
        return std::nullopt;
    auto slots = [&](std::size_t row) {
        std::string list;
        for (std::size_t c = 0; c < types.size(); ++c)
            list += (c ? ", :EQ_C" : ":EQ_C") + std::to_string(row) + "_" + std::to_string(c);
        return list;
    };
    std::string text = "EXECUTE BLOCK" + header + " RETURNS (EQ_N INTEGER";
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < types.size(); ++c)
            text += ", EQ_C" + std::to_string(r) + "_" + std::to_string(c) + " " + types[c];
    // A cursor's columns need names: the select becomes a derived table that names them.
    std::string names;
    for (std::size_t c = 0; c < types.size(); ++c)
        names += (c ? ", EQ_A" : "EQ_A") + std::to_string(c);
    text += ") AS DECLARE EQ_R CURSOR FOR (SELECT * FROM (" + inner.Text + ") EQ_T (" + names +
            ")); BEGIN OPEN EQ_R; WHILE (1 = 1) DO BEGIN ";
    for (std::size_t r = 0; r < rows; ++r)
        text += "FETCH EQ_R INTO " + slots(r) +
                "; IF (ROW_COUNT = 0) THEN BEGIN EQ_N = " + std::to_string(r) +
                (r ? "; SUSPEND; LEAVE; END " : "; LEAVE; END ");
    text += "EQ_N = " + std::to_string(rows) + "; SUSPEND; END CLOSE EQ_R; END";
    return TPositionalSQL{std::move(text), inner.Names};
}

} // namespace

void ForEachRow(TLocalDataSet& db, const std::string& sql, const TSQLParams& params,
                const std::function<void(std::vector<Variant>&)>& onRow) {
    TFbTransaction& transaction = CurrentTransaction(db);
    TFbStatement statement(transaction, sql);
    ReadEachRow(statement, transaction, params, onRow);
}

std::size_t ForEachRowPacked(TLocalDataSet& db, const std::string& sql, const TSQLParams& params,
                             const std::function<void(std::vector<Variant>&)>& onRow) {
    TFbTransaction& transaction = CurrentTransaction(db);
    TFbStatement select(transaction, sql);
    std::size_t rows = 0;
    std::unique_ptr<TFbStatement> block;
    if (select.HasCursor())
        if (const std::optional<TPositionalSQL> text = PackingBlock(sql, select, rows)) {
            try {
                block = std::make_unique<TFbStatement>(transaction, *text);
            } catch (const EDatabaseError&) {
                // The engine would not take the block (a limit of its version): the select
                // itself is sound and gives the same rows one by one.
            }
        }
    if (!block) {
        ReadEachRow(select, transaction, params, onRow);
        return 1;
    }
    block->Open(transaction, BoundValues(*block, params));
    const std::size_t width = select.Columns().size();
    std::vector<Variant> packed, row;
    while (block->Fetch(packed)) {
        const std::size_t count = static_cast<std::size_t>(packed.at(0).AsInteger());
        for (std::size_t r = 0; r < count && r < rows; ++r) {
            const auto first = packed.begin() + static_cast<std::ptrdiff_t>(1 + r * width);
            row.assign(std::make_move_iterator(first),
                       std::make_move_iterator(first + static_cast<std::ptrdiff_t>(width)));
            onRow(row);
        }
    }
    block->CloseCursor();
    return rows;
}

} // namespace eqir
