#include "multilang/item_session.h"

#include "foundation/string_utils.h"
#include "foundation/config.h"
#include "multilang/ml_debug_log.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/value_stream.h"

#include <fstream>
#include <iterator>

namespace eqir {

namespace {

constexpr std::string_view Signature = "MLstream";

// An item holds one index per column whatever its list in the file holds, so a file of empty
// item lists would cost far more memory than its size. Honest files hold one integer (at least
// two bytes) per item and column; anything beyond this many cells per file byte is refused.
constexpr std::size_t MaxCellsPerFileByte = 16;
constexpr std::size_t MinCellAllowance = 1 << 20;

std::string NotDictionaryMessage(std::string_view fileName) {
    return "File " + std::string(fileName) + " is not MultiLanguage dictinary.";
}

// Numbers are never translated: leading blanks, an optional sign, then decimal digits or hex
// digits after "$", "x" or "0x", nothing after them.
bool IsIntegerText(const std::string& word) {
    if (word.empty() || static_cast<unsigned char>(word.back()) <= ' ')
        return false;
    return TryStrToInt(word).has_value();
}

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

void TOneLangList::CheckIndex(int index) const {
    if (index < 0 || index >= Count())
        throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TOneLangList::Strings(int index) const {
    CheckIndex(index);
    return texts_[static_cast<std::size_t>(index)];
}

int TOneLangList::Add(std::string text) {
    const int index = Count();
    first_.try_emplace(text, index); // keeps the first position of a duplicate
    texts_.push_back(std::move(text));
    items_.push_back(-1);
    return index;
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
    auto it = first_.find(text);
    return it == first_.end() ? -1 : it->second;
}

void TOneLangList::Clear() {
    texts_.clear();
    items_.clear();
    first_.clear();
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
    for (auto& item : items_)
        item.Indexes.Add(-1);
    // Running numbers among the active columns of the same kind.
    int languageNumber = 0;
    int remarkNumber = 0;
    for (auto& column : languages_)
        column.ColumnNumber =
            !column.Active ? -1 : (column.IsRemark ? remarkNumber++ : languageNumber++);
    Modified = true;
}

void TItemSession::Clear() {
    items_.clear();
    wordLists_.clear();
    languages_.clear();
    Modified = true;
}

void TItemSession::ClearItems() {
    items_.clear();
    for (auto& list : wordLists_)
        list.Clear();
    Modified = true;
}

bool TItemSession::LoadFromFile(const std::string& fileName) {
    const std::string bareName = ExtractFileName(fileName);
    std::string path;
    if (fileName.find(PathDelim) != std::string::npos && FileExists(fileName))
        path = fileName;
    else if (FileExists(ExtractFilePath(GetProgramPath()) + bareName))
        path = ExtractFilePath(GetProgramPath()) + bareName;
    else if (FileExists(GetConfigDir() + bareName))
        path = GetConfigDir() + bareName;
    else
        return false;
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
        TLanguage column = ReadColumnRecord(reader);
        if (column.IsRemark) {
            keptAt.push_back(-1);
        } else {
            keptAt.push_back(LanguageCount());
            AddLanguage(std::move(column));
        }
    }
    reader.ReadListEnd();

    const std::size_t cellLimit = bytes.size() * MaxCellsPerFileByte + MinCellAllowance;
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
        if ((items_.size() + 1) * languages_.size() > cellLimit)
            throw ELangException(NotDictionaryMessage(""));
        TLanguageItem item;
        for (int i = 0; i < LanguageCount(); ++i)
            item.Indexes.Add(-1);
        reader.ReadListBegin();
        for (std::size_t record = 0; !reader.EndOfList(); ++record) {
            const std::int32_t index = reader.ReadInteger();
            if (record < keptAt.size() && keptAt[record] >= 0)
                item.Indexes.Put(keptAt[record], index);
        }
        reader.ReadListEnd();
        items_.push_back(std::move(item));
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
    Link();
    Sorted = true;
}

void TItemSession::Link() {
    for (std::size_t item = 0; item < items_.size(); ++item) {
        const TIndexList& indexes = items_[item].Indexes;
        for (int column = 0; column < indexes.Count(); ++column) {
            const std::int32_t index = indexes.Get(column);
            if (index != -1)
                wordLists_[static_cast<std::size_t>(column)].SetItemOf(index,
                                                                       static_cast<int>(item));
        }
    }
}

void TItemSession::Translate(const std::string& word, std::uint8_t& notFound,
                             std::string_view from, std::string_view to,
                             std::string& result) const {
    notFound = 1;
    const int fromIndex = RequireLanguage(from);
    const int toIndex = RequireLanguage(to);
    TranslateAt(word, notFound, fromIndex, toIndex, result);
}

void TItemSession::TranslateAt(const std::string& word, std::uint8_t& notFound, int from, int to,
                               std::string& result) const {
    notFound = 1;
    result = word;
    if (IsIntegerText(word))
        return;
    if (word.empty() || from == to) {
        notFound = 0;
        return;
    }
    const TOneLangList& fromList = wordLists_[static_cast<std::size_t>(from)];
    const int pos = fromList.IndexOf(word);
    if (pos < 0) {
        if (Debug)
            TMLDebugLog::Instance().WriteEntry(*this, from, word);
        return;
    }
    // A text that no item claims has no translation (rather than a dangling item).
    const int item = fromList.ItemOf(pos);
    if (item < 0)
        return;
    const std::int32_t j = items_[static_cast<std::size_t>(item)].Indexes.Get(to);
    if (j == -1)
        return;
    const std::string& text = wordLists_[static_cast<std::size_t>(to)].Strings(j);
    if (text.empty())
        return; // an empty text counts as missing; result stays the word
    notFound = 0;
    result = text;
}

} // namespace eqir
