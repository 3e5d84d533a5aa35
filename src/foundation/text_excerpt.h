#pragma once
/// A short excerpt of text that came from outside, for a log line or an error message: a bad
/// request costs the log and the answer a bounded line, whatever its size.

#include <cstddef>
#include <string>
#include <string_view>

namespace eqir {

/// Bytes of outside text that a log line or an error message quotes at most: enough to tell
/// one request from another, never enough to fill a disk.
inline constexpr std::size_t MaxExcerptBytes = 60;
/// The same for a path or file name: the longest path a client's system makes is whole.
inline constexpr std::size_t MaxPathExcerptBytes = 260;

/// The text when it is at most `maxBytes` long, else its first `maxBytes` (cut before a UTF-8
/// character that does not fit) and "...".
inline std::string TextExcerpt(std::string_view text, std::size_t maxBytes = MaxExcerptBytes) {
    std::size_t size = text.size();
    const bool cut = size > maxBytes;
    if (cut) {
        size = maxBytes;
        // Back to the start of the character the cut falls into (continuation bytes 10xxxxxx).
        while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80)
            --size;
    }
    std::string out(text.substr(0, size));
    if (cut)
        out += "...";
    return out;
}

} // namespace eqir
