/*
 * Reads a dictionary stream into columns, an item grid and one word list per column, and answers
 * lookups between columns. LoadFromStream adds columns through AddLanguage, fills rows through
 * AddItem and SetItemIndex, then reads the word lists. It ends with Link, which ties each text
 * back to its item. Lookup goes from a word to its position in the source list, then to the item,
 * then to the item's cell in the target column, and finally to that column's text.
 */
#include "multilang/item_session.h"

#include "foundation/config.h"
#include "foundation/string_utils.h"
#include "multilang/ml_debug_log.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/value_stream.h"

#include <fstream>
#include <iterator>

namespace eqir {

namespace {

// The stream's first string must equal this, or LoadFromStream refuses the stream before reading
// anything else.
constexpr std::string_view Signature = "MLstream";

// An item holds one index per column whatever its list in the file holds, so a file of empty
// item lists would cost far more memory than its size. Honest files hold one integer (at least
// two bytes) per item and column; anything beyond this many cells per file byte is refused.
constexpr std::size_t MaxCellsPerFileByte = 16;
// Added to the per-byte limit so that small files are not held to a tiny cell count; a 1000-byte
// file may hold 1000 * 16 + 1048576 = 1064576 cells.
constexpr std::size_t MinCellAllowance = 1 << 20;

// LoadFromStream builds this with an empty name; LoadFromFile catches every std::exception and
// raises the message again, naming the path.
std::string NotDictionaryMessage(std::string_view fileName) {
    return "File " + std::string(fileName) + " is not MultiLanguage dictinary.";
}

// Numbers are never translated: leading blanks, an optional sign, then decimal digits or hex
// digits after "$", "x" or "0x", nothing after them.
bool IsIntegerText(const std::string& word) {
    // A trailing blank or control character makes the word text, so TryStrToInt is never reached
    // for it.
    if (word.empty() || static_cast<unsigned char>(word.back()) <= ' ')
        return false;
    // Most words are settled by their first character, without parsing.
    const char first = word.front();
    // Only words starting with a digit, a sign, "$", "x", "X" or a character at or below blank go
    // on to the full parse; "abc" stops here.
    if (!(first >= '0' && first <= '9') && first != '-' && first != '+' && first != '$' &&
        first != 'x' && first != 'X' && static_cast<unsigned char>(first) > ' ')
        return false;
    return TryStrToInt(word).has_value();
}

// Fields are read in the file's order, which puts Title before LogName, unlike the struct;
// changing the order would shift every later field. The Index read here is overwritten by
// AddLanguage.
TLanguage ReadColumnRecord(TValueReader& reader) {
    TLanguage column;
    column.Name = reader.ReadString();
    column.Title = reader.ReadString();
    column.LogName = reader.ReadString();
    column.Index = reader.ReadInteger();
    column.Active = reader.ReadBoolean();
    column.IsRemark = reader.ReadBoolean();
    column.Width = reader.ReadInteger();
    column.Extra = reader.ReadBoolean();
    return column;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw EInOutError("Cannot open file \"" + path + "\"");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw EInOutError("Cannot read file \"" + path + "\"");
    return bytes;
}

} // namespace

// ---- word list ----

namespace {

std::uint32_t HashText(std::string_view text) {
    // The stored hash is compared before the strings, so most unequal slots cost no string
    // comparison.
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(text));
}

} // namespace

void TOneLangList::CheckIndex(int index) const {
    if (index < 0 || index >= Count())
        throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TOneLangList::Strings(int index) const {
    CheckIndex(index);
    return texts_[static_cast<std::size_t>(index)];
}

// Doubles the table and places every first occurrence again, in stored order.
void TOneLangList::Grow() {
    // Table sizes stay powers of two (16, 32, 64, ...) so that "& mask" replaces a modulo; empty
    // slots hold Position -1, which ends a probe.
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.Position < 0)
            continue;
        std::size_t i = slot.Hash & mask;
        while (slots_[i].Position >= 0)
            i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

int TOneLangList::Add(std::string text) {
    const int position = Count();
    // Growing before the table passes half full keeps at least one empty slot, so every probe loop
    // stops. Example: adding the 9th text to a 16-slot table gives (8 + 1) * 2 = 18 > 16, so the
    // table grows to 32.
    if ((texts_.size() + 1) * 2 > slots_.size())
        Grow(); // at most half full
    const std::uint32_t hash = HashText(text);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    bool duplicate = false;
    for (; slots_[i].Position >= 0; i = (i + 1) & mask) {
        if (slots_[i].Hash == hash &&
            texts_[static_cast<std::size_t>(slots_[i].Position)] == text) {
            duplicate = true; // the first position stays the one found
            break;
        }
    }
    // A duplicate still gets its own position and item entry below, but only the first occurrence
    // is reachable through IndexOf.
    if (!duplicate)
        slots_[i] = Slot{hash, position};
    texts_.push_back(std::move(text));
    items_.push_back(-1);
    return position;
}

int TOneLangList::ItemOf(int index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)];
}

