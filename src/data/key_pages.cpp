/*
 * Reads rows by a list of keys, one page per statement. Read prepares one query for each page
 * size, binds the keys into it and hands each row to the callback.
 */
#include "data/key_pages.h"

#include "data/local_data_set.h"
#include "data/local_query.h"

#include <algorithm>

namespace eqir {

void TKeyPageReader::Read(TLocalDataSet& db, const std::vector<std::int32_t>& keys, int pageSize,
                          const std::function<void(TLocalQuery&)>& onRow) {
    if (keys.empty() || pageSize <= 0)
        return;
    std::unique_ptr<TLocalQuery>& q = queries_[pageSize];
    if (!q) {
        std::string sql = prefix_;
        for (int i = 0; i < pageSize; ++i)
            sql += (i ? ", :K" : ":K") + std::to_string(i);
        q = db.NewQuery();
        q->SetSQL(sql + ")");
    }
    q->Close();
    for (int i = 0; i < pageSize; ++i)
        q->ParamByName("K" + std::to_string(i)).Value =
            Variant(keys[std::min<std::size_t>(static_cast<std::size_t>(i), keys.size() - 1)]);
    q->Open();
    ++reads_;
    for (; !q->Eof(); q->Next())
        onRow(*q);
    q->Close();
}

} // namespace eqir
