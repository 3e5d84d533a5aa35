#pragma once
/// The pages and windows of a form: pages are kept in the order of their PageIndex among their
/// parent's children; a page or form names its resource after itself.

#include "formobjects/form_control.h"

namespace eqir {

/// The list of a form's pages.
class To3Pages : public To3Object {
public:
    To3Pages();
    static const TClassInfo& StaticClass();
};

/// One page of a form; visible when new, with PageIndex -1.
class To3Page : public To3Control {
public:
    To3Page();
    static const TClassInfo& StaticClass();

    int GetPageIndex() const { return PageIndex; }
    /// Stores the index and re-sorts the parent's children: pages by PageIndex, then the rest.
    void SetPageIndex(int index);
    const std::string& GetResourceName() const { return ResourceName; }
    /// Sets the name and the resource name.
    void SetName(const std::string& text) override;
    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    int PageIndex = -1;
    std::string ResourceName;
};

/// The list of a form's windows.
class To3Forms : public To3Object {
public:
    To3Forms();
    static const TClassInfo& StaticClass();
};

/// One window of a form; hidden when new.
class To3Form : public To3Control {
public:
    To3Form();
    static const TClassInfo& StaticClass();

    const std::string& GetResourceName() const { return ResourceName; }
    /// Sets the name and the resource name.
    void SetName(const std::string& text) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    std::string ResourceName;
};

/// The number of direct children of `pages` whose class is exactly To3Page and that are
/// visible.
int VisiblePageCount(const To3Object& pages);

} // namespace eqir
