#include "data/row_stream.h"

#include "data/fb_database.h"
#include "platform/sysutils.h"

namespace eqir {

void ForEachRow(TLocalDataSet& db, const std::string& sql, const TSQLParams& params,
                const std::function<void(std::vector<Variant>&)>& onRow) {
    TFbTransaction& transaction =
        db.InTransaction() ? db.EditTransaction() : db.DefaultTransaction();
    if (!transaction.Active())
        transaction.Start();
    TFbStatement statement(transaction, sql);
    std::vector<Variant> values;
    for (const std::string& name : statement.ParamNames()) {
        Variant value = Variant::Null();
        for (const auto& [given, v] : params)
            if (SameText(given, name))
                value = v;
        values.push_back(value);
    }
    statement.Open(transaction, values);
    std::vector<Variant> row;
    while (statement.Fetch(row))
        onRow(row);
    statement.CloseCursor();
}

} // namespace eqir
