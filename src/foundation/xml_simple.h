#pragma once
/// The small XML object model: its own tokenizer, a recursive parser and a pretty-printing
/// writer. Values are kept in their escaped XML form and decoded on access; text comes out
/// as UTF-8 whatever the document's encoding.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exception.h"

namespace eqir {

/// Any failure of the small XML reader or of its object model.
class EXMLSimpleException : public Exception {
    using Exception::Exception;
};

/// Deepest element nesting the parser accepts; SOAP input comes from outside.
constexpr int MaxXMLNestingDepth = 256;
/// Largest text the parser accepts, in bytes; the HTTP layer caps its bodies below this.
constexpr std::size_t MaxXMLInputSize = 128u * 1024u * 1024u;

/// A token of the tokenizer.
struct TWord {
    /// 0 delimiter, 1 word, 2 quoted string, 3 none.
    std::uint8_t Kind = 3;
    std::string Text;
};

/// A row of the escape table: a character and its entity.
struct TXMLReservedSymbolsRec {
    char Symbol;
    std::string_view Entity;
};

/// The escape table, in the order escaping applies it.
extern const TXMLReservedSymbolsRec XMLReservedSymbols[7];

/// Replaces the reserved characters by their entities ("&" first).
std::string XMLEscape(std::string_view text);
/// XMLEscape(text) appended to `out`, without a string of its own.
void AppendXMLEscaped(std::string& out, std::string_view text);
/// The length of XMLEscape(text), without writing it.
std::size_t XMLEscapedSize(std::string_view text);
/// Writes XMLEscape(text) at `out`, which has room for XMLEscapedSize(text) bytes; returns the
/// byte after it.
char* WriteXMLEscaped(char* out, std::string_view text);
/// Undoes the seven entities and numeric character references in one pass, so text that
/// was escaped once is never decoded twice; unknown or invalid references stay as written.
std::string XMLUnescape(std::string_view text);

class TXMLSimpleDocument;

/// Common part of every node: stored (escaped) value, qualified name, owner links.
class TXMLBaseTag {
public:
    TXMLBaseTag(TXMLSimpleDocument* document, std::string_view value, std::string_view qualifiedName,
                TXMLBaseTag* parent);
    virtual ~TXMLBaseTag() = default;
    TXMLBaseTag(const TXMLBaseTag&) = delete;
    TXMLBaseTag& operator=(const TXMLBaseTag&) = delete;

    /// 0 attribute, 1 comment, 2 declaration, 3 DOCTYPE, 4 element, 5 instruction.
    virtual int GetKind() const = 0;
    /// Appends the node's XML text to `s`.
    virtual void GetXML(std::string& s) = 0;
    /// The destination gets this node's decoded value.
    virtual void AssignTo(TXMLBaseTag& destination) const;

    /// The stored value decoded to UTF-8 text.
    std::string GetValue() const;
    std::string GetText() const { return GetValue(); }
    /// Escapes and stores the text.
    void SetValue(std::string_view text);
    std::string GetName() const { return LocalName; }
    std::string GetQName() const;

    TXMLBaseTag* Parent;
    /// The stored, escaped text.
    std::string Value;
    std::string LocalName;
    std::string Prefix;
    TXMLSimpleDocument* Document;
};

/// An attribute of an element or of the declaration.
class TXMLAttribute : public TXMLBaseTag {
public:
    using TXMLBaseTag::TXMLBaseTag;
    int GetKind() const override { return 0; }
    void GetXML(std::string& s) override;
};

/// A comment; its text is kept raw.
class TXMLCommentTag : public TXMLBaseTag {
public:
    TXMLCommentTag(TXMLSimpleDocument* document, std::string_view text, TXMLBaseTag* parent);
    int GetKind() const override { return 1; }
    void GetXML(std::string& s) override;
    std::string Text;
};

/// A processing instruction inside an element; its text is what lies between "<?" and "?>".
class TXMLInstructionTag : public TXMLBaseTag {
public:
    TXMLInstructionTag(TXMLSimpleDocument* document, std::string_view text, TXMLBaseTag* parent);
    int GetKind() const override { return 5; }
    void GetXML(std::string& s) override;
    std::string Text;
};

/// A DOCTYPE without internal subset.
class TXMLDoctypeTag : public TXMLBaseTag {
public:
    TXMLDoctypeTag(TXMLSimpleDocument* document, std::string_view name);
    int GetKind() const override { return 3; }
    void GetXML(std::string& s) override;
    /// 0 SYSTEM, 1 PUBLIC.
    std::uint8_t IsPublic = 0;
    std::string PublicId;
    std::string SystemId;
};

/// A node that carries attributes.
class TXMLBaseAttrTag : public TXMLBaseTag {
public:
    using TXMLBaseTag::TXMLBaseTag;

