/*
 * Translates XML form descriptions into a session's language. TElementMap::Load reads
 * "ui-classes.xml" into a sorted list of element name to control class, and ProcessElementMap
 * keeps one such map for the process. TranslateJavaForm parses the XML and walks it with
 * TranslateElement, which asks TranslationKindOf about each attribute of a mapped element and
 * passes translatable values to TranslatePropertyValue under a dotted key built from the element
 * names. Results of named descriptions go into JavaFormCache, so later calls with the same name
 * and language pair get the cached text.
 */
#include "controls/java_forms.h"

#include "foundation/xml_simple.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <mutex>

namespace eqir {

namespace {

constexpr std::string_view SkippedElement = "qir-appRef";

void TranslateElement(const TFormTranslator& translator, const TElementMap& elements,
                      TXMLTag& element, const std::string& path) {
    // The return comes before the child loop, so a qir-appRef element is skipped together with
    // everything inside it.
    if (element.GetQName() == SkippedElement) {
        return;
    }
    // ClassOf is empty for an unmapped element: its attributes stay as they are, but its named
    // children are still walked.
    const std::string className = elements.ClassOf(element.GetQName());
    if (!className.empty()) {
        for (const std::unique_ptr<TXMLAttribute>& attribute : element.Attributes) {
            const std::string attributeName = attribute->GetQName();
            const TTranslationKind kind = TranslationKindOf(className, attributeName);
            if (kind == TTranslationKind::None) {
                continue;
            }
            // "||" marks a line break inside an attribute. It becomes CR LF for the dictionary and
            // is turned back afterwards, so "A||B" is looked up as two lines and written back as
            // one attribute value.
            const std::string value = StringReplace(attribute->GetValue(), "||", "\r\n");
            const std::string translated =
                TranslatePropertyValue(translator, kind, path + "." + attributeName, value);
            attribute->SetValue(StringReplace(translated, "\r\n", "||"));
        }
    }
    for (const std::unique_ptr<TXMLBaseTag>& child : element.Children) {
        auto* childElement = dynamic_cast<TXMLTag*>(child.get());
        if (childElement == nullptr) {
            continue;
        }
        const std::string childName = childElement->GetAttribute("Name");
        // A child without a Name attribute is skipped together with all of its descendants.
        if (!childName.empty()) {
            TranslateElement(translator, elements, *childElement, path + "." + childName);
        }
    }
}

} // namespace

TElementMap TElementMap::Load(const std::string& configDir) {
    TElementMap map;
    // Sorting lets Values find an element name by search; duplicate obj-el names are kept rather
    // than rejected.
    map.lines_.SetSorted(true);
    map.lines_.Duplicates = TDuplicates::dupAccept;
    try {
        std::optional<std::string> file = FindFileAnyCase(configDir, "ui-classes.xml");
        if (!file) {
            return map;
        }
        std::unique_ptr<TXMLSimpleDocument> document = ParseXMLFile(*file);
        if (!document->Root || document->Root->GetQName() != "elements") {
            return map;
        }
        for (const std::unique_ptr<TXMLBaseTag>& child : document->Root->Children) {
            auto* element = dynamic_cast<TXMLTag*>(child.get());
            if (element == nullptr || element->GetQName() != "element") {
                continue;
            }
            const std::string className = element->GetAttribute("delphi-name");
            if (!className.empty()) {
                // Each entry is stored as "obj-el=delphi-name", the name=value form that Values
                // reads back in ClassOf; an element without delphi-name is left out.
                map.lines_.Add(element->GetAttribute("obj-el") + "=" + className);
            }
        }
    } catch (const Exception&) {
        // A broken map file leaves the descriptions untranslated, never the server down.
    }
    return map;
}

std::string TElementMap::ClassOf(std::string_view elementName) const {
    return lines_.Values(elementName);
}

const TElementMap& ProcessElementMap(const std::string& configDir) {
    static std::once_flag once;
    static TElementMap map;
    // call_once means only the first caller's folder is ever read; later calls with another folder
    // get the same map.
    std::call_once(once, [&configDir] { map = TElementMap::Load(configDir); });
    return map;
}

std::string TranslateJavaForm(const TFormTranslator& translator, const TElementMap& elements,
                              std::string_view xml, std::string_view name) {
    // Without a name there is nothing to tell one description from another: not cached.
    const std::string cacheKey = TemplateCacheKey(translator, name);
    if (!name.empty()) {
        if (std::optional<std::string> cached = JavaFormCache().Find(cacheKey)) {
            return *cached;
        }
    }
    // The answer starts as the input, so a text with no root element, or one that fails to parse,
    // comes back unchanged.
    std::string answer(xml);
    try {
        std::unique_ptr<TXMLSimpleDocument> document = ParseXMLText(xml);
        if (document->Root) {
            TranslateElement(translator, elements, *document->Root,
                             document->Root->GetAttribute("Name"));
            answer = document->GetXML();
        }
    } catch (const Exception&) {
        answer = std::string(xml);
    }
    // A text that failed to parse is cached as well, so later calls with that name keep getting
    // the untranslated text.
    if (!name.empty()) {
        JavaFormCache().Add(cacheKey, answer);
    }
    return answer;
}

} // namespace eqir
