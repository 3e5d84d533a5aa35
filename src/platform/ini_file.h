#pragma once
/// Ini-format settings files with the conventions of the Windows profile functions: sections
/// in brackets, "key=value" lines, names compared without regard to case, a section written
/// twice read as one (its entries in file order), the first occurrence of a key wins, blanks
/// around names and values and one pair of enclosing quotes are dropped. A write replaces the
/// occurrence a read returns, and stores a value that reading would change (blanks at its
/// edges, one pair of matching quotes) inside one more pair of quotes, so it reads back as
/// written. Every call sees the file as it is at that moment (a file's lines are kept between
/// calls only while its identity, size and times show it unchanged); writes keep the other
/// lines and comments and replace the file atomically.

#include "platform/string_list.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace eqir {

/// The lines of an ini file and the line break it uses (ini_file.cpp).
struct TIniLines;

/// A check every value read from a named file passes: false makes the key read as missing,
/// so its reader takes its default. The configuration layer installs one for its keys.
using TIniValueCheck = bool (*)(const std::string& file, std::string_view section,
                                std::string_view key, std::string_view value);
void SetIniValueCheck(TIniValueCheck check);

/// What both kinds of ini file answer, by the same rules; they differ only in where the lines
/// are kept.
class TCustomIniFile {
public:
    virtual ~TCustomIniFile() = default;

    const std::string& FileName() const { return fileName_; }

    /// The value, or `def` when the file, section or key is missing.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def = {}) const;
    /// Decimal or "$"/"0x" hex; `def` when missing or not a number.
    int ReadInteger(std::string_view section, std::string_view key, int def) const;
    /// Delphi's rule: the integer value is not zero.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    /// Writes the key, creating section (and file) as needed. TIniFile raises EInOutError
    /// when the file cannot be written.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int value);
    void WriteBool(std::string_view section, std::string_view key, bool value);

    /// The key names of a section, in file order, through every occurrence of the section.
    void ReadSection(std::string_view section, TStringList& keys) const;
    /// The section's entries as "key=value" lines, in file order.
    void ReadSectionValues(std::string_view section, TStringList& lines) const;
    void ReadSections(TStringList& sections) const;
    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;

    /// Erases every occurrence of the section.
    void EraseSection(std::string_view section);
    void DeleteKey(std::string_view section, std::string_view key);

protected:
    explicit TCustomIniFile(std::string fileName) : fileName_(std::move(fileName)) {}
    TCustomIniFile(const TCustomIniFile&) = default;
    TCustomIniFile& operator=(const TCustomIniFile&) = default;

    /// Shows `visit` the current lines.
    virtual void Read(const std::function<void(const TIniLines&)>& visit) const = 0;
    /// Lets `change` edit the lines; they are kept when it answers true.
    virtual void Change(const std::function<bool(TIniLines&)>& change) = 0;

private:
    std::string fileName_;
};

/// Every call sees the file as it is now; a change is written back at once.
class TIniFile : public TCustomIniFile {
public:
    explicit TIniFile(std::string fileName) : TCustomIniFile(std::move(fileName)) {}

    /// Reads the file once, lets `edits` change it in memory and writes it back once,
    /// atomically: a reader sees all of the edits or none. Raises EInOutError as a write does.
    void Update(const std::function<void(TCustomIniFile&)>& edits);

protected:
    void Read(const std::function<void(const TIniLines&)>& visit) const override;
    void Change(const std::function<bool(TIniLines&)>& change) override;
};

/// An ini file held in memory, read and written by the same rules as TIniFile; its text
/// comes in and goes out whole. UpdateFile is where a file kept elsewhere is written back.
class TMemIniFile : public TCustomIniFile {
public:
    explicit TMemIniFile(std::string fileName = {});
    TMemIniFile(const TMemIniFile&) = delete;
    TMemIniFile& operator=(const TMemIniFile&) = delete;
    ~TMemIniFile() override;

    /// Replaces the content by the lines of `text`.
    void SetText(std::string text);
    /// The content as lines, each ended by the line break the text came with (LF for new).
    std::string Text() const;
    void Clear();

    /// Writes the content back to where it is kept; nothing for a file only in memory.
    virtual void UpdateFile() {}

protected:
    void Read(const std::function<void(const TIniLines&)>& visit) const override;
    void Change(const std::function<bool(TIniLines&)>& change) override;

private:
    std::unique_ptr<TIniLines> content_;
};

} // namespace eqir
