#pragma once
/// One loaded dictionary: its columns (languages), the texts of each column in stored order
/// and the items that tie the texts of one entry together across the columns.

#include "multilang/index_list.h"
#include "platform/exception.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace eqir {

/// Every failure of loading or using a dictionary.
class ELangException : public Exception {
    using Exception::Exception;
};

/// A dictionary column.
struct TLanguage {
    std::string Name;    ///< e.g. "English:"; compared without regard to case
    std::string LogName; ///< written in front of a word in "MLDebug.log"
    std::string Title;   ///< used in messages about the column
    int Index = 0;       ///< position among the dictionary's columns
    bool Active = true;
    bool IsRemark = false; ///< comments, not texts of a language
    int ColumnNumber = -1;
    int Width = 140;
    bool Extra = false;
};

/// The texts of one column in stored order, each with the item it belongs to. Lookups take the
/// first exact (case-sensitive) match, through an index built as texts are added.
class TOneLangList {
public:
    int Count() const { return static_cast<int>(texts_.size()); }
    /// The text at `index`; outside the list raises EStringListError.
    const std::string& Strings(int index) const;
    /// Appends a text that belongs to no item yet; returns its position.
    int Add(std::string text);
    /// The item of the text at `index`, -1 when none.
    int ItemOf(int index) const;
    /// Ties the text at `index` to an item; outside the list raises EStringListError.
    void SetItemOf(int index, int item);
    /// Position of the first text equal to `text`, -1 when none.
    int IndexOf(std::string_view text) const;
    void Clear();

private:
    void CheckIndex(int index) const;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::string> texts_;
    std::vector<int> items_;
    std::unordered_map<std::string, int, Hash, std::equal_to<>> first_;
};

/// One entry of a dictionary: for each column, by position, the position of its text in that
/// column's word list, or -1.
struct TLanguageItem {
    TIndexList Indexes;
};

/// A dictionary (the contents of one ".lgf" file).
class TItemSession {
public:
    /// Debug is on when the command line holds "-MLDEBUG".
    TItemSession();

    bool Modified = false;
    bool Debug = false;
    bool Sorted = true;

    int LanguageCount() const { return static_cast<int>(languages_.size()); }
    const TLanguage& Languages(int index) const { return languages_.at(static_cast<std::size_t>(index)); }
    /// Position of the column with that name (any letter case), -1 when none.
    int IndexOfLanguage(std::string_view name) const;
    const TOneLangList& WordLists(int index) const { return wordLists_.at(static_cast<std::size_t>(index)); }
    int ItemCount() const { return static_cast<int>(items_.size()); }
    const TLanguageItem& Items(int index) const { return items_.at(static_cast<std::size_t>(index)); }

    /// Appends a column with an empty word list; every item gets -1 for it.
    void AddLanguage(TLanguage language);

    /// Loads a dictionary file, found by its own path, else by its bare name in the program's
    /// folder, else in the configuration folder. False when none exists. A file that cannot be
    /// read raises ELangException "File %s is not MultiLanguage dictinary." and leaves the
    /// columns read so far with empty word lists.
    bool LoadFromFile(const std::string& fileName);
    /// Reads a dictionary from the bytes of a file; a bad signature raises ELangException, any
    /// other unreadable content EReadError, EListError or ELangException.
    void LoadFromStream(std::string_view bytes);

    /// Looks `word` up between the columns named `from` and `to`. NotFound: 0 found, 1 not.
    /// A column the dictionary lacks raises ELangException "Language \"%s\" is not registered.".
    void Translate(const std::string& word, std::uint8_t& notFound, std::string_view from,
                   std::string_view to, std::string& result) const;
    /// The same between two column positions of this dictionary.
    void TranslateAt(const std::string& word, std::uint8_t& notFound, int from, int to,
                     std::string& result) const;

    /// Frees items, word lists and columns.
    void Clear();
    /// Frees the items and empties the word lists; the columns stay.
    void ClearItems();

private:
    int RequireLanguage(std::string_view name) const;
    void Link();
    std::vector<TLanguage> languages_;
    std::vector<TOneLangList> wordLists_;
    std::vector<TLanguageItem> items_;
};

} // namespace eqir
