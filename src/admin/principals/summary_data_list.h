#pragma once
/// The read-only summary of a selection of groups: the persons they contain and the
/// privileges they grant, grouped by the top-level category of the privilege tree.

#include "server/grid/dg_data_list_server.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace eqir {

class TAdmin;
class TLocalQuery;
class TPrivilegeStatements;

/// One line of the summary: the text and its code ("0" heading, "1" category or the line that
/// nothing is granted, "2" a person or a privilege); an empty code is a blank line.
struct TSummaryRow {
    std::string Text;
    std::string Code;
    bool operator==(const TSummaryRow&) const = default;
};

/// Most steps from a privilege up to its top-level category; a loop in the tree ends here.
inline constexpr int MaxPrivilegeDepth = 64;

/// The summary grid of one frame of the administration window.
class TSummaryDataList : public TDGDataListServer {
public:
    /// Reads the administration's connection (its uncommitted edits included); `gridName` is
    /// the grid control until the grid names itself.
    TSummaryDataList(TAdmin& admin, std::string gridName);
    ~TSummaryDataList() override;

    /// Rebuilds the rows for the comma list of group uids `groups`; with `withPersons` the
    /// enabled persons they contain directly come first. Items that are no uid are skipped.
    void Fill(const std::string& groups, bool withPersons);
    /// The untranslated name of the top-level ancestor of privilege `uid` (empty when the
    /// chain breaks), from a cache shared by every session of the process.
    std::string TopLevelName(std::int32_t uid);

    void OnInitGrid() override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    const std::vector<TSummaryRow>& Rows() const { return rows_; }
    std::string GridName() const;

private:
    void Add(std::string text, std::string code) { rows_.push_back({std::move(text), std::move(code)}); }
    void AddPersons(const std::vector<std::int32_t>& groups);
    void AddPrivileges(const std::vector<std::int32_t>& groups);

    TAdmin& admin_;
    std::string gridName_;
    std::vector<TSummaryRow> rows_;
    std::unique_ptr<TLocalQuery> lookup_;
    std::unique_ptr<TPrivilegeStatements> privileges_;
};

} // namespace eqir
