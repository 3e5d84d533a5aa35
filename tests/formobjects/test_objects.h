#pragma once
/// Small form-object classes the form-object tests build trees from: a root that numbers the
/// stream form, and objects that record what they report through SetVariable.

#include "formobjects/collection.h"
#include "formobjects/field.h"
#include "formobjects/object_factory.h"
#include "formobjects/xml_element.h"
#include "foundation/xml_simple.h"

#include <memory>
#include <string>
#include <vector>

namespace eqir::test {

/// Registers the library's classes and the control descriptors once per test program.
void RegisterFormObjectTestClasses();

/// A tree root that refers to itself and numbers objects from 1, as the application does.
class TTestRoot : public To3Object, public ITreeCounter {
public:
    TTestRoot();
    static const TClassInfo& StaticClass();
    int TakeTreeCounter() override { return Counter++; }
    int Counter = 1;
};

/// One SetVariable call: the object's name, the variable and the value as text.
struct TReport {
    std::string Object;
    std::string Variable;
    std::string Value;
    bool operator==(const TReport&) const = default;
};
using TReportLog = std::vector<TReport>;

/// An entity that records its reports into a shared log.
class TRecordingEntity : public To3Entity {
public:
    TRecordingEntity();
    static const TClassInfo& StaticClass();
    void SetVariable(std::string_view name, const Variant& value) override;
    TReportLog* Log = nullptr;
};

/// A collection that records its reports into a shared log.
class TRecordingCollection : public To3Collection {
public:
    TRecordingCollection();
    static const TClassInfo& StaticClass();
    void SetVariable(std::string_view name, const Variant& value) override;
    TReportLog* Log = nullptr;
};

/// Parses `xml` and reads its root element into `object`.
void ReadXmlText(To3Object& object, const std::string& xml, bool valuesOnly);
/// The document text `object` writes with `rootName` as its element.
std::string WriteXmlText(To3Object& object, bool valuesOnly, const std::string& rootName = "form");
/// A new object of class T named `name` under `parent`.
template <class T = To3Object> T* AddNamed(To3Object& parent, const std::string& name) {
    return To3Object::CreateWithParent<T>(name, parent);
}

} // namespace eqir::test
