/*
 * Keeps an ordered vector of text-and-object items, with a sorted mode in which adding goes
 * through a binary search and the Duplicates rule instead of appending, and in which inserting or
 * replacing at an index is refused. Every search, sort and name lookup compares through
 * CompareStrings, so the case flag and the sorted order must agree; changing either re-sorts. The
 * list converts to and from CR LF text, comma text and delimited text. The line splitter's
 * break-finding helpers also live here: a 64-byte bitmask scan and a memchr search for long lines.
 */
#include "platform/string_list.h"

#include "platform/exception.h"
#include "platform/sysutils.h"
#include "platform/text_line_reader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace eqir {

namespace {

// Control bytes and the space count as blank here, but NUL does not.
bool IsSpace(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 1 && u <= ' ';
}

} // namespace

// The valid range is 0..Count-1, so every index fails on an empty list.
void TStringList::CheckIndex(int index) const {
    if (index < 0 || index >= Count())
        throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStringList::operator[](int index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].String;
}

// Replacing a text on a sorted list could break the order Find depends on, so it is refused before
// the index is even checked.
void TStringList::Put(int index, std::string value) {
    if (sorted_)
        throw EStringListError("Operation not allowed on sorted list");
    CheckIndex(index);
    items_[static_cast<std::size_t>(index)].String = std::move(value);
}

std::any& TStringList::Objects(int index) {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].Object;
}

const std::any& TStringList::Objects(int index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].Object;
}

// Goes through Objects, so it gets the same bound check.
void TStringList::PutObject(int index, std::any object) { Objects(index) = std::move(object); }

// With caseSensitive_ false, "Key" and "KEY" are equal for IndexOf, Find, IndexOfName and sorting
// alike.
int TStringList::CompareStrings(std::string_view a, std::string_view b) const {
    return caseSensitive_ ? CompareStr(a, b) : CompareText(a, b);
}

int TStringList::Add(std::string value) { return AddObject(std::move(value), {}); }

// Sorted lists hand over to InsertSorted and return wherever the text landed; unsorted lists
// append and return the last index.
int TStringList::AddObject(std::string value, std::any object) {
    if (sorted_)
        return InsertSorted(std::move(value), std::move(object));
    items_.push_back({std::move(value), std::move(object)});
    return Count() - 1;
}

// Find returns the leftmost equal item or the insert point, so under dupIgnore the existing
// match's index comes back unchanged, and under dupAccept the new item goes in front of its
// equals.
int TStringList::InsertSorted(std::string value, std::any object) {
    int index = 0;
    if (Find(value, index)) {
        if (Duplicates == TDuplicates::dupIgnore)
            return index;
        if (Duplicates == TDuplicates::dupError)
            throw EStringListError("String list does not allow duplicates");
    }
    items_.insert(items_.begin() + index, Item{std::move(value), std::move(object)});
    return index;
}

void TStringList::Insert(int index, std::string value) { InsertObject(index, std::move(value), {}); }

// Unlike CheckIndex, this accepts index == Count, which appends.
void TStringList::InsertObject(int index, std::string value, std::any object) {
    if (sorted_)
        throw EStringListError("Operation not allowed on sorted list");
    if (index < 0 || index > Count())
        throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
    items_.insert(items_.begin() + index, Item{std::move(value), std::move(object)});
}

void TStringList::Delete(int index) {
    CheckIndex(index);
    items_.erase(items_.begin() + index);
}

// Swaps whole items, so each object stays with its text.
void TStringList::Exchange(int a, int b) {
    CheckIndex(a);
    CheckIndex(b);
    std::swap(items_[static_cast<std::size_t>(a)], items_[static_cast<std::size_t>(b)]);
}

