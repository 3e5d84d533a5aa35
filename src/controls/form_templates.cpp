/*
 * Translates form templates for a session's language pair and caches the results. A template is
 * text in brace-delimited blocks. TTemplateLines copies it line by line, while TControlsBlock
 * rewrites the controls block. For each property it builds a key from the control's parent chain
 * and sends translatable values to the translator. TranslateItemsString translates each combo box
 * item separately, and TranslateForm reads and fills the process-wide cache, keyed by language
 * pair and template name.
 */
#include "controls/form_templates.h"

#include "controls/class_registry.h"
#include "controls/translatable_registry.h"
#include "platform/exception.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace eqir {

// Keys are upper-cased, so lookups ignore case; readers share the lock.
std::optional<std::string> TTemplateCache::Find(const std::string& key) const {
    std::shared_lock guard(lock_);
    auto it = entries_.find(UpperCase(key));
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void TTemplateCache::Add(const std::string& key, std::string text) {
    std::unique_lock guard(lock_);
    // emplace keeps an existing entry. When two threads translate the same template, the first Add
    // wins and the second result is dropped.
    entries_.emplace(UpperCase(key), std::move(text));
}

std::size_t TTemplateCache::Count() const {
    std::shared_lock guard(lock_);
    return entries_.size();
}

TTemplateCache& FormTemplateCache() {
    static TTemplateCache cache;
    return cache;
}

TTemplateCache& JavaFormCache() {
    static TTemplateCache cache;
    return cache;
}

// Joins the language ids and the name with "$". Languages 1 and 2 with "main" give "1$2$main", so
// each template is cached once per language pair.
std::string TemplateCacheKey(const TFormTranslator& translator, std::string_view name) {
    return IntToStr(translator.Language) + "$" + IntToStr(translator.KeyLanguage) + "$" +
           std::string(name);
}

namespace {

constexpr std::string_view ItemSeparator = "<|>";
constexpr std::string_view LineBreak = "\r\n";

/// Reads and writes template lines with the line conventions of the token text: "||" stands
/// for a line break inside a value and "snil" for the empty text.
class TTemplateLines {
public:
    explicit TTemplateLines(std::string_view text) : in_(text) {}

    const std::string& Current() const { return in_[position_]; }
    // Blanks around the line are ignored when matching a marker such as "[" or "}".
    bool CurrentIs(std::string_view line) const { return Trim(Current()) == line; }

    // Turns each "||" back into CR LF and a "snil" line into empty text, then advances.
    std::string ReadString() {
        std::string s = StringReplace(Current(), "||", LineBreak);
        ++position_;
        return s == "snil" ? std::string() : s;
    }

    // The inverse of ReadString: empty text becomes "snil", and each CR, LF or CR LF pair becomes
    // "||". So "a\r\nb\nc" is written as "a||b||c".
    void WriteString(std::string_view s) {
        if (s.empty()) {
            out_.push_back("snil");
            return;
        }
        std::string line;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\r' || s[i] == '\n') {
                line += "||";
                if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
                    ++i;
                }
            } else {
                line += s[i];
            }
        }
        out_.push_back(std::move(line));
    }

    // Reading and then writing keeps a line's meaning: "x||y" reads as two lines of text and is
    // written back as "x||y".
    void Copy(int count = 1) {
        for (int i = 0; i < count; ++i) {
            WriteString(ReadString());
        }
    }
    void CopyUntil(std::string_view line) {
        while (!CurrentIs(line)) {
            Copy();
        }
    }

    // Every output line, including the last, ends in CR LF.
    std::string Result() const {
        std::string text;
        for (const std::string& line : out_) {
            text += line;
            text += LineBreak;
        }
        return text;
    }

private:
    TStringList in_;
    int position_ = 0;
    std::vector<std::string> out_;
};

/// Translates the control groups of the second block.
class TControlsBlock {
public:
    TControlsBlock(const TFormTranslator& translator, TTemplateLines& lines)
        : translator_(translator), lines_(lines) {}

    void Translate() {
        while (!lines_.CurrentIs("}")) {
            TranslateControl();
        }
    }

private:
    // A control group consists of "[", the "ClassName" label and the class name, a label and the
    // parent, the "Name" label and the name, then property-value pairs up to "]".
    void TranslateControl() {
        lines_.Copy(2); // "[" and "ClassName"
        const std::string className = lines_.ReadString();
        // The class name is written back upper-cased; the other header lines are kept as read.
        lines_.WriteString(UpperCase(className));

        const std::string label = lines_.ReadString();
        lines_.WriteString(label);
        std::string parent = lines_.ReadString();
        lines_.WriteString(parent);
        // Keys of controls not placed by a "Parent" label start with the current form name.
        std::string path = formName_ + ".";
        if (UpperCase(label) == "PARENT") {
            // A control without a parent is the form itself: its parent becomes the current form
            // name, and its keys get no prefix.
            if (parent.empty() || SameText(parent, "nil")) {
                parent = formName_;
                path.clear();
            }
            // Worked example: form Form1 with parent nil gets the path "". Panel1 under Form1 gets
            // "Form1.", and Button1 under Panel1 gets "Form1.Panel1.", so Button1's caption key is
            // "Form1.Panel1.Button1.Caption". A parent not seen before keeps the default path.
            if (auto seen = paths_.find(UpperCase(parent)); seen != paths_.end()) {
                path = seen->second + parent + ".";
            }
        }
        lines_.Copy(); // "Name"
        const std::string name = lines_.ReadString();
        lines_.WriteString(name);
        // Recorded for every control, so later controls naming this one as their parent extend its
        // path.
        paths_[UpperCase(name)] = path;

        // Only a registered class deriving from the custom form or frame class changes the form
        // name used by later controls.
        const TClassInfo* info = ClassRegistry().GetClass(className);
        if (info != nullptr && (info->InheritsFrom(CustomFormClass()) ||
                                info->InheritsFrom(CustomFrameClass()))) {
            formName_ = name;
        }

        while (!lines_.CurrentIs("]")) {
            const std::string property = lines_.ReadString();
            lines_.WriteString(property);
            const std::string value = lines_.ReadString();
            const TTranslationKind kind = TranslationKindOf(className, property);
            lines_.WriteString(
                TranslatePropertyValue(translator_, kind, path + name + "." + property, value));
        }
        lines_.Copy(); // "]"
    }

