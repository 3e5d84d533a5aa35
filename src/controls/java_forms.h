#pragma once
/// XML form descriptions: their elements stand for controls through the element map of
/// "ui-classes.xml", and their translatable attributes are translated like template values.

#include "controls/form_templates.h"

#include "platform/string_list.h"

#include <string>
#include <string_view>

namespace eqir {

/// Element name -> control class name, read from "ui-classes.xml".
class TElementMap {
public:
    /// The map of the file "ui-classes.xml" in the folder; empty when the file is missing or
    /// not a list of elements.
    static TElementMap Load(const std::string& configDir);
    /// The control class of an element name (any case), empty when unknown.
    std::string ClassOf(std::string_view elementName) const;
    int Count() const { return lines_.Count(); }

private:
    TStringList lines_;
};

/// The process-wide element map, read from the folder on first use and kept afterwards.
const TElementMap& ProcessElementMap(const std::string& configDir);

/// The XML description translated; named elements nest their names into the keys. A text
/// that cannot be parsed comes back unchanged. Results of a named description are cached per
/// language pair.
std::string TranslateJavaForm(const TFormTranslator& translator, const TElementMap& elements,
                              std::string_view xml, std::string_view name);

} // namespace eqir