// Removes, then reinserts into the shortened list: moving 0 to 2 in [a,b,c] gives [b,c] and then
// [b,c,a]. When from equals to, it returns before any bound check.
void TStringList::Move(int from, int to) {
    if (from == to)
        return;
    CheckIndex(from);
    CheckIndex(to);
    Item item = std::move(items_[static_cast<std::size_t>(from)]);
    items_.erase(items_.begin() + from);
    items_.insert(items_.begin() + to, std::move(item));
}

// Each item goes through AddObject, so a sorted target inserts every copy under its own Duplicates
// rule.
void TStringList::AddStrings(const TStringList& other) {
    for (const Item& item : other.items_)
        AddObject(item.String, item.Object);
}

// A lower-bound binary search. It keeps going left on a match, so for [a,c,e] and "c" it ends with
// index 1, and for "d" with index 2 and false. It is only meaningful when items are in
// CompareStrings order.
bool TStringList::Find(std::string_view value, int& index) const {
    int lo = 0, hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = CompareStrings(items_[static_cast<std::size_t>(mid)].String, value);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0)
                found = true;
        }
    }
    index = lo;
    return found;
}

// Sorted lists use the binary search; otherwise the first equal item wins in a linear scan.
int TStringList::IndexOf(std::string_view value) const {
    if (sorted_) {
        int index = 0;
        return Find(value, index) ? index : -1;
    }
    for (int i = 0; i < Count(); ++i)
        if (CompareStrings(items_[static_cast<std::size_t>(i)].String, value) == 0)
            return i;
    return -1;
}

// Splits at the first separator only: "a=b=c" has name "a" and value "b=c".
std::string TStringList::Names(int index) const {
    const std::string& s = (*this)[index];
    auto p = s.find(NameValueSeparator);
    return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int index) const {
    const std::string& s = (*this)[index];
    auto p = s.find(NameValueSeparator);
    return p == std::string::npos ? std::string() : s.substr(p + 1);
}

// A linear scan even on a sorted list. Lines without a separator never match, and the first
// matching line wins.
int TStringList::IndexOfName(std::string_view name) const {
    for (int i = 0; i < Count(); ++i) {
        const std::string& s = items_[static_cast<std::size_t>(i)].String;
        auto p = s.find(NameValueSeparator);
        if (p != std::string::npos && CompareStrings(std::string_view(s).substr(0, p), name) == 0)
            return i;
    }
    return -1;
}

std::string TStringList::Values(std::string_view name) const {
    const int i = IndexOfName(name);
    return i < 0 ? std::string() : ValueFromIndex(i);
}

// An empty value deletes the line (if present) and adds nothing.
void TStringList::SetValue(std::string_view name, std::string_view value) {
    const int i = IndexOfName(name);
    if (value.empty()) {
        if (i >= 0)
            Delete(i);
        return;
    }
    std::string line = std::string(name) + NameValueSeparator + std::string(value);
    if (i < 0) {
        Add(std::move(line));
    } else if (sorted_) {
        // Copied out first because Delete destroys the item that holds it.
        std::any object = items_[static_cast<std::size_t>(i)].Object;
        Delete(i);
        AddObject(std::move(line), std::move(object));
    } else {
        items_[static_cast<std::size_t>(i)].String = std::move(line);
    }
}

// Reserves the exact size, with two bytes per line for CR LF; an empty list gives an empty text.
std::string TStringList::Text() const {
    std::string out;
    std::size_t size = 0;
    for (const Item& item : items_)
        size += item.String.size() + 2;
    out.reserve(size);
    for (const Item& item : items_) {
        out += item.String;
        out += "\r\n";
    }
    return out;
}

namespace {

/// Bit i set when byte i of the 64 at p is a CR or an LF.
std::uint64_t LineBreaksIn64(const char* p) {
    std::uint64_t breaks = 0;
#if defined(__SSE2__)
    // Four 16-byte compares cover the 64 bytes. movemask yields one bit per byte, shifted into its
    // quarter: a CR at byte 20 is bit 4 of group 1, shifted by 16 to bit 20. p must have 64
    // readable bytes.
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf));
        breaks |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hits)))
                  << (16 * i);
    }