    const TFormTranslator& translator_;
    TTemplateLines& lines_;
    std::string formName_;
    /// Upper-cased control name -> the text preceding its name in its keys.
    std::unordered_map<std::string, std::string> paths_;
};

// The controls block is either the first block or the second. If the line after the first "{" is
// not "[", a leading block comes first and is copied unchanged, along with its separating "}", ";"
// and "{".
std::string TranslateTemplateText(const TFormTranslator& translator, std::string_view text) {
    TTemplateLines lines(text);
    lines.Copy(); // "{"
    if (!lines.CurrentIs("[")) {
        lines.CopyUntil("}");
        lines.Copy(3); // "}", ";", "{"
    }
    TControlsBlock(translator, lines).Translate();
    // Copies the closing "}", ";" and "{" of the controls block, then the events block unchanged;
    // the inputs block follows the same way, and its closing "}" comes last.
    lines.Copy(3);
    lines.CopyUntil("}"); // events
    lines.Copy(3);
    lines.CopyUntil("}"); // inputs
    lines.Copy();
    return lines.Result();
}

} // namespace

// Returns None unless the translatable registry accepts the class and property. "ItemsString" of a
// class descending from a combo box base becomes an item list; any other translatable property is
// plain text.
TTranslationKind TranslationKindOf(std::string_view className, std::string_view propertyPath) {
    if (!IsTranslatable(className, propertyPath)) {
        return TTranslationKind::None;
    }
    if (SameText(propertyPath, "ItemsString")) {
        const TClassInfo* info = ClassRegistry().GetClass(className);
        // InheritsFrom compares names case-sensitively, and an unregistered class never counts as
        // a combo box.
        if (info != nullptr && (info->InheritsFrom("Te3CustomComboBox") ||
                                info->InheritsFrom("Te3CustomCComboBox"))) {
            return TTranslationKind::ItemList;
        }
    }
    return TTranslationKind::Text;
}

std::string TranslatePropertyValue(const TFormTranslator& translator, TTranslationKind kind,
                                   const std::string& key, const std::string& value) {
    switch (kind) {
    case TTranslationKind::None:
        return value;
    case TTranslationKind::ItemList:
        return TranslateItemsString(translator, key, value);
    case TTranslationKind::Text:
        return translator.Translate(key, value);
    }
    return value;
}

// Each CR LF-separated line is one item, and only the text after its last "<|>" is translated. The
// key gets "." plus the 1-based item number plus "_". Example: key "F.C.ItemsString" with
// "1<|>Yes\r\n2<|>No" translates "Yes" under "F.C.ItemsString.1_" and "No" under
// "F.C.ItemsString.2_", keeping the "1<|>" and "2<|>" prefixes.
std::string TranslateItemsString(const TFormTranslator& translator, std::string_view key,
                                 std::string_view text) {
    // Empty text calls no translation at all. A trailing CR LF, by contrast, yields one more empty
    // item, which is translated.
    if (text.empty()) {
        return {};
    }
    std::string result;
    int n = 1;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(LineBreak, start);
        const std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::size_t separator = line.rfind(ItemSeparator);
        const std::size_t userText =
            separator == std::string_view::npos ? 0 : separator + ItemSeparator.size();
        result.append(line.substr(0, userText));
        result += translator.Translate(std::string(key) + "." + IntToStr(n) + "_",
                                       std::string(line.substr(userText)));
        if (end == std::string_view::npos) {
            return result;
        }
        result.append(LineBreak);
        ++n;
        start = end + LineBreak.size();
    }
}

// The cache key is built even for an unnamed template, but only a non-empty name is looked up and
// stored, so unnamed templates are translated on every call.
std::string TranslateForm(const TFormTranslator& translator, std::string_view text,
                          std::string_view name) {
    const std::string cacheKey = TemplateCacheKey(translator, name);
    if (!name.empty()) {
        if (std::optional<std::string> cached = FormTemplateCache().Find(cacheKey)) {
            return *cached;
        }
    }
    std::string answer = TranslateTemplateText(translator, text);
    if (!name.empty()) {
        FormTemplateCache().Add(cacheKey, answer);
    }
    return answer;
}

} // namespace eqir
