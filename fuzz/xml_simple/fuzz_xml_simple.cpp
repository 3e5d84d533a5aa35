// Feeds arbitrary bytes to the small XML parser, then walks and writes what it built.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/xml_simple.h"

namespace {

void Walk(eqir::TXMLTag& tag) {
    (void)tag.GetValue();
    for (int i = 0; i < tag.GetAttributeCount(); ++i) (void)tag.GetAttributeItem(i)->GetValue();
    for (auto& child : tag.Children) {
        if (child->GetKind() == 4) Walk(static_cast<eqir::TXMLTag&>(*child));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto doc = eqir::ParseXMLText(text);
        if (doc->Root) Walk(*doc->Root);
        const std::string written = doc->GetXML();
        // The writer's output goes through the parser again.
        auto again = eqir::ParseXMLText(written);
        if (doc->Root) doc->Root->SetInnerXML(text);
    } catch (const eqir::EXMLSimpleException&) {
    }
    return 0;
}
