#pragma once
/// Small PDF files written by tests and benchmarks, with computed cross-reference offsets.

#include <map>
#include <string>
#include <vector>

namespace eqir::test {

/// A PDF whose object N is Objects[N-1]; object 1 is the catalog (the trailer's /Root).
struct TPdfBuilder {
    std::string Version = "1.4";
    std::vector<std::string> Objects;
    std::string TrailerExtra; ///< more trailer entries, e.g. "/Encrypt 9 0 R"

    /// Adds an object and answers its number.
    int Add(std::string body);
    /// The file's bytes: header, objects, classic cross-reference table, trailer.
    std::string Build() const;
};

/// Appends an incremental update to a file Build() made: the objects given by number are
/// written again with the new bodies and a cross-reference section chained by /Prev.
std::string AppendUpdate(const std::string& file, const std::map<int, std::string>& objects);

/// A catalog, a page tree and one page per media box ("[0 0 595.28 841.89]"); `resources` is the
/// pages' /Resources value ("" for none) and `extra` are added after the pages.
TPdfBuilder SimplePdf(const std::vector<std::string>& mediaBoxes, const std::string& resources = "",
                      const std::vector<std::string>& extra = {});

} // namespace eqir::test
