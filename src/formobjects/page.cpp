/*
 * Builds the class records and file handling for page lists, pages, window lists and windows, and
 * counts the visible pages of a list. A page publishes PageIndex, and each change of index
 * re-sorts the page's parent's children. Pages and windows copy every new name into ResourceName
 * and write it out. Pages write their index and resource name to both the stream and XML; windows
 * write the resource name to XML only.
 */
#include "formobjects/page.h"

#include "formobjects/published_property.h"
#include "formobjects/xml_element.h"
#include "foundation/xml_simple.h"
#include "multilang/string_value.h"
#include "platform/value_stream.h"

namespace eqir {

const TClassInfo& To3Pages::StaticClass() {
    static const TClassInfo info("To3Pages", &To3Object::StaticClass(),
                                 [](const TClassInfo&) { return std::make_unique<To3Pages>(); });
    return info;
}

To3Pages::To3Pages() : To3Object(StaticClass()) {}

const TClassInfo& To3Page::StaticClass() {
    static const TClassInfo info(
        "To3Page", &To3Control::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3Page>(); },
        {IntProperty<To3Page>("PageIndex", &To3Page::GetPageIndex, &To3Page::SetPageIndex)});
    return info;
}

To3Page::To3Page() : To3Control(StaticClass()) {
    // This runs after the To3Control constructor, so the page's setting overrides whatever
    // visibility the base gave.
    Visible = true;
}

void To3Page::SetPageIndex(int index) {
    // An unchanged index skips the re-sort; a new page starts at -1.
    if (index == PageIndex)
        return;
    PageIndex = index;
    if (!Parent)
        return;
    // The sort is stable: pages order by index, and pages with equal indexes, like all non-pages
    // after them, keep their order. Children [A index 2, X non-page, B index 0] become [B, A, X].
    Parent->StableSortChildren([](const To3Object* a, const To3Object* b) {
        const auto* pageA = dynamic_cast<const To3Page*>(a);
        const auto* pageB = dynamic_cast<const To3Page*>(b);
        if (pageA && pageB)
            return pageA->PageIndex < pageB->PageIndex;
        return pageA != nullptr && pageB == nullptr;
    });
}

void To3Page::SetName(const std::string& text) {
    To3Control::SetName(text);
    // ResourceName follows every rename; ReadXml may then overwrite it with the stored attribute.
    ResourceName = text;
}

void To3Page::WriteToStream(TValueWriter& writer) {
    To3Control::WriteToStream(writer);
    // In the stream the index and resource name follow the control data.
    writer.WriteInteger(PageIndex);
    WriteStringValue(writer, ResourceName);
}

void To3Page::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3Control::WriteXml(element, valuesOnly);
    element.SetAttribute("pageindex", IntToStr(PageIndex));
    element.SetAttribute("resourcename", ResourceName);
}

void To3Page::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3Control::ReadXml(element, valuesOnly);
    // A values-only read keeps both the index and the resource name.
    if (valuesOnly)
        return;
    // Stored as read: the document already holds the pages in their order.
    PageIndex = TryStrToInt(element.GetAttribute("pageindex")).value_or(0);
    ResourceName = element.GetAttribute("resourcename");
}

const TClassInfo& To3Forms::StaticClass() {
    static const TClassInfo info("To3Forms", &To3Object::StaticClass(),
                                 [](const TClassInfo&) { return std::make_unique<To3Forms>(); });
    return info;
}

To3Forms::To3Forms() : To3Object(StaticClass()) {}

const TClassInfo& To3Form::StaticClass() {
    static const TClassInfo info("To3Form", &To3Control::StaticClass(),
                                 [](const TClassInfo&) { return std::make_unique<To3Form>(); });
    return info;
}

To3Form::To3Form() : To3Control(StaticClass()) {
    Visible = false;
}

void To3Form::SetName(const std::string& text) {
    To3Control::SetName(text);
    ResourceName = text;
}

void To3Form::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3Control::WriteXml(element, valuesOnly);
    element.SetAttribute("resourcename", ResourceName);
}

void To3Form::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3Control::ReadXml(element, valuesOnly);
    // Unlike on a page, the resource name is read even for a values-only read.
    ResourceName = element.GetAttribute("resourcename");
}

int VisiblePageCount(const To3Object& pages) {
    int count = 0;
    for (int i = 0; i < pages.GetChildCount(); ++i) {
        const To3Object* child = pages.GetChild(i);
        // The class is compared by exact record, so subclasses of To3Page are not counted.
        if (&child->ClassType() == &To3Page::StaticClass() && child->GetVisible())
            ++count;
    }
    return count;
}

} // namespace eqir
