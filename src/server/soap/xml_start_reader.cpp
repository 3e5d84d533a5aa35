/*
 * Splits the start of an XML text into pieces: plain text, character data sections, comments,
 * instructions and declarations stepped over whole, and start or end tags whose end is found past
 * quoted attribute values. Next advances a position through the text. When a piece is not closed
 * within the text, CutHere returns the rest as a Cut piece and moves to the end, so every later
 * call also yields Cut. XMLStartAttribute then reads one attribute from a start tag's Attributes
 * text.
 */
#include "server/soap/xml_start_reader.h"

#include "foundation/xml_simple.h"

#include <array>
#include <cstdint>
#include <utility>

namespace eqir {

namespace {

// Bytes that end a tag's name.
constexpr std::array<bool, 256> kStartNameEnd = [] {
    std::array<bool, 256> ends{};
    for (const char c : std::string_view(" \t\r\n<>!?/=", 11))
        ends[static_cast<unsigned char>(c)] = true;
    // A NUL byte also ends a name, so a name never runs through a zero byte.
    ends[0] = true;
    return ends;
}();

bool IsXMLSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

TXMLStartPiece TXMLStartReader::CutHere(std::size_t at) {
    TXMLStartPiece piece;
    // The position is clamped, so a call already at the end yields an empty Cut piece.
    piece.Text = text_.substr(std::min(at, text_.size()));
    at_ = text_.size();
    return piece;
}

TXMLStartPiece TXMLStartReader::Next() {
    using TKind = TXMLStartPiece::TKind;
    if (at_ >= text_.size())
        return CutHere(at_);
    const std::size_t begin = at_;
    TXMLStartPiece piece;
    if (text_[begin] != '<') {
        const std::size_t end = text_.find('<', begin);
        piece.Kind = TKind::Text;
        // With no later "<", the npos length takes the rest of the text as the piece.
        piece.Text = text_.substr(begin, end == std::string_view::npos ? end : end - begin);
        at_ = end == std::string_view::npos ? text_.size() : end;
        return piece;
    }
    // Markup that holds no element is stepped over whole: a name inside it names nothing.
    constexpr std::pair<std::string_view, std::string_view> markup[] = {
        {"<![CDATA[", "]]>"}, {"<!--", "-->"}, {"<?", "?>"}, {"<!", ">"}};
    const std::string_view rest = text_.substr(begin);
    // The order matters: "<!" is a prefix of "<![CDATA[" and "<!--", so it must be tried last or
    // those would end at their first ">".
    for (const auto& [open, close] : markup) {
        if (!rest.starts_with(open))
            continue;
        const std::size_t end = text_.find(close, begin + open.size());
        if (end == std::string_view::npos)
            return CutHere(begin);
        const bool data = open == markup[0].first;
        piece.Kind = data ? TKind::CData : TKind::Other;
        piece.Text = data ? text_.substr(begin + open.size(), end - begin - open.size())
                          : text_.substr(begin, end + close.size() - begin);
        at_ = end + close.size();
        return piece;
    }
    // A tag: "<", maybe "/", the name (maybe with a prefix), then its end past attribute
    // values that may hold ">".
    std::size_t name = begin + 1;
    const bool endTag = name < text_.size() && text_[name] == '/';
    name += endTag ? 1 : 0;
    std::size_t after = name;
    // The name stops at space, "/", ">", "=" and the like, so "<s:Body x='1'>" gives the qualified
    // name "s:Body".
    while (after < text_.size() && !kStartNameEnd[static_cast<unsigned char>(text_[after])])
        ++after;
    std::size_t close = after;
    char quote = 0;
    // A ">" inside a quoted value does not end the tag: in "<a x='>'>" the tag ends at the last
    // ">".
    for (; close < text_.size(); ++close) {
        const char c = text_[close];
        if (quote != 0)
            quote = c == quote ? 0 : quote;
        else if (c == '"' || c == '\'')
            quote = c;
        else if (c == '>')
            break;
    }
    if (close >= text_.size())
        return CutHere(begin);
    piece.Kind = endTag ? TKind::End : TKind::Start;
    piece.Qualified = text_.substr(name, after - name);
    const std::size_t colon = piece.Qualified.find(':');
    piece.Local =
        colon == std::string_view::npos ? piece.Qualified : piece.Qualified.substr(colon + 1);
    piece.SelfClosing = !endTag && text_[close - 1] == '/';
    // For "<a x='1'/>", after is 2 and close is 9, so the attribute text is the six bytes "
    // x='1'", without the slash.
    piece.Attributes = text_.substr(after, close - (piece.SelfClosing ? 1 : 0) - after);
    at_ = close + 1;
    return piece;
}

std::optional<std::string> XMLStartAttribute(std::string_view attributes, std::string_view name) {
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < attributes.size() && IsXMLSpace(attributes[at]))
            ++at;
    };
    for (;;) {
        skipSpace();
        const std::size_t begin = at;
        while (at < attributes.size() && !IsXMLSpace(attributes[at]) && attributes[at] != '=')
            ++at;
        const std::string_view found = attributes.substr(begin, at - begin);
        skipSpace();
        // An attribute without "=" ends the search with none, even if the wanted name comes later.
        if (found.empty() || at >= attributes.size() || attributes[at] != '=')
            return std::nullopt;
        ++at;
        skipSpace();
        if (at >= attributes.size() || (attributes[at] != '"' && attributes[at] != '\''))
            return std::nullopt;
        const std::size_t end = attributes.find(attributes[at], at + 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        // The name must match exactly, prefix included.
        if (found == name)
            return XMLUnescape(attributes.substr(at + 1, end - at - 1));
        at = end + 1;
    }
}

} // namespace eqir
