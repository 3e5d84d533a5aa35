#pragma once
/// A form's internal notes, shown in the notes pane: each note has a subject, an author, a text
/// and a date ("yyyymmdd" in files).

#include "formobjects/form_object.h"
#include "platform/datetime.h"

namespace eqir {

/// The list of notes; every "note" element read appends a new note.
class To3Notes : public To3Object {
public:
    To3Notes();
    static const TClassInfo& StaticClass();
    To3Object* GetObjectForTag(const TXMLTag& element) override;
};

/// One note.
class To3Note : public To3Object {
public:
    To3Note();
    static const TClassInfo& StaticClass();

    const std::string& GetAuthor() const { return Author; }
    const std::string& GetSubject() const { return Subject; }
    const std::string& GetNoteText() const { return NoteText; }
    TDateTime GetNoteDate() const { return NoteDate; }
    void SetAuthor(const std::string& text) { Author = text; }
    void SetSubject(const std::string& text) { Subject = text; }
    void SetNoteText(const std::string& text) { NoteText = text; }
    void SetNoteDate(TDateTime date) { NoteDate = date; }

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    /// Raises EConvertError for a "notedate" that is no date.
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    std::string Author;
    std::string Subject;
    std::string NoteText;
    TDateTime NoteDate = 0;
};

} // namespace eqir