    /// The first attribute whose local name equals `name` ignoring ASCII case, or nullptr.
    TXMLAttribute* FindAttribute(std::string_view name) const;
    std::string GetAttribute(std::string_view name, std::string_view def = {}) const;
    /// Sets an existing attribute or appends a new one.
    TXMLAttribute* SetAttribute(std::string_view name, std::string_view value);
    /// Appends a new attribute; raises when one of that qualified name exists.
    virtual TXMLAttribute* AddAttribute(std::string_view name, std::string_view value);
    void DeleteAttribute(std::string_view name);
    int GetAttributeCount() const { return static_cast<int>(Attributes.size()); }
    TXMLAttribute* GetAttributeItem(int index) const;
    /// AssignTo, then every attribute's decoded value onto the destination.
    virtual void AssignAttributes(TXMLBaseAttrTag& destination) const;

    std::vector<std::unique_ptr<TXMLAttribute>> Attributes;

protected:
    /// The attributes as the writer puts them after the name.
    std::string AttributesXML() const;
};

/// The declaration, written between "<?xml" and "?>".
class TXMLDescriptionTag : public TXMLBaseAttrTag {
public:
    explicit TXMLDescriptionTag(TXMLSimpleDocument* document);
    int GetKind() const override { return 2; }
    void GetXML(std::string& s) override;
};

/// An element with attributes, a value and children (elements, comments, instructions).
class TXMLTag : public TXMLBaseAttrTag {
public:
    using TXMLBaseAttrTag::TXMLBaseAttrTag;
    int GetKind() const override { return 4; }
    void GetXML(std::string& s) override;

    TXMLTag* AddTag(std::string_view qualifiedName, std::string_view value = {});
    TXMLCommentTag* AddComment(std::string_view text);
    TXMLInstructionTag* AddInstruction(std::string_view text);
    int GetChildCount() const { return static_cast<int>(Children.size()); }
    TXMLBaseTag* GetChild(int index) const;
    void DeleteChild(int index);
    void ClearChildren() { Children.clear(); }
    /// The first child element whose local name equals `name` ignoring case, or nullptr.
    TXMLTag* FindTag(std::string_view name) const;
    std::string GetTagValue(std::string_view name, std::string_view def = {}) const;
    /// Every child of any kind whose local name equals `name` ignoring case.
    void FindTags(std::string_view name, std::vector<TXMLBaseTag*>& list) const;
    bool HasContent() const { return !Children.empty(); }
    std::string GetInnerXML();
    /// Parses the text and appends every node it holds after the existing children.
    void SetInnerXML(std::string_view text);
    /// Copies attributes, value and children (without prefixes) onto the destination.
    virtual void Assign(TXMLTag& destination) const;

    std::vector<std::unique_ptr<TXMLBaseTag>> Children;

private:
    void CopyChildren(TXMLTag& destination) const;
};

/// A whole document: prolog, root element, epilog and the writer's indentation state.
class TXMLSimpleDocument {
public:
    TXMLSimpleDocument() = default;
    TXMLSimpleDocument(const TXMLSimpleDocument&) = delete;
    TXMLSimpleDocument& operator=(const TXMLSimpleDocument&) = delete;

    TXMLDescriptionTag* AddDescription();
    TXMLDoctypeTag* AddDoctype(std::string_view name);
    TXMLCommentTag* AddComment(std::string_view text, bool inProlog);
    /// Raises "Root tag already exists" when there is one.
    TXMLTag* CreateRoot(std::string_view qualifiedName, std::string_view value = {});
    /// The first declaration of the prolog, or nullptr.
    TXMLDescriptionTag* FindDescription() const;
    /// The whole document text.
    std::string GetXML();
    /// Writes GetXML and CR LF; raises EInOutError when the file cannot be written.
    void SaveToFile(const std::string& fileName);
    /// Switches to UTF-8 mode and declares the encoding.
    void SetUTF8();
    /// The writer's indentation step: 0 deeper, 1 shallower, 2 unchanged.
    const std::string& Indent(int mode);