#else
    // The portable path sets the same bits one byte at a time.
    for (int i = 0; i < 64; ++i)
        if (p[i] == '\r' || p[i] == '\n')
            breaks |= std::uint64_t{1} << i;
#endif
    return breaks;
}

} // namespace

// Reads 64 bytes from at, so the caller must keep at + 64 within the text.
std::uint64_t TTextLineReader::BreaksIn64(std::string_view text, std::size_t at) {
    if (text.size() >= 64)
        return LineBreaksIn64(text.data() + at);
    // Shorter texts are copied whole, from their start, into a zero-filled block, so no read
    // passes their end and the zero padding sets no bits.
    char block[64] = {};
    std::memcpy(block, text.data(), text.size());
    return LineBreaksIn64(block);
}

// Returns the first CR or LF at or after from, or size when there is none. lf is a cache of the
// next LF; a value below from forces a new search. In "ab\rcd\ref\n", from 0 finds the LF at 8 and
// returns the CR at 2; from 3 reuses 8 and returns 5.
std::size_t TTextLineReader::LongLineEnd(std::string_view text, std::size_t from,
                                         std::size_t& lf) {
    // Values run to kilobytes a line: past the first bytes the breaks are found with memchr,
    // and the next LF is remembered, so lone CRs do not rescan the rest for one.
    const char* const data = text.data();
    const std::size_t size = text.size();
    if (lf < from) {
        const void* p = std::memchr(data + from, '\n', size - from);
        lf = p ? static_cast<std::size_t>(static_cast<const char*>(p) - data) : size;
    }
    // Only the span before the LF is searched, since the earlier of the two ends the line.
    const void* cr = std::memchr(data + from, '\r', lf - from);
    return cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - data) : lf;
}

void TStringList::SetText(std::string_view text) {
    // Sorted lists rebuild through Add, so lines land in order under the Duplicates rule
    // (dupIgnore drops repeats) and every object is dropped.
    if (sorted_) {
        items_.clear();
        ForEachLine(text, [this](std::string_view line) { Add(std::string(line)); });
        return;
    }
    // Event texts are loaded into the same list again and again: lines overwrite the old ones
    // in place, so their strings keep their room instead of being freed and allocated anew.
    std::size_t used = 0;
    ForEachLine(text, [this, &used](std::string_view line) {
        if (used < items_.size()) {
            items_[used].String.assign(line);
            // Clears the object of a reused slot so an old object does not stay beside a new line.
            items_[used].Object.reset();
        } else {
            items_.push_back({std::string(line), {}});
        }
        ++used;
    });
    // Drops the slots left over from a longer previous text.
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(used), items_.end());
}

template <class F>
void TStringList::ForEachLine(std::string_view text, F&& take) {
    TTextLineReader lines(text);
    std::string_view line;
    while (lines.Next(line))
        take(line);
}

// Quotes when the text holds NUL, the quote character or the delimiter, or, when not strict, any
// blank. QuotedStr doubles inner quotes: a"b becomes "a""b".
std::string TStringList::QuoteIfNeeded(const std::string& s, char delimiter, bool strict) const {
    bool quote = false;
    for (char c : s) {
        if (c == '\0' || c == QuoteChar || c == delimiter || (!strict && IsSpace(c))) {
            quote = true;
            break;
        }
    }
    return quote ? QuotedStr(s, QuoteChar) : s;
}

// Always uses ',' and non-strict quoting, whatever Delimiter and StrictDelimiter say, and writes
// empty items as two quote characters.
std::string TStringList::CommaText() const {
    std::string out;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i)
            out += ',';
        const std::string& s = items_[i].String;
        out += s.empty() ? std::string(2, QuoteChar) : QuoteIfNeeded(s, ',', false);
    }
    return out;
}

