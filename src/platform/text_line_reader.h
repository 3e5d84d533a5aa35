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
    bool Next(std::string_view& line) {
        const std::size_t size = text_.size();
        if (start_ >= size)
            return false;
        // Most lines of event values are a few bytes ("{", ";", a name): their first bytes are
        // looked at here, the rest of a longer line by LongLineEnd.
        const char* const data = text_.data();
        const std::size_t shortEnd = size - start_ > kLookedAt ? start_ + kLookedAt : size;
        std::size_t end = start_;
        // Both breaks are below 14: one comparison passes any other byte.
        while (end < shortEnd && (static_cast<unsigned char>(data[end]) > '\r' ||
                                  (data[end] != '\r' && data[end] != '\n')))
            ++end;
        if (end == shortEnd && end < size)
            end = LongLineEnd(end);
        line = std::string_view(data + start_, end - start_);
        start_ = end + 1;
        if (end < size && data[end] == '\r' && start_ < size && data[start_] == '\n')
            ++start_;
        return true;
    }

private:
    static constexpr std::size_t kLookedAt = 16;
    /// Where the line that runs on past `from` ends (the text's size when it has no break).
    std::size_t LongLineEnd(std::size_t from);

    std::string_view text_;
    std::size_t start_ = 0;
    std::size_t lf_ = 0; // the next LF at or after start_ once found, else the text's size
    bool lfKnown_ = false;
};

} // namespace eqir