    std::unique_ptr<TXMLTag> Root;
    std::vector<std::unique_ptr<TXMLBaseTag>> Prolog;
    std::vector<std::unique_ptr<TXMLBaseTag>> Epilog;
    std::string IndentText;
    bool UTF8 = false;
    /// Encoding named by a parsed declaration; used to read stored bytes that are not UTF-8.
    std::string Charset;
};

/// Looks at a parse of text from outside as it goes: `Check` gets the number of nodes made so far
/// (elements, attributes, comments, instructions) every `Every` nodes and may raise to end the
/// parse (its budget spent, the program stopping).
struct TXMLParseWatch {
    std::function<void(std::size_t nodes)> Check;
    std::size_t Every = 1024;
};

/// Tokenizer and recursive parser. The text is kept in one buffer and read in place; positions
/// are a line (split at CR LF, CR or LF) and a column within it.
class TXMLParser {
public:
    explicit TXMLParser(std::string_view text);
    /// A parser whose parse the watch looks at; the watch outlives it.
    TXMLParser(std::string_view text, const TXMLParseWatch& watch);
    /// Reads the file, dropping everything before its first "<".
    static TXMLParser CreateFromFile(const std::string& fileName);

    /// Parses a whole document; the caller owns it.
    std::unique_ptr<TXMLSimpleDocument> Parse();
    /// Reads the next token; false at the end of input, or raises when `raiseIfNone`.
    bool NextWord(TWord& word, bool raiseIfNone);
    /// Collects raw text up to `marker`; false when the input ends first.
    bool ReadUntil(std::string_view marker, bool stepOver, std::string& text);
    /// Skips whitespace; true when a token follows.
    bool HasMoreInput();
    /// The state machine over a document or element container.
    void ParseContent(TXMLSimpleDocument* document, TXMLTag* element, bool& callerClosed,
                      int state);
    /// 0-based index of the current line.
    int Line = 0;
    /// 1-based column in the current line.
    int Column = 1;

private:
    struct Frame;
    /// A token in place: a view of the text, or of `quoted_` for a quoted string over lines.
    struct Token {
        std::uint8_t Kind = 3;
        std::string_view Text;
    };
    struct LineSpan {
        std::size_t Start;
        std::size_t Size;
    };
    TXMLParser(std::string text, std::size_t from);
    void SplitLines(std::size_t from);
    std::string_view LineText(std::size_t line) const {
        return {text_.data() + lines_[line].Start, lines_[line].Size};
    }
    bool NextToken(Token& token, bool raiseIfNone);
    [[noreturn]] void Error(std::string_view word) const;
    void NextValue(Token& token);
    void ParseAttribute(Frame& frame, std::string_view name);
    void ReadTextContent(Frame& frame);
    void ParseComment(Frame& frame, std::string_view firstWord);
    void ParseDoctype(Frame& frame);
    void ParseDeclaration(Frame& frame);
    /// Counts a node made, for the watch.
    void NodeMade() {
        if (watch_ && ++nodes_ % watch_->Every == 0 && watch_->Check)
            watch_->Check(nodes_);
    }
    const TXMLParseWatch* watch_ = nullptr;
    std::size_t nodes_ = 0;
    std::string text_;
    std::vector<LineSpan> lines_;
    std::string quoted_;
    std::string raw_;
    int depth_ = 0;
};

/// Parses a text into a new document.
std::unique_ptr<TXMLSimpleDocument> ParseXMLText(std::string_view text);
/// The same with a watch on the parse.
std::unique_ptr<TXMLSimpleDocument> ParseXMLText(std::string_view text, const TXMLParseWatch& watch);
/// Parses a file into a new document; anything before the first "<" is dropped.
std::unique_ptr<TXMLSimpleDocument> ParseXMLFile(const std::string& fileName);

} // namespace eqir
