// Reads arbitrary XML into a form tree in full mode and in values mode, then writes the tree
// in both modes: reading may refuse with an error, but never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controls/control_descriptors.h"
#include "formobjects/collection.h"
#include "formobjects/object_factory.h"
#include "formobjects/xml_element.h"
#include "foundation/xml_simple.h"

namespace {

void WriteBoth(eqir::To3Object& tree) {
    for (bool valuesOnly : {false, true}) {
        try {
            eqir::TXmlElement root("form");
            tree.WriteXml(root, valuesOnly);
            (void)eqir::XmlDocumentText(root);
        } catch (const eqir::Exception&) {
            // a name that is no XML name is refused by the writer
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool registered = [] {
        eqir::RegisterControlClasses();
        eqir::RegisterBaseFormObjectClasses();
        return true;
    }();
    (void)registered;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<eqir::TXMLSimpleDocument> doc;
    try {
        doc = eqir::ParseXMLText(text);
    } catch (const eqir::Exception&) {
        return 0;
    }
    if (!doc->Root)
        return 0;
    eqir::To3Object full;
    try {
        full.ReadXml(*doc->Root, false);
    } catch (const eqir::Exception&) {
        // a bad number stops the reading; the tree keeps what was read
    }
    WriteBoth(full);
    try {
        full.ReadXml(*doc->Root, true); // values into the tree just built
    } catch (const eqir::Exception&) {
    }
    WriteBoth(full);
    return 0;
}
