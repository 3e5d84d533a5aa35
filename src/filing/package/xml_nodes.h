#pragma once
/// Element access over libxml2's tree for the package's readers and writers (for source files
/// of the filing libraries that link libxml2 only: it names libxml2's types).

#include <libxml/tree.h>

#include <string>

namespace eqir::xml_nodes {

inline const xmlChar* X(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

/// True for an element of exactly that name.
inline bool Named(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, X(name)) == 0;
}

/// The first child element of that name; nullptr when none (or no node).
inline xmlNode* FirstChild(xmlNode* node, const char* name) {
    for (xmlNode* child = node ? node->children : nullptr; child; child = child->next)
        if (Named(child, name))
            return child;
    return nullptr;
}

/// The attribute's decoded value; empty when absent.
inline std::string Attribute(xmlNode* node, const char* name) {
    xmlChar* value = node ? xmlGetProp(node, X(name)) : nullptr;
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

/// The element's text content; empty for no node.
inline std::string Text(xmlNode* node) {
    if (!node)
        return {};
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

} // namespace eqir::xml_nodes