// Borrows SetDelimitedText by swapping the two settings in and restoring them afterwards.
void TStringList::SetCommaText(std::string_view text) {
    const char d = Delimiter;
    const bool strict = StrictDelimiter;
    Delimiter = ',';
    StrictDelimiter = false;
    SetDelimitedText(text);
    Delimiter = d;
    StrictDelimiter = strict;
}

// Uses the current Delimiter and strictness; an empty item is written as nothing between
// delimiters.
std::string TStringList::DelimitedText() const {
    std::string out;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i)
            out += Delimiter;
        out += QuoteIfNeeded(items_[i].String, Delimiter, StrictDelimiter);
    }
    return out;
}

// A doubled quote inside quotes is one literal quote, and a missing closing quote takes the rest
// of the text. When not strict, unquoted items end at any blank and blanks around items are
// skipped. Example: a, "b c", gives a, "b c" and a final empty item.
void TStringList::SetDelimitedText(std::string_view text) {
    items_.clear();
    std::size_t p = 0;
    const std::size_t n = text.size();
    auto skipSpaces = [&] {
        while (p < n && IsSpace(text[p]))
            ++p;
    };
    skipSpaces();
    while (p < n) {
        std::string item;
        if (text[p] == QuoteChar) {
            ++p;
            while (p < n) {
                if (text[p] == QuoteChar) {
                    if (p + 1 < n && text[p + 1] == QuoteChar) {
                        item += QuoteChar;
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item += text[p++];
            }
        } else {
            const std::size_t begin = p;
            while (p < n && text[p] != Delimiter &&
                   (StrictDelimiter || static_cast<unsigned char>(text[p]) > ' '))
                ++p;
            item.assign(text.substr(begin, p - begin));
        }
        // Add, so a sorted list orders the items and applies Duplicates.
        Add(std::move(item));
        if (!StrictDelimiter)
            skipSpaces();
        if (p < n && text[p] == Delimiter) {
            // Checked before blanks are skipped, so "a," gives two items but "a, " gives one.
            if (p + 1 == n)
                Add(std::string());
            ++p;
            if (!StrictDelimiter)
                skipSpaces();
        }
    }
}

// Turning sorting on re-sorts at once (stably, so existing duplicates stay even under dupError);
// turning it off keeps the current order.
void TStringList::SetSorted(bool sorted) {
    if (sorted && !sorted_) {
        sorted_ = true;
        Sort();
    }
    sorted_ = sorted;
}

// The order depends on the comparison, so a sorted list is re-sorted under the new case rule.
void TStringList::SetCaseSensitive(bool value) {
    caseSensitive_ = value;
    if (sorted_)
        Sort();
}

// Stable, so equal texts keep their relative order; objects move with their texts.
void TStringList::Sort() {
    std::stable_sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
        return CompareStrings(a.String, b.String) < 0;
    });
}

// Sorts a permutation of indexes so that compare always sees the list unchanged, then moves the
// items into that order in one pass.
void TStringList::CustomSort(const std::function<int(const TStringList&, int, int)>& compare) {
    std::vector<int> order(items_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return compare(*this, a, b) < 0; });
    std::vector<Item> sorted;
    sorted.reserve(items_.size());
    for (int i : order)
        sorted.push_back(std::move(items_[static_cast<std::size_t>(i)]));
    items_ = std::move(sorted);
}

// Binary mode leaves line breaks to SetText, which splits on CR LF, CR or LF.
void TStringList::LoadFromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw EInOutError("Cannot open file \"" + path + "\"");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SetText(data);
}

// Truncates any existing file and writes Text(), so every line, the last one included, ends in CR
// LF.
void TStringList::SaveToFile(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw EInOutError("Cannot create file \"" + path + "\"");
    const std::string text = Text();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        throw EInOutError("Cannot write file \"" + path + "\"");
}

std::vector<std::string> TStringList::ToVector() const {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const Item& item : items_)
        out.push_back(item.String);
    return out;
}

} // namespace eqir
