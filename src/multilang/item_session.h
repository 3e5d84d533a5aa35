#pragma once
/// One loaded dictionary: its columns (languages), the texts of each column in stored order
/// and the items that tie the texts of one entry together across the columns (for each column
/// the position of the item's text in that column, or -1).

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
/// first exact (case-sensitive) match, through a hash index built as texts are added.
class TOneLangList {
public:
    /// Number of texts.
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
    /// Removes every text.
    void Clear();

private:
    // Open addressing over positions: one probe usually settles a lookup, where a node-based
    // map costs several cache misses.
    struct Slot {
        std::uint32_t Hash = 0;
        std::int32_t Position = -1;
    };
    void CheckIndex(int index) const;
    void Grow();
    std::vector<std::string> texts_;
    std::vector<int> items_;
    std::vector<Slot> slots_;
};

/// A dictionary (the contents of one ".lgf" file).
class TItemSession {
public:
    /// Debug is on when the command line holds "-MLDEBUG".
    TItemSession();

    bool Modified = false;
    bool Debug = false;
    bool Sorted = true;

    /// The registered columns, in position order.
    int LanguageCount() const { return static_cast<int>(languages_.size()); }
    const TLanguage& Languages(int index) const {
        return languages_.at(static_cast<std::size_t>(index));
    }
    /// Position of the column with that name (any letter case), -1 when none.
    int IndexOfLanguage(std::string_view name) const;
    /// The texts of the column at `index`.
    const TOneLangList& WordLists(int index) const {
        return wordLists_.at(static_cast<std::size_t>(index));
    }
    /// Number of items.
    int ItemCount() const { return itemCount_; }
    /// Position of the item's text in the column's word list, -1 when it has none there.
    std::int32_t ItemIndex(int item, int column) const;
    /// Appends an item without texts; returns its position.
    int AddItem();
    /// Sets the position of the item's text in the column's word list (-1 for none).
    void SetItemIndex(int item, int column, std::int32_t index);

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

    /// Looks `word` up between the columns named `from` and `to`: the text found, else `word`.
    /// NotFound: 0 found, 1 not. A column the dictionary lacks raises ELangException
    /// "Language \"%s\" is not registered.".
    void Translate(const std::string& word, std::uint8_t& notFound, std::string_view from,
                   std::string_view to, std::string& result) const;
    /// The same between two column positions of this dictionary: the text found, or nullptr
    /// when the result is the word itself. NotFound: 0 found, 1 not.
    const std::string* Lookup(const std::string& word, std::uint8_t& notFound, int from,
                              int to) const;

    /// Frees items, word lists and columns.
    void Clear();
    /// Frees the items and empties the word lists; the columns stay.
    void ClearItems();

private:
    int RequireLanguage(std::string_view name) const;
    void Link();
    std::vector<TLanguage> languages_;
    std::vector<TOneLangList> wordLists_;
    // Items row by row, one index per column: a lookup touches one row, not a list per item.
    std::vector<std::int32_t> cells_;
    int itemCount_ = 0;
};

} // namespace eqir
