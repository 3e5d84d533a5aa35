#pragma once
/// The statements a code table of the data dictionary carries. They arrive in update packages
/// from outside, and the server runs them with its own database rights, so only the shapes a
/// code table needs are accepted: one SELECT, and scripts of UPDATE, INSERT and DELETE pieces.

#include <string>
#include <string_view>

namespace eqir {

/// The four statement texts of one code table.
struct TTableStatements {
    std::string Select;
    std::string Modify;
    std::string Insert;
    std::string Delete;
};

/// True when the select is empty or one statement beginning with SELECT, and every piece of
/// the three scripts (cut at unquoted ";" as they are run) begins with UPDATE, INSERT or
/// DELETE. Leading blanks and comments are skipped; empty scripts are allowed.
bool IsAllowedTableStatements(const TTableStatements& statements);

} // namespace eqir
