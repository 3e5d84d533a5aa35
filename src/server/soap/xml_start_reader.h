#pragma once
/// Reads the markup at the start of an XML text piece by piece, before the whole text has
/// arrived: for a look at a request whose body is still being read (who may send the rest).
/// No tree and no checks beyond what a piece needs: the reading of the whole text decides the
/// request. Comments, character data, instructions and declarations come as pieces of their
/// own, so that a name inside them is never taken for an element.

#include <optional>
#include <string>
#include <string_view>

namespace eqir {

/// One piece of the text.
struct TXMLStartPiece {
    enum class TKind {
        Start, ///< a start tag (`SelfClosing` when it ends in "/>")
        End,   ///< an end tag
        Text,  ///< text between tags, escaped as it stands
        CData, ///< a section of character data, its content in `Text`
        Other, ///< a comment, an instruction or a declaration, whole in `Text`
        Cut,   ///< the text ends here (inside a piece or after the last); the rest in `Text`
    };
    TKind Kind = TKind::Cut;
    std::string_view Qualified;  ///< a tag's name as written
    std::string_view Local;      ///< the name after its first colon
    std::string_view Attributes; ///< a start tag's text after its name, without its end
    bool SelfClosing = false;
    std::string_view Text;
};

/// Yields the pieces of a text in order; the text must outlive the reader.
class TXMLStartReader {
public:
    explicit TXMLStartReader(std::string_view text) : text_(text) {}
    /// The next piece; Cut from the end of the text on.
    TXMLStartPiece Next();

private:
    TXMLStartPiece CutHere(std::size_t at);
    std::string_view text_;
    std::size_t at_ = 0;
};

/// The unescaped value of the attribute named exactly `name` in a start tag's attribute text;
/// none when it is not there or its value is not closed.
std::optional<std::string> XMLStartAttribute(std::string_view attributes, std::string_view name);

} // namespace eqir
