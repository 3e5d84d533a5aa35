/*
 * Loads dictionary files into the shared registry and translates keys between named columns,
 * falling back to the base text, "\K\" references and the default text. SetFileName takes the
 * registry lock exclusively to register and load a file and then picks the main column. The public
 * translate calls take the lock shared and hand off to the two *Locked helpers, which call each
 * other with a growing depth. ForEachSearched decides which dictionaries a lookup sees: all
 * registered ones with AllFind set, otherwise only the component's own file.
 */
#include "multilang/multi_language.h"

#include "foundation/config.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <mutex>

namespace eqir {

namespace {

constexpr std::string_view KeyColumn = "Unilang:";
constexpr std::string_view BaseTextColumn = "Unitext:";

// At least two characters are needed, so "\" alone is not a reference, while "\K\" is one.
bool IsReference(const std::string& text) {
    return text.size() > 1 && text.front() == '\\' && text.back() == '\\';
}

} // namespace

// Setting the same name again reloads nothing; an empty name only clears the component's name and
// leaves the earlier file registered.
void TMultiLanguage::SetFileName(const std::string& value) {
    if (value == fileName_)
        return;
    if (value.empty()) {
        fileName_.clear();
        return;
    }
    // A name containing a path delimiter is used as given; for example, "e3db.lgf" is looked for
    // in the program's folder.
    fileName_ = value.find(PathDelim) != std::string::npos
                    ? value
                    : ExtractFilePath(GetProgramPath()) + value;
    std::unique_lock lock(registry_.Mutex());
    // Loading happens only when AddFile reports a new index; a file registered earlier is reused
    // and found again by IndexOf.
    const int added = registry_.AddFile(fileName_);
    if (added >= 0)
        registry_.Sessions(added).LoadFromFile(fileName_);
    const TItemSession& session = registry_.Sessions(registry_.IndexOf(fileName_));
    // The exception is raised after registration, and unique_lock releases the registry lock while
    // unwinding.
    if (session.LanguageCount() == 0)
        throw ELangException("No languages in dictionary.");
    ChooseMainLanguage(session);
}

void TMultiLanguage::ChooseMainLanguage(const TItemSession& session) {
    int index = 0;
    // The name wins over the number, and with neither set column 0 is used; for example,
    // LangMainNumber 2 with two columns throws.
    if (!LangMainName.empty()) {
        index = session.IndexOfLanguage(LangMainName);
        if (index < 0)
            throw ELangException("Language \"" + LangMainName + "\" does not exist.");
    } else if (LangMainNumber != -1) {
        index = LangMainNumber;
        if (index < 0 || index >= session.LanguageCount())
            throw ELangException("Language \"" + std::to_string(LangMainNumber) +
                                 "\" does not exist.");
    }
    // The column is copied, so current_ and previous_ both start as the main column.
    main_ = session.Languages(index);
    current_ = main_;
    previous_ = main_;
}

// Visits the dictionaries a lookup searches, in load order, until `visit` returns true.
template <typename F> void TMultiLanguage::ForEachSearched(F&& visit) const {
    if (AllFind) {
        for (int i = 0; i < registry_.Count(); ++i)
            if (visit(registry_.Sessions(i)))
                return;
        return;
    }
    // Without AllFind, a blank name visits nothing, and the result of visiting the component's own
    // dictionary is not needed because no other dictionary follows.
    if (Trim(fileName_).empty())
        return;
    const int own = registry_.IndexOf(fileName_);
    if (own >= 0)
        visit(registry_.Sessions(own));
}

void TMultiLanguage::TranslateByNames(const std::string& key, const std::string& def,
                                      std::uint8_t& notFound, std::string_view fromName,
                                      std::string_view toName, std::string& result) const {
    // These are copies because `result` may be the same string as `key` or `def`, and the first
    // step of the lookup assigns `def` to `result`.
    const std::string keyCopy = key; // result may be the caller's key or default
    const std::string defCopy = def;
    std::shared_lock lock(registry_.Mutex());
    TranslateByNamesLocked(keyCopy, defCopy, notFound, fromName, toName, result, 0);
}

std::string TMultiLanguage::TranslateByNames(const std::string& key, const std::string& def,
                                             std::string_view fromName, std::string_view toName,
                                             std::uint8_t* notFound) const {
    std::uint8_t flag = 1;
    std::string result;
    {
        std::shared_lock lock(registry_.Mutex());
        TranslateByNamesLocked(key, def, flag, fromName, toName, result, 0);
    }
    if (notFound)
        *notFound = flag;
    return result;
}

void TMultiLanguage::TranslateWord(const std::string& key, const std::string& def,
                                   std::uint8_t& notFound, const TLanguage& from,
                                   const TLanguage& to, std::string& result) const {
    const std::string keyCopy = key;
    const std::string defCopy = def;
    std::shared_lock lock(registry_.Mutex());
    // Only the names are passed on, so the columns are looked up again by name in every searched
    // dictionary.
    TranslateWordLocked(keyCopy, defCopy, notFound, from.Name, to.Name, result, 0);
}

void TMultiLanguage::TranslateByNamesLocked(const std::string& key, const std::string& def,
                                            std::uint8_t& notFound, std::string_view fromName,
                                            std::string_view toName, std::string& result,
                                            int depth) const {
    // These defaults stand when either column is missing from every searched dictionary.
    result = def;
    notFound = 1;
    // A later dictionary's column of the same name takes the place of one found earlier.
    const TLanguage* from = nullptr;
    const TLanguage* to = nullptr;
    // The two columns may come from different dictionaries, and the search stops once both are
    // known.
    ForEachSearched([&](const TItemSession& session) {
        const int f = session.IndexOfLanguage(fromName);
        const int t = session.IndexOfLanguage(toName);
        if (f >= 0)
            from = &session.Languages(f);
        if (t >= 0)
            to = &session.Languages(t);
        return from && to;
    });
    if (from && to)
        TranslateWordLocked(key, def, notFound, from->Name, to->Name, result, depth);
}

void TMultiLanguage::TranslateWordLocked(const std::string& key, const std::string& def,
                                         std::uint8_t& notFound, std::string_view from,
                                         std::string_view to, std::string& result,
                                         int depth) const {
    // For example, a key "\A\" whose text is again "\A\" recurses until depth 17 and then yields
    // def with notFound 1.
    if (depth > MaxReferenceDepth) {
        result = def;
        notFound = 1;
        return;
    }
    const std::string* found = nullptr;
    // A dictionary is tried only if it has both columns. The first one whose Lookup reports 0 ends
    // the search, and the hit is recorded as 2.
    ForEachSearched([&](const TItemSession& session) {
        const int f = session.IndexOfLanguage(from);
        const int t = session.IndexOfLanguage(to);
        if (f < 0 || t < 0)
            return false;
        found = session.Lookup(key, notFound, f, t);
        if (notFound != 0)
            return false;
        notFound = 2;
        return true;
    });
    result = found ? *found : key;
    // Keys are never replaced by another text.
    if (SameText(to, KeyColumn))
        return;

    // Missing in the wanted language: the base text of the key.
    bool chained = false;
    // For example, a key missing from column X is looked up in "Unitext:" from the same source
    // column, using the text found so far as the key.
    if (notFound == 1 && !SameText(to, BaseTextColumn)) {
        chained = true;
        const std::string chainedKey = result;
        TranslateByNamesLocked(chainedKey, def, notFound, from, BaseTextColumn, result, depth + 1);
    }
    // "\K\" stands for the text of the key "\K\".
    if (IsReference(result) && !SameText(to, BaseTextColumn)) {
        const std::string referencedKey = result;
        // The key keeps its backslashes, so "\K\" is looked up as the key "\K\" in the same pair
        // of columns.
        TranslateWordLocked(referencedKey, def, notFound, from, to, result, depth + 1);
    } else if (chained) {
        // This turns a 2 from the base-text lookup back into 1.
        notFound = 1; // a base text is still an untranslated text
    }
    // If the base-text column itself misses, the result also becomes def. Between identical
    // columns, the key stays as the result.
    if (!chained && notFound == 1 && !SameText(from, to))
        result = def;
}

} // namespace eqir
