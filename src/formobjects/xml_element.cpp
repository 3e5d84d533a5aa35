/*
 * Builds element trees with ordered attributes and with element and text nodes, checks each name
 * once when it first enters the tree, and escapes values only when the tree is written. WriteTo
 * walks the tree recursively into one string. XmlDocumentText adds the declaration, and
 * SaveXmlDocument puts that text into a file by way of a temporary file that is renamed over the
 * target.
 */
#include "formobjects/xml_element.h"

#include "foundation/xml_manager.h"

#include <cstdio>
#include <fstream>

namespace eqir {

namespace {

// Every byte from 0x80 up is accepted, so names in UTF-8 with non-ASCII letters pass without being
// decoded.
bool IsNameStart(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

// Digits, '-' and '.' may follow but not start a name: "a1" passes, "1a" and "-a" do not.
bool IsNameChar(unsigned char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Characters XML 1.0 cannot carry at all; they are left out rather than making the file
// unreadable for every parser.
bool IsForbiddenControl(unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// Quote, line feed and tab become references only inside attributes, where parsers would otherwise
// turn line feed and tab into spaces and a quote would end the value. Carriage return is escaped
// everywhere because parsers turn CR LF into LF. Any other control character below 0x20 is
// dropped.
void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            attribute ? out += "&quot;" : out += ch;
            break;
        case '\r':
            out += "&#13;";
            break;
        case '\n':
            attribute ? out += "&#10;" : out += ch;
            break;
        case '\t':
            attribute ? out += "&#9;" : out += ch;
            break;
        default:
            if (!IsForbiddenControl(c))
                out += ch;
        }
    }
}

// For example an element named "1x" raises "Invalid element name: 1x".
void CheckName(std::string_view name, const char* what) {
    if (!IsXmlName(name))
        throw EXMLDOMError(std::string("Invalid ") + what + " name: " + std::string(name));
}

} // namespace

bool IsXmlName(std::string_view name) {
    if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!IsNameChar(static_cast<unsigned char>(c)))
            return false;
    return true;
}

TXmlElement::TXmlElement(std::string_view name) : name_(name) {
    CheckName(name, "element");
}

// A replaced attribute keeps its position. Its name needs no check, because it was checked when it
// was first appended.
void TXmlElement::SetAttribute(std::string_view name, std::string_view value) {
    for (auto& [n, v] : attributes_) {
        if (n == name) {
            v = value;
            return;
        }
    }
    CheckName(name, "attribute");
    attributes_.emplace_back(std::string(name), std::string(value));
}

std::string TXmlElement::GetAttribute(std::string_view name) const {
    for (const auto& [n, v] : attributes_)
        if (n == name)
            return v;
    return {};
}

// The child is owned through unique_ptr, so the returned reference stays valid when later appends
// reallocate nodes_.
TXmlElement& TXmlElement::AppendElement(std::string_view name) {
    Node node;
    node.Element = std::make_unique<TXmlElement>(name);
    nodes_.push_back(std::move(node));
    return *nodes_.back().Element;
}

// The text is stored raw; escaping happens in WriteTo.
void TXmlElement::AppendText(std::string_view text) {
    Node node;
    node.Text = text;
    nodes_.push_back(std::move(node));
}

// The pointers stay valid only as long as this element lives.
std::vector<const TXmlElement*> TXmlElement::ChildElements() const {
    std::vector<const TXmlElement*> list;
    for (const Node& n : nodes_)
        if (n.Element)
            list.push_back(n.Element.get());
    return list;
}

std::vector<TXmlElement*> TXmlElement::MutableChildElements() {
    std::vector<TXmlElement*> list;
    for (Node& n : nodes_)
        if (n.Element)
            list.push_back(n.Element.get());
    return list;
}

// Names come from elements that already passed the check, so the copy cannot raise for a bad name.
// Text nodes are copied one by one, so adjacent texts stay separate.
TXmlElement& TXmlElement::AppendCopy(const TXmlElement& source) {
    TXmlElement& copy = AppendElement(source.name_);
    copy.attributes_ = source.attributes_;
    for (const Node& n : source.nodes_) {
        if (n.Element)
            copy.AppendCopy(*n.Element);
        else
            copy.AppendText(n.Text);
    }
    return copy;
}

// Only direct text children are joined: for <a>x<b>y</b>z</a> the result is "xz".
std::string TXmlElement::Text() const {
    std::string text;
    for (const Node& n : nodes_)
        if (!n.Element)
            text += n.Text;
    return text;
}

// Only an element with no nodes at all is self-closing. A single empty text node still gives
// "<a></a>".
void TXmlElement::WriteTo(std::string& out) const {
    out += '<';
    out += name_;
    for (const auto& [n, v] : attributes_) {
        out += ' ';
        out += n;
        out += "=\"";
        AppendEscaped(out, v, true);
        out += '"';
    }
    if (nodes_.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    for (const Node& n : nodes_) {
        if (n.Element)
            n.Element->WriteTo(out);
        else
            AppendEscaped(out, n.Text, false);
    }
    out += "</";
    out += name_;
    out += '>';
}

std::string XmlDocumentText(const TXmlElement& root) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    root.WriteTo(out);
    out += "\r\n";
    return out;
}

// The stream is closed before its state is checked, so a failure to open, write or flush all end
// up in the same error. The temporary file is removed on either failure.
void SaveXmlDocument(const TXmlElement& root, const std::string& fileName) {
    const std::string text = XmlDocumentText(root);
    const std::string temp = fileName + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.close();
        if (!file) {
            std::remove(temp.c_str());
            throw EInOutError("Cannot write file " + fileName);
        }
    }
    if (std::rename(temp.c_str(), fileName.c_str()) != 0) {
        std::remove(temp.c_str());
        throw EInOutError("Cannot write file " + fileName);
    }
}

} // namespace eqir
