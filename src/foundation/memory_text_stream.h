#pragma once
/// A stream of values kept one per text line: the form in which event values, answers and
/// form templates travel between the GUI engine and the server.

#include "platform/string_list.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

/// A stream of values read and written one line at a time.
class TVirtualStream {
public:
    virtual ~TVirtualStream() = default;

    /// Skips the "{" line without checking it.
    virtual void ReadListBegin() = 0;
    /// Skips the "}" line without checking it.
    virtual void ReadListEnd() = 0;
    /// True when the trimmed current line is "}"; does not advance.
    virtual bool EndOfList() = 0;
    /// True when the trimmed current line equals text (case-sensitive); does not advance.
    virtual bool LineIs(std::string_view text) = 0;
    virtual bool ReadBoolean() = 0;
    virtual std::int32_t ReadInteger() = 0;
    virtual void ReadString(std::string& s) = 0;
    virtual void ReadStrings(TStringList& list) = 0;
    virtual void WriteBoolean(bool b) = 0;
    virtual void WriteInteger(std::int32_t i) = 0;
    virtual void WriteString(std::string_view s) = 0;
    virtual void WriteStrings(const TStringList& list) = 0;
    virtual void WriteListBegin() = 0;
    virtual void WriteListEnd() = 0;
    virtual std::int32_t GetPosition() = 0;
    /// Appends `count` texts read from `source` as new last lines; returns the position.
    virtual std::int32_t AppendFrom(TVirtualStream& source, std::int32_t count) = 0;
    /// origin 0: from the start, 1: from the current line, 2: from the end.
    virtual std::int32_t Seek(std::int32_t offset, std::uint16_t origin) = 0;

    /// Convenience form of ReadString.
    std::string ReadString() {
        std::string s;
        ReadString(s);
        return s;
    }
};

/// The text-line stream. Conventions: "{" and "}" around lists, Booleans "1"/"0", the empty
/// text "snil", line breaks inside a text "||". Reads at a position outside the lines raise
/// EStringListError and leave the stream as it was.
class TMemoryTextStream : public TVirtualStream {
public:
    /// One value per line; load or take a whole text through SetText and Text.
    TStringList Lines;
    std::int32_t Position = 0;

    void ReadListBegin() override;
    void ReadListEnd() override;
    bool EndOfList() override;
    bool LineIs(std::string_view text) override;
    bool ReadBoolean() override;
    std::int32_t ReadInteger() override;
    void ReadString(std::string& s) override;
    using TVirtualStream::ReadString;
    void ReadStrings(TStringList& list) override;
    void WriteBoolean(bool b) override;
    void WriteInteger(std::int32_t i) override;
    void WriteString(std::string_view s) override;
    void WriteStrings(const TStringList& list) override;
    void WriteListBegin() override;
    void WriteListEnd() override;
    std::int32_t GetPosition() override { return Position; }
    std::int32_t AppendFrom(TVirtualStream& source, std::int32_t count) override;
    std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override;

    /// Writes s as one line (line breaks become "||"), overwriting the line at Position or
    /// appending past the last one, then advances.
    void WriteLine(std::string_view s);

private:
    const std::string& Current() const { return Lines[Position]; }
};

/// Writes lines as TMemoryTextStream's writes would, straight into one text (each line
/// followed by CR LF, as Lines.Text() gives them): an answer needs no line table.
class TTextLineWriter {
public:
    explicit TTextLineWriter(std::string& text) : text_(text) {}
    void WriteString(std::string_view s);
    void WriteBoolean(bool b) { WriteLine(b ? "1" : "0"); }
    /// Writes s as one line (line breaks become "||").
    void WriteLine(std::string_view s);
    /// The lines written so far (and whatever the text held before).
    const std::string& Text() const { return text_; }

private:
    std::string& text_;
};

/// Whether s holds a CR or an LF.
bool HasLineBreak(std::string_view s);
/// s with CR LF, then lone CR, then lone LF each turned into "||".
std::string LineBreaksToBars(std::string_view s);
/// s with every "||" turned into CR LF.
std::string BarsToLineBreaks(std::string_view s);
/// True when the line, without blanks and control characters at either end, is "}" (LineIs).
bool IsListEndLine(std::string_view line);
/// The text a line holds, as ReadString gives it: "||" as CR LF, "snil" as the empty text.
std::string LineText(std::string_view line);
/// LineText into `out` (replacing what it held), keeping out's storage.
void AssignLineText(std::string& out, std::string_view line);

} // namespace eqir
