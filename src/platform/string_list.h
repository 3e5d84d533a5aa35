#pragma once
/// Delphi's TStringList: an ordered list of texts with an object beside each, name=value
/// access, CR LF text form, comma text, and optional sorting with duplicate rules.
/// Comparisons ignore ASCII case unless CaseSensitive is set.

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList {
public:
    struct Item {
        std::string String;
        std::any Object;
    };

    TStringList() = default;
    explicit TStringList(std::string_view text) { SetText(text); }

    int Count() const { return static_cast<int>(items_.size()); }
    bool Empty() const { return items_.empty(); }
    /// Raises EStringListError "List index out of bounds (%d)" outside 0..Count-1.
    const std::string& operator[](int index) const;
    const std::string& Strings(int index) const { return (*this)[index]; }
    /// Replaces a text; not allowed on a sorted list.
    void Put(int index, std::string value);
    std::any& Objects(int index);
    const std::any& Objects(int index) const;
    void PutObject(int index, std::any object);

    /// Appends (or, sorted, inserts in order under the Duplicates rule); returns the index.
    int Add(std::string value);
    int AddObject(std::string value, std::any object);
    void Insert(int index, std::string value);
    void InsertObject(int index, std::string value, std::any object);
    void Delete(int index);
    void Clear() { items_.clear(); }
    /// Room for that many lines without growing (Delphi's Capacity).
    void SetCapacity(int capacity) {
        if (capacity > 0)
            items_.reserve(static_cast<std::size_t>(capacity));
    }
    void Exchange(int a, int b);
    void Move(int from, int to);
    void AddStrings(const TStringList& other);

    int IndexOf(std::string_view value) const;
    /// Binary search of a sorted list: true when found; index is the match or insert point.
    bool Find(std::string_view value, int& index) const;
    bool Contains(std::string_view value) const { return IndexOf(value) >= 0; }

    /// The name of a "name=value" line (empty when the line has no separator).
    std::string Names(int index) const;
    std::string ValueFromIndex(int index) const;
    int IndexOfName(std::string_view name) const;
    std::string Values(std::string_view name) const;
    /// Sets or adds name=value; an empty value removes the entry, as Delphi does.
    void SetValue(std::string_view name, std::string_view value);

    /// Every line followed by CR LF.
    std::string Text() const;
    /// Splits at CR LF, CR or LF; a final line break adds no empty line.
    void SetText(std::string_view text);
    std::string CommaText() const;
    void SetCommaText(std::string_view text);
    std::string DelimitedText() const;
    void SetDelimitedText(std::string_view text);

    bool Sorted() const { return sorted_; }
    void SetSorted(bool sorted);
    bool CaseSensitive() const { return caseSensitive_; }
    void SetCaseSensitive(bool value);
    TDuplicates Duplicates = TDuplicates::dupIgnore;
    char NameValueSeparator = '=';
    char Delimiter = ',';
    char QuoteChar = '"';
    bool StrictDelimiter = false;

    void Sort();
    /// Sorts with a comparison of two indexes (negative, zero, positive); stable.
    void CustomSort(const std::function<int(const TStringList&, int, int)>& compare);
    int CompareStrings(std::string_view a, std::string_view b) const;

    /// Reads the file's bytes as text; raises EInOutError when it cannot be read.
    void LoadFromFile(const std::string& path);
    void SaveToFile(const std::string& path) const;

    std::vector<Item>::const_iterator begin() const { return items_.begin(); }
    std::vector<Item>::const_iterator end() const { return items_.end(); }
    /// The texts alone, in order.
    std::vector<std::string> ToVector() const;

private:
    void CheckIndex(int index) const;
    /// Calls take(line) for each line of text split at CR LF, CR or LF.
    template <class F>
    static void ForEachLine(std::string_view text, F&& take);
    int InsertSorted(std::string value, std::any object);
    std::string QuoteIfNeeded(const std::string& s, char delimiter, bool strict) const;

    std::vector<Item> items_;
    bool sorted_ = false;
    bool caseSensitive_ = false;
};

} // namespace eqir