void TOneLangList::SetItemOf(int index, int item) {
    CheckIndex(index);
    items_[static_cast<std::size_t>(index)] = item;
}

int TOneLangList::IndexOf(std::string_view text) const {
    if (slots_.empty())
        return -1;
    const std::uint32_t hash = HashText(text);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i].Position >= 0; i = (i + 1) & mask)
        if (slots_[i].Hash == hash && texts_[static_cast<std::size_t>(slots_[i].Position)] == text)
            return slots_[i].Position;
    return -1;
}

void TOneLangList::Clear() {
    texts_.clear();
    items_.clear();
    slots_.clear();
}

// ---- dictionary ----

TItemSession::TItemSession() : Debug(HasCmdLineParam("-MLDEBUG")) {}

int TItemSession::IndexOfLanguage(std::string_view name) const {
    for (std::size_t i = 0; i < languages_.size(); ++i)
        if (SameText(languages_[i].Name, name))
            return static_cast<int>(i);
    return -1;
}

int TItemSession::RequireLanguage(std::string_view name) const {
    const int index = IndexOfLanguage(name);
    if (index < 0)
        throw ELangException("Language \"" + std::string(name) + "\" is not registered.");
    return index;
}

void TItemSession::AddLanguage(TLanguage language) {
    language.Index = LanguageCount();
    languages_.push_back(std::move(language));
    wordLists_.emplace_back();
    // cells_ holds items row after row, so a new column means rebuilding it. Example: two items
    // over columns 0 and 1, stored as [a0 a1 b0 b1], become [a0 a1 -1 b0 b1 -1].
    if (itemCount_ > 0) {
        // Widen every row by one column.
        const std::size_t oldWidth = languages_.size() - 1;
        std::vector<std::int32_t> cells;
        cells.reserve(static_cast<std::size_t>(itemCount_) * languages_.size());
        for (int item = 0; item < itemCount_; ++item) {
            auto row = cells_.begin() + static_cast<std::ptrdiff_t>(item * oldWidth);
            cells.insert(cells.end(), row, row + static_cast<std::ptrdiff_t>(oldWidth));
            cells.push_back(-1);
        }
        cells_ = std::move(cells);
    }
    // Running numbers among the active columns of the same kind.
    int languageNumber = 0;
    int remarkNumber = 0;
    // Example: an active language, an active remark, an inactive column and an active language get
    // 0, 0, -1 and 1.
    for (auto& column : languages_)
        column.ColumnNumber =
            !column.Active ? -1 : (column.IsRemark ? remarkNumber++ : languageNumber++);
    Modified = true;
}

std::int32_t TItemSession::ItemIndex(int item, int column) const {
    if (item < 0 || item >= itemCount_ || column < 0 || column >= LanguageCount())
        throw EListError("List index out of bounds (" + std::to_string(item) + ")");
    // The cell is row-major: item 2, column 1 with 3 columns is cells_[2 * 3 + 1], which is
    // cells_[7].
    return cells_[static_cast<std::size_t>(item) * languages_.size() +
                  static_cast<std::size_t>(column)];
}

int TItemSession::AddItem() {
    cells_.insert(cells_.end(), languages_.size(), -1);
    Modified = true;
    return itemCount_++;
}

void TItemSession::SetItemIndex(int item, int column, std::int32_t index) {
    ItemIndex(item, column); // checks both
    cells_[static_cast<std::size_t>(item) * languages_.size() + static_cast<std::size_t>(column)] =
        index;
    Modified = true;
}

void TItemSession::Clear() {
    cells_.clear();
    itemCount_ = 0;
    wordLists_.clear();
    languages_.clear();
    Modified = true;
}

void TItemSession::ClearItems() {
    cells_.clear();
    itemCount_ = 0;
    for (auto& list : wordLists_)
        list.Clear();
    Modified = true;
}

bool TItemSession::LoadFromFile(const std::string& fileName) {
    const std::string bareName = ExtractFileName(fileName);
    std::string path;
    // A name with a folder separator that exists is used as given; otherwise only its bare name is
    // tried, first beside the program, then in the configuration folder.
    if (fileName.find(PathDelim) != std::string::npos && FileExists(fileName))
        path = fileName;
    else if (FileExists(ExtractFilePath(GetProgramPath()) + bareName))
        path = ExtractFilePath(GetProgramPath()) + bareName;
    else if (FileExists(GetConfigDir() + bareName))
        path = GetConfigDir() + bareName;
    else
        return false;
    // The previous contents are dropped before reading, so a failed load never leaves the old
    // dictionary in place.
    Clear();
    try {
        LoadFromStream(ReadWholeFile(path));
        Modified = false;
        return true;
    } catch (const std::exception&) {
        ClearItems();
        throw ELangException(NotDictionaryMessage(path));
    }
}

