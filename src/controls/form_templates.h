#pragma once
/// Form templates: the translation of a template text into a session's language, and the
/// process-wide caches of translated templates keyed by language pair.

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace eqir {

/// The language pair a text is translated for, and the dictionary lookup of one key.
struct TFormTranslator {
    int Language = 0;
    int KeyLanguage = 0;
    /// The text of `key` in Language, or `def` when the dictionary has none.
    std::function<std::string(const std::string& key, const std::string& def)> Translate;
};

/// A cache of translated texts that only grows; safe for concurrent sessions. Keys compare
/// without regard to case, as template and resource names do.
class TTemplateCache {
public:
    std::optional<std::string> Find(const std::string& key) const;
    /// Adds the entry unless one of that key is there already (the first one stays).
    void Add(const std::string& key, std::string text);
    std::size_t Count() const;

private:
    mutable std::shared_mutex lock_;
    std::map<std::string, std::string> entries_;
};

/// The cache of translated form templates.
TTemplateCache& FormTemplateCache();
/// The cache of translated XML form descriptions.
TTemplateCache& JavaFormCache();

/// Language + "$" + KeyLanguage + "$" + name.
std::string TemplateCacheKey(const TFormTranslator& translator, std::string_view name);

/// The template text translated: class names upper-cased, every translatable property value
/// looked up under its key form.parents.control.property. A non-empty name caches the result
/// per language pair. A text that breaks the grammar raises EStringListError.
std::string TranslateForm(const TFormTranslator& translator, std::string_view text,
                          std::string_view name);

/// A combo box item list translated line by line under key + "." + n + "_"; only the field
/// after the last "<|>" of each line is user text.
std::string TranslateItemsString(const TFormTranslator& translator, std::string_view key,
                                 std::string_view text);

/// Whether a property value of a control class is translated, and how.
enum class TTranslationKind { None, Text, ItemList };
/// Raises EClassNotFound for a class nobody registered.
TTranslationKind TranslationKindOf(std::string_view className, std::string_view propertyPath);
/// The value translated under `key` by its kind (the text itself for None).
std::string TranslatePropertyValue(const TFormTranslator& translator, TTranslationKind kind,
                                   const std::string& key, const std::string& value);

} // namespace eqir
