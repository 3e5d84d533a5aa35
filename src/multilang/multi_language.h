#pragma once
/// The dictionary component through which the program loads dictionary files and translates
/// words between two columns, with every fallback: the base text, "\...\" references to other
/// keys and the default text.

#include "multilang/item_session.h"
#include "multilang/lang_session.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

/// Loads dictionaries into the shared registry and looks words up in them. Lookups may run on
/// many threads at once; loading takes the registry exclusively.
class TMultiLanguage {
public:
    /// Reference chains longer than this count as not found; a "\K\" that names itself would
    /// otherwise never end.
    static constexpr int MaxReferenceDepth = 16;

    explicit TMultiLanguage(TLangSession& registry = LangSession()) : registry_(registry) {}

    /// Main column by name; empty means "by LangMainNumber".
    std::string LangMainName;
    /// Main column by position; -1 with an empty LangMainName means the first column.
    int LangMainNumber = -1;
    /// Search every registered dictionary, not only the one of FileName.
    bool AllFind = false;

    /// The full name of the component's own dictionary file.
    const std::string& FileName() const { return fileName_; }
    /// Registers and loads the file (once per process; a name without a folder is taken from
    /// the program's folder) and chooses the main column. Raises ELangException for an
    /// unreadable file, "No languages in dictionary." and "Language \"%s\" does not exist.";
    /// the dictionary stays registered in each case.
    void SetFileName(const std::string& value);

    /// Copies of the main column chosen at loading; current and previous start as the same.
    const TLanguage& MainLanguage() const { return main_; }
    const TLanguage& CurrentLanguage() const { return current_; }
    const TLanguage& PreviousLanguage() const { return previous_; }

    /// Translates `key` from the column named `fromName` to the one named `toName`. Result is
    /// `def` when either column is missing. NotFound: 1 nothing usable found, 0 or 2 found.
    void TranslateByNames(const std::string& key, const std::string& def, std::uint8_t& notFound,
                          std::string_view fromName, std::string_view toName,
                          std::string& result) const;
    /// The same, returning the result.
    std::string TranslateByNames(const std::string& key, const std::string& def,
                                 std::string_view fromName, std::string_view toName,
                                 std::uint8_t* notFound = nullptr) const;
    /// Translates between two columns, given by their names.
    void TranslateWord(const std::string& key, const std::string& def, std::uint8_t& notFound,
                       const TLanguage& from, const TLanguage& to, std::string& result) const;

private:
    // Callers hold the registry's lock shared.
    template <typename F> void ForEachSearched(F&& visit) const;
    void TranslateByNamesLocked(const std::string& key, const std::string& def,
                                std::uint8_t& notFound, std::string_view fromName,
                                std::string_view toName, std::string& result, int depth) const;
    void TranslateWordLocked(const std::string& key, const std::string& def, std::uint8_t& notFound,
                             std::string_view from, std::string_view to, std::string& result,
                             int depth) const;
    void ChooseMainLanguage(const TItemSession& session);

    TLangSession& registry_;
    std::string fileName_;
    TLanguage main_;
    TLanguage current_;
    TLanguage previous_;
};

} // namespace eqir
