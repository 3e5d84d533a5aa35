#pragma once
/// The information action: one application by id (with its validations, notes and the zip of
/// its transmission logs) or every application a folder, procedure and state select.

#include <string>
#include <vector>

#include "data/local_data_set.h"

namespace eqir {

class TPMSSOAPServerUser;

/// Folder trees are walked through at most this many levels (error 8 beyond).
inline constexpr int MaxPMSSubFolderDepth = 255;
/// Ids in one "IN" list of a filter; longer lists are split into several.
inline constexpr int MaxPMSInListIds = 1500;

/// The SQL conditions of a filter request and the values bound to them.
struct TPMSFilter {
    std::string Conditions;
    TSQLParams Params;
};

/// The information action; `validatedDraft` selects validated drafts ("V") instead of the
/// states draft to sent.
void Information(TPMSSOAPServerUser& session, bool validatedDraft);
/// The conditions of the request's folder, procedure and state (11, 60, 13).
TPMSFilter BuildFilter(TPMSSOAPServerUser& session);
/// The request folder's uid and those of all folders below it.
std::vector<int> FolderFilterIds(TPMSSOAPServerUser& session);
/// `uid` followed by the uids of all its descendants, depth first (8 past the depth limit).
void CollectSubFolderIds(TLocalDataSet& database, int uid, std::vector<int>& ids, int& depth);

} // namespace eqir
