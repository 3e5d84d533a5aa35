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
        // The breaks of the next 64 bytes are found at once and kept as bits, so each of the
        // short lines event values are made of ("{", ";", a name) costs a bit count; a line
        // that runs on past 64 bytes is finished by LongLineEnd.
        std::size_t end;
        for (;;) {
            if (breaks_ != 0) {
                end = breaksAt_ + static_cast<std::size_t>(std::countr_zero(breaks_));
                break;
            }
            const std::size_t from = scanned_ > start_ ? scanned_ : start_;
            if (from >= size) {
                end = size;
                break;
            }
            if (from - start_ >= kLookedAt) {
                std::size_t lf = lf_; // a local: the reader's fields stay out of memory
                end = LongLineEnd(text_, from, lf);
                lf_ = lf;
                break;
            }
            // Near the end the text's last 64 bytes (a shorter text whole): nothing is read
            // past it.
            breaksAt_ = size < 64 ? 0 : from <= size - 64 ? from : size - 64;
            breaks_ = BreaksIn64(text_, breaksAt_) & (~std::uint64_t{0} << (from - breaksAt_));
            scanned_ = breaksAt_ + 64;
        }
        const char* const data = text_.data();
        line = std::string_view(data + start_, end - start_);
        start_ = end + 1;
        // The line's own break is the lowest bit left (none when the line ended otherwise); the
        // LF of a CR LF the next one, or past the block's end.
        breaks_ &= breaks_ - 1;
        if (start_ < size && IsCrLf(data + end)) {
            ++start_;
            breaks_ &= breaks_ - 1;
        }
        return true;
    }

private:
    static constexpr std::size_t kLookedAt = 64;

    static bool IsCrLf(const char* p) {
        std::uint16_t pair;
        std::memcpy(&pair, p, sizeof pair);
        constexpr std::uint16_t kCrLf = std::endian::native == std::endian::little ? 0x0A0D : 0x0D0A;
        return pair == kCrLf;
    }

    /// Bit i set when byte at + i of the text is a CR or an LF (from its 64 bytes there, or
    /// those of a shorter text, `at` 0 then). A function of its own: the reader's fields stay
    /// out of memory.
    static std::uint64_t BreaksIn64(std::string_view text, std::size_t at);
    /// Where the line that runs on past `from` ends (the text's size when it has no break);
    /// `lf` is the next LF at or after `from` once found (the text's size when there is none).
    static std::size_t LongLineEnd(std::string_view text, std::size_t from, std::size_t& lf);

    std::string_view text_;
    std::size_t start_ = 0;
    std::uint64_t breaks_ = 0;   // bit i: a break at breaksAt_ + i not yet spent
    std::size_t breaksAt_ = 0;
    std::size_t scanned_ = 0;    // breaks before this are all in breaks_ or spent
    std::size_t lf_ = 0; // the next LF once found (0 before: a long line starts past 0)
};

} // namespace eqir
