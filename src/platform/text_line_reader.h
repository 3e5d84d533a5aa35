#pragma once
/// Reading a text line by line without a line table.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
        // looked at here eight at a time, the rest of a longer line by LongLineEnd.
        const char* const data = text_.data();
        const std::size_t shortEnd = size - start_ > kLookedAt ? start_ + kLookedAt : size;
        std::size_t end = start_;
        for (;;) {
            if (end >= shortEnd) {
                if (end < size)
                    end = LongLineEnd(end);
                break;
            }
            if (end + 8 > size) { // the text's last bytes
                while (end < size && !IsBreak(data[end]))
                    ++end;
                break;
            }
            const std::size_t below = BytesBeforeControl(data + end);
            end += below;
            if (below == 8)
                continue;
            if (IsBreak(data[end]))
                break;
            ++end; // a tab or another control byte
        }
        line = std::string_view(data + start_, end - start_);
        start_ = end + 1;
        if (end < size && data[end] == '\r' && start_ < size && data[start_] == '\n')
            ++start_;
        return true;
    }

private:
    static constexpr std::size_t kLookedAt = 64;

    static bool IsBreak(char c) { return c == '\r' || c == '\n'; }
    /// How many of the eight bytes at p come before the first one below 14 (CR and LF are
    /// 13 and 10); 8 when there is none.
    static std::size_t BytesBeforeControl(const char* p) {
        if constexpr (std::endian::native == std::endian::little) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            // A byte below 14 sets its top bit here; a borrow can only mark bytes after the
            // first such byte, so the lowest mark is exact.
            const std::uint64_t marks =
                (word - 0x0E0E0E0E0E0E0E0EULL) & ~word & 0x8080808080808080ULL;
            return marks ? static_cast<std::size_t>(std::countr_zero(marks)) / 8 : 8;
        } else {
            std::size_t i = 0;
            while (i < 8 && static_cast<unsigned char>(p[i]) >= 14)
                ++i;
            return i;
        }
    }
    /// Where the line that runs on past `from` ends (the text's size when it has no break).
    std::size_t LongLineEnd(std::size_t from);

    std::string_view text_;
    std::size_t start_ = 0;
    std::size_t lf_ = 0; // the next LF at or after start_ once found, else the text's size
    bool lfKnown_ = false;
};

} // namespace eqir
