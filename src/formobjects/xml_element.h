#pragma once
/// The element tree the form objects write themselves into: ordered attributes (setting an
/// existing one replaces its value in place), child elements and text nodes, written as
/// UTF-8 XML without added whitespace. Names are checked as a DOM checks them, so a written
/// document always parses.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace eqir {

/// One element being written.
class TXmlElement {
public:
    /// Raises EXMLDOMError "Invalid element name: %s" for a name that is no XML name.
    explicit TXmlElement(std::string_view name);
    TXmlElement(const TXmlElement&) = delete;
    TXmlElement& operator=(const TXmlElement&) = delete;

    const std::string& Name() const { return name_; }
    /// Replaces the value of an attribute of that exact name or appends a new one.
    void SetAttribute(std::string_view name, std::string_view value);
    /// The value of an attribute of that exact name; empty when there is none.
    std::string GetAttribute(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& Attributes() const {
        return attributes_;
    }
    /// Appends a child element; same name rule as the constructor.
    TXmlElement& AppendElement(std::string_view name);
    /// Appends a text node.
    void AppendText(std::string_view text);

    /// Child elements in order (text nodes are left out).
    std::vector<const TXmlElement*> ChildElements() const;
    /// Child elements in order, to be changed after they were written.
    std::vector<TXmlElement*> MutableChildElements();
    /// Appends a deep copy of `source` (attributes, elements and texts); returns the copy.
    TXmlElement& AppendCopy(const TXmlElement& source);
    /// The text nodes joined.
    std::string Text() const;

    /// Appends the element's XML to `out`.
    void WriteTo(std::string& out) const;

private:
    struct Node {
        std::unique_ptr<TXmlElement> Element; ///< nullptr for a text node
        std::string Text;
    };
    std::string name_;
    std::vector<std::pair<std::string, std::string>> attributes_;
    std::vector<Node> nodes_;
};

/// True for a text that may name an element or attribute.
bool IsXmlName(std::string_view name);
/// The whole document: declaration (UTF-8), CR LF, the root element.
std::string XmlDocumentText(const TXmlElement& root);
/// Writes XmlDocumentText into the file through a temporary file renamed over it, so a failed
/// write leaves the old file; raises EInOutError.
void SaveXmlDocument(const TXmlElement& root, const std::string& fileName);

} // namespace eqir