void TItemSession::LoadFromStream(std::string_view bytes) {
    TValueReader reader(bytes);
    if (reader.ReadString() != Signature)
        throw ELangException(NotDictionaryMessage(""));

    // Column records; remark columns are read and dropped.
    std::vector<int> keptAt; // column position of each record, -1 for a dropped one
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
        // Remark records still take a place in keptAt, because item cells and text lists follow
        // record order and must be mapped through it.
        TLanguage column = ReadColumnRecord(reader);
        if (column.IsRemark) {
            keptAt.push_back(-1);
        } else {
            keptAt.push_back(LanguageCount());
            AddLanguage(std::move(column));
        }
    }
    reader.ReadListEnd();

    // The check runs before each new row, so cells_ never grows past cellLimit.
    const std::size_t cellLimit = bytes.size() * MaxCellsPerFileByte + MinCellAllowance;
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
        if ((cells_.size() + languages_.size()) > cellLimit)
            throw ELangException(NotDictionaryMessage(""));
        const int item = AddItem();
        reader.ReadListBegin();
        // Integers past the last column record, and those of remark records, are read and dropped;
        // an item list shorter than the columns leaves -1 in the remaining cells.
        for (std::size_t record = 0; !reader.EndOfList(); ++record) {
            const std::int32_t index = reader.ReadInteger();
            if (record < keptAt.size() && keptAt[record] >= 0)
                SetItemIndex(item, keptAt[record], index);
        }
        reader.ReadListEnd();
    }
    reader.ReadListEnd();

    // Text lists in record order, up to the last kept column's.
    int keptLeft = LanguageCount();
    for (std::size_t record = 0; record < keptAt.size() && keptLeft > 0; ++record) {
        if (keptAt[record] < 0) {
            reader.SkipValue();
            continue;
        }
        TOneLangList& list = wordLists_[static_cast<std::size_t>(keptAt[record])];
        reader.ReadListBegin();
        while (!reader.EndOfList())
            list.Add(reader.ReadString());
        reader.ReadListEnd();
        --keptLeft;
    }
    // Link runs only after all word lists are read, because SetItemOf checks each position against
    // its list. If two items name the same text, the later item keeps it.
    Link();
    Sorted = true;
}

void TItemSession::Link() {
    for (int item = 0; item < itemCount_; ++item) {
        for (int column = 0; column < LanguageCount(); ++column) {
            const std::int32_t index = ItemIndex(item, column);
            if (index != -1)
                wordLists_[static_cast<std::size_t>(column)].SetItemOf(index, item);
        }
    }
}

void TItemSession::Translate(const std::string& word, std::uint8_t& notFound, std::string_view from,
                             std::string_view to, std::string& result) const {
    notFound = 1;
    const int fromIndex = RequireLanguage(from);
    const int toIndex = RequireLanguage(to);
    const std::string* found = Lookup(word, notFound, fromIndex, toIndex);
    result = found ? *found : word;
}

const std::string* TItemSession::Lookup(const std::string& word, std::uint8_t& notFound, int from,
                                        int to) const {
    notFound = 1;
    // Numbers are checked first: "42" returns nullptr with notFound still 1, so the caller keeps
    // the word but is told it was not found. An empty word or equal columns count as found.
    if (IsIntegerText(word))
        return nullptr;
    if (word.empty() || from == to) {
        notFound = 0;
        return nullptr;
    }
    const TOneLangList& fromList = wordLists_[static_cast<std::size_t>(from)];
    const int pos = fromList.IndexOf(word);
    if (pos < 0) {
        if (Debug)
            TMLDebugLog::Instance().WriteEntry(*this, from, word);
        return nullptr;
    }
    // A text that no item claims has no translation (rather than a dangling item).
    const int item = fromList.ItemOf(pos);
    if (item < 0)
        return nullptr;
    // The item's row gives the text's position in the target column; -1 means the entry has no
    // text there.
    const std::int32_t j = ItemIndex(item, to);
    if (j == -1)
        return nullptr;
    const std::string& text = wordLists_[static_cast<std::size_t>(to)].Strings(j);
    if (text.empty())
        return nullptr; // an empty text counts as missing; the result stays the word
    notFound = 0;
    return &text;
}

} // namespace eqir
