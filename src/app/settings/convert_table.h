#pragma once
/// The conversion table of form codes ("convert.xml"): which form types an application of one
/// form code can be converted to, and through which paths.

#include "platform/string_list.h"

#include <string>

namespace eqir {

/// Replaces `table` by the entries of the file: one per "from" element under the document
/// element, named by the first line of its text (trimmed); its value joins, with "||", one
/// entry per "path" element of each of its "to" elements: the to-text (first line, trimmed),
/// "<|>" and the path text (trimmed), in document order ("to<|>" for a "to" without paths). A
/// missing or malformed file leaves the table empty.
void ReadConvertTable(const std::string& fileName, TStringList& table);

} // namespace eqir
