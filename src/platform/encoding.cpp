/*
 * Converts text between UTF-8, UTF-16 and other charsets. Named charsets go through one iconv
 * helper that grows its output buffer until the whole input fits. UTF-8 validation and the UTF-16
 * conversions work by hand on code points. The legacy code page is process-wide state under a
 * mutex, and LegacyToUtf8 uses it only for bytes that are not already valid UTF-8.
 */
#include "platform/encoding.h"

#include "platform/exception.h"

#include <cerrno>
#include <iconv.h>
#include <mutex>

namespace eqir {

namespace {

// Guards the legacy code page against reads on any thread while it is set. LegacyCodePage hands
// out a copy.
std::mutex legacyMutex;
std::string legacyCodePage = "WINDOWS-1252";

std::string Iconv(std::string_view bytes, const std::string& to, const std::string& from) {
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw EEncodingError("Unknown character set conversion from " + from + " to " + to);
    std::string out;
    // Starts with four output bytes per input byte plus some spare room. A buffer that proves too
    // small is doubled below, and the call resumes where it stopped.
    out.resize(bytes.size() * 4 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    std::size_t done = 0;
    while (true) {
        // Recomputed from `done` on every pass, because growing the string may move its buffer.
        char* outPtr = out.data() + done;
        std::size_t outLeft = out.size() - done;
        // For an empty input the first call passes a null input, so iconv only resets its state
        // and the loop ends with an empty string.
        const std::size_t r = iconv(cd, inLeft ? &in : nullptr, &inLeft, &outPtr, &outLeft);
        done = out.size() - outLeft;
        if (r != static_cast<std::size_t>(-1) && inLeft == 0) {
            // Flush any shift state.
            outPtr = out.data() + done;
            outLeft = out.size() - done;
            iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
            done = out.size() - outLeft;
            break;
        }
        if (r == static_cast<std::size_t>(-1) && errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // Any other failure, such as bytes that are invalid in the source charset or a character
        // the target cannot hold, closes the descriptor and raises.
        iconv_close(cd);
        throw EEncodingError("Text cannot be converted from " + from + " to " + to);
    }
    iconv_close(cd);
    out.resize(done);
    return out;
}

} // namespace

std::string LegacyCodePage() {
    std::lock_guard lock(legacyMutex);
    return legacyCodePage;
}

void SetLegacyCodePage(std::string charset) {
    std::lock_guard lock(legacyMutex);
    legacyCodePage = charset.empty() ? "WINDOWS-1252" : std::move(charset);
}

bool IsValidUtf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        std::uint32_t cp;
        // The lead byte gives the length and its payload bits. A stray continuation byte or any
        // byte from 0xF8 up is refused. E2 82 AC, for example, reads as length 3 and code point
        // 0x20AC.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(len) > n)
            return false;
        for (int k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

std::string ConvertToUtf8(std::string_view bytes, std::string_view charset) {
    return Iconv(bytes, "UTF-8", std::string(charset));
}

std::string ConvertFromUtf8(std::string_view utf8, std::string_view charset) {
    return Iconv(utf8, std::string(charset), "UTF-8");
}

std::string LegacyToUtf8(std::string_view bytes) {
    // ASCII and any other valid UTF-8 pass unchanged. Only text that is not UTF-8 is read in the
    // legacy code page, and that may raise EEncodingError.
    if (IsValidUtf8(bytes))
        return std::string(bytes);
    return ConvertToUtf8(bytes, LegacyCodePage());
}

char* WriteUtf8(char* w, std::uint32_t cp) {
    // U+00E9 takes two bytes, 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
    if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | (cp >> 6));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (cp >> 12));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (cp >> 18));
        *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return w;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
    char bytes[4];
    // WriteUtf8 returns the end of what it wrote, so only the bytes used are appended.
    out.append(bytes, WriteUtf8(bytes, cp));
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high
            // surrogate without a low one after it falls to the branch below.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD; // a lone surrogate has no UTF-8 form
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    // Validating first lets the loop below trust every lead and continuation byte, so its last
    // branch sees only four-byte leads.
    if (!IsValidUtf8(text))
        throw EEncodingError("Text is not valid UTF-8");
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        int len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else {
            cp = c & 0x07;
            len = 4;
        }
        for (int k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
        i += static_cast<std::size_t>(len);
        // A code point above U+FFFF becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600 gives
        // D800 + 0x3D and DC00 + 0x200.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

} // namespace eqir
