#pragma once
/// Reading a text line by line without a line table.

#include <cstddef>
#include <string_view>

namespace eqir {

/// The lines of a text as TStringList::SetText splits them (at CR LF, CR or LF; a final line
/// break adds no empty line), read one after the other without copying them.
class TTextLineReader {
public:
    explicit TTextLineReader(std::string_view text) : text_(text) {}
    /// The next line; false after the last one.
    bool Next(std::string_view& line);

private:
    std::string_view text_;
    std::size_t start_ = 0;
    std::size_t lf_ = 0; // the next LF at or after start_ once found, else the text's size
    bool lfKnown_ = false;
};

} // namespace eqir
