#pragma once
/// Builds dictionary files for the tests with the project's own value writer: columns, then one
/// row of texts per item (nullopt where the item has no text in a column).

#include "platform/value_stream.h"

#include <optional>
#include <string>
#include <vector>

namespace eqir::test {

struct ColumnSpec {
    std::string Name;
    std::string LogName;
    bool IsRemark = false;
};

using Row = std::vector<std::optional<std::string>>;

class DictionaryBuilder {
public:
    explicit DictionaryBuilder(std::vector<ColumnSpec> columns) : columns_(std::move(columns)) {}

    DictionaryBuilder& Add(Row row) {
        rows_.push_back(std::move(row));
        return *this;
    }

    /// The bytes of the file.
    std::string Bytes() const {
        TValueWriter w;
        w.WriteString("MLstream");
        w.WriteListBegin();
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            w.WriteString(columns_[c].Name);
            w.WriteString("Title of " + columns_[c].Name);
            w.WriteString(columns_[c].LogName);
            w.WriteInteger(static_cast<std::int64_t>(c));
            w.WriteBoolean(true);
            w.WriteBoolean(columns_[c].IsRemark);
            w.WriteInteger(140);
            w.WriteBoolean(false);
        }
        w.WriteListEnd();
        std::vector<std::vector<std::string>> texts(columns_.size());
        w.WriteListBegin();
        for (const auto& row : rows_) {
            w.WriteListBegin();
            for (std::size_t c = 0; c < columns_.size(); ++c) {
                if (c < row.size() && row[c]) {
                    w.WriteInteger(static_cast<std::int64_t>(texts[c].size()));
                    texts[c].push_back(*row[c]);
                } else {
                    w.WriteInteger(-1);
                }
            }
            w.WriteListEnd();
        }
        w.WriteListEnd();
        for (const auto& list : texts) {
            w.WriteListBegin();
            for (const auto& text : list)
                w.WriteString(text);
            w.WriteListEnd();
        }
        return w.Release();
    }

private:
    std::vector<ColumnSpec> columns_;
    std::vector<Row> rows_;
};

/// Key, base text and English columns, the usual three.
inline std::vector<ColumnSpec> KeyBaseEnglish() {
    return {{"Unilang:", "Un"}, {"Unitext:", "Ut"}, {"English:", "En"}};
}

} // namespace eqir::test
