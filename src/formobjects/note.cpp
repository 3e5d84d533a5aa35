/*
 * Builds the class records and file handling for a form's note list and its notes. While a
 * document is read, To3Notes turns each "note" tag into a new To3Note attached to itself and named
 * "note", and hands every other tag to the base class. To3Note publishes Author, Subject, NoteText
 * and NoteDate as properties. After the base object's data it writes them to the value stream and
 * to XML attributes, and it reads them back from XML, parsing the date from its "yyyymmdd" text.
 */
#include "formobjects/note.h"

#include "formobjects/object_factory.h"
#include "formobjects/published_property.h"
#include "formobjects/stream_values.h"
#include "formobjects/xml_element.h"
#include "foundation/date_texts.h"
#include "foundation/number_texts.h"
#include "foundation/xml_simple.h"
#include "multilang/string_value.h"
#include "platform/exception.h"
#include "platform/value_stream.h"

namespace eqir {

const TClassInfo& To3Notes::StaticClass() {
    static const TClassInfo info("To3Notes", &To3Object::StaticClass(),
                                 [](const TClassInfo&) { return std::make_unique<To3Notes>(); });
    return info;
}

To3Notes::To3Notes() : To3Object(StaticClass()) {}

To3Object* To3Notes::GetObjectForTag(const TXMLTag& element) {
    if (!SameText(element.GetName(), "note"))
        return To3Object::GetObjectForTag(element);
    // The note is made through the factory by class name, so no object comes back unless To3Note
    // was registered for creation.
    To3Object* note = Attach(CreateFormObjectByClassName("To3Note"));
    note->SetName("note");
    return note;
}

namespace {

// Gives the year-month-day text of the "notedate" attribute, the form ReadXml splits back into
// parts.
std::string DateText(const To3Note& note) {
    return DateToYMDText(note.GetNoteDate());
}

/// NoteDate as the property tables hold a date: a floating-point day number.
TPropertyInfo NoteDateProperty() {
    TPropertyInfo p;
    p.Name = "NoteDate";
    p.Kind = TPropertyKind::Float;
    p.Get = [](const TComponent& c) {
        // The property text is the raw floating-point day number, not the "yyyymmdd" text used in
        // XML.
        return FloatToPointText(static_cast<const To3Note&>(c).GetNoteDate());
    };
    p.Set = [](TComponent& c, std::string_view v) {
        static_cast<To3Note&>(c).SetNoteDate(TextToFloat(v));
    };
    return p;
}

} // namespace

const TClassInfo& To3Note::StaticClass() {
    static const TClassInfo info(
        "To3Note", &To3Object::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3Note>(); },
        {
            TextProperty<To3Note>("Author", &To3Note::GetAuthor, &To3Note::SetAuthor),
            TextProperty<To3Note>("Subject", &To3Note::GetSubject, &To3Note::SetSubject),
            TextProperty<To3Note>("NoteText", &To3Note::GetNoteText, &To3Note::SetNoteText),
            NoteDateProperty(),
        });
    return info;
}

To3Note::To3Note() : To3Object(StaticClass()) {}

void To3Note::WriteToStream(TValueWriter& writer) {
    To3Object::WriteToStream(writer);
    // The stream order is subject, author, text, date, which is not the property table's order, so
    // a reader must follow this order.
    WriteStringValue(writer, Subject);
    WriteStringValue(writer, Author);
    WriteStringValue(writer, NoteText);
    WriteDateValue(writer, NoteDate);
}

void To3Note::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3Object::WriteXml(element, valuesOnly);
    element.SetAttribute("subject", Subject);
    element.SetAttribute("author", Author);
    element.SetAttribute("notetext", NoteText);
    element.SetAttribute("notedate", DateText(*this));
}

void To3Note::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3Object::ReadXml(element, valuesOnly);
    Subject = element.GetAttribute("subject");
    Author = element.GetAttribute("author");
    NoteText = element.GetAttribute("notetext");
    const std::string date = element.GetAttribute("notedate");
    // A missing or empty "notedate" leaves NoteDate as it was: 0 on a new note.
    if (date.empty())
        return;
    // Characters 1 to 4 are the year, 5 and 6 the month, 7 and 8 the day. Anything past the eighth
    // is ignored, and a text of five or six characters gives a one-digit month.
    const auto year = TryStrToInt(date.substr(0, 4));
    const auto month = TryStrToInt(date.size() > 4 ? date.substr(4, 2) : "");
    const auto day = TryStrToInt(date.size() > 6 ? date.substr(6, 2) : "");
    const std::optional<TDateTime> value =
        year && month && day ? TryEncodeDate(*year, *month, *day) : std::nullopt;
    // When any part is not a number, or the three numbers make no date, the method raises. By then
    // Subject, Author and NoteText are already overwritten, but NoteDate keeps its old value.
    if (!value)
        throw EConvertError("'" + date + "' is not a valid date");
    NoteDate = *value;
}

} // namespace eqir
