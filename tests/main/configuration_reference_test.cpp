// The configuration reference, doc/configuration.md, against the keys the code reads through
// the ini layer: a key read and not named there, or a row whose key no code reads, fails here.

#include "support/temp_dir.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace eqir {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// A call that reads the configuration: where its section and its key are among its arguments
/// (-1: not an argument), or the section it always reads.
struct TReader {
    const char* Name;
    int SectionArg;
    const char* FixedSection; ///< when SectionArg is -1
    int KeyArg;               ///< -1: the section is read whole
    bool FreeFunction;        ///< a name also used by other members ("count"): free calls only
};

const TReader Readers[] = {
    {"IniReadString", 1, nullptr, 2, false},
    {"IniReadSection", 1, nullptr, -1, false},
    {"ReadString", 0, nullptr, 1, false},
    {"ReadInteger", 0, nullptr, 1, false},
    {"ReadBool", 0, nullptr, 1, false},
    {"ReadFloat", 0, nullptr, 1, false},
    {"ReadInt64", 0, nullptr, 1, false},
    {"ValueExists", 0, nullptr, 1, false},
    {"ReadSectionValues", 0, nullptr, -1, false},
    {"ReadSection", 0, nullptr, -1, false},
    // Helpers that read the key they are given; a new one belongs here.
    {"ConfiguredBound", -1, "General", 0, true},
    {"count", -1, "General", 0, true},
    {"OwnPort", -1, "General", 0, true},
    {"OpenConfiguredPage", -1, "General", 1, true},
    {"ConfigValueIn", 3, nullptr, 1, false},
    {"GetConfigValue", 2, nullptr, 0, false},
    {"carries", -1, "Versions", 1, true},
};

/// One read the scan found: its section and key as far as they are constant text.
struct TRead {
    std::optional<std::string> Section, Key;
    bool Whole = false;
    std::string Where;
};

/// The sources below src/ but the ini layer itself, by path relative to the source tree.
std::map<std::string, std::string> Sources() {
    std::map<std::string, std::string> files;
    const fs::path base = EQIR_SOURCE_DIR;
    for (const auto& entry : fs::recursive_directory_iterator(base / "src")) {
        const std::string ext = entry.path().extension().string();
        const std::string name = fs::relative(entry.path(), base).string();
        if ((ext != ".cpp" && ext != ".h") || name.starts_with("src/platform/ini_file.") ||
            name.starts_with("src/app/settings/ini_index."))
            continue;
        files[name] = test::ReadFileBytes(entry.path().string());
    }
    return files;
}

/// Text constants: `constexpr ... Name = "value"`, per file and over all files (a name with
/// two values there is left out).
struct TConstants {
    std::map<std::string, std::map<std::string, std::string>> PerFile;
    std::map<std::string, std::set<std::string>> All;

    explicit TConstants(const std::map<std::string, std::string>& files) {
        const std::regex definition(
            R"re(constexpr\s+(?:const\s+char\s*\*\s*(?:const\s+)?|std::string_view\s+|char\s+)(\w+)(?:\[\])?\s*=\s*"([^"]*)")re");
        for (const auto& [name, text] : files)
            for (std::size_t at = text.find("constexpr"); at != std::string::npos;
                 at = text.find("constexpr", at + 1)) {
                // Up to the end of the first text literal, if the statement has one.
                std::string statement = text.substr(at, text.find_first_of(";{", at) - at);
                const std::size_t quote = statement.find('"');
                const std::size_t close =
                    quote == std::string::npos ? quote : statement.find('"', quote + 1);
                if (close == std::string::npos)
                    continue;
                statement.resize(close + 1);
                std::smatch m;
                if (!std::regex_match(statement, m, definition))
                    continue;
                PerFile[name][m[1]] = m[2];
                All[m[1]].insert(m[2]);
            }
    }

    /// The argument's text when it is a literal or a constant's name.
    std::optional<std::string> Resolve(const std::string& file, std::string arg) const {
        static const std::regex literal(R"re(\s*"([^"]*)"\s*)re");
        std::smatch m;
        if (std::regex_match(arg, m, literal))
            return m[1].str();
        arg.erase(0, arg.find_first_not_of(" \t\n"));
        arg.erase(arg.find_last_not_of(" \t\n") + 1);
        if (const auto colons = arg.rfind("::"); colons != std::string::npos)
            arg.erase(0, colons + 2);
        if (arg.empty() || !std::all_of(arg.begin(), arg.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '_';
            }))
            return std::nullopt;
        const auto own = PerFile.find(file);
        if (own != PerFile.end())
            if (const auto found = own->second.find(arg); found != own->second.end())
                return found->second;
        const auto all = All.find(arg);
        if (all != All.end() && all->second.size() == 1)
            return *all->second.begin();
        return std::nullopt;
    }
};

/// The arguments of the call whose "(" is at `open`, split at the commas of its own level.
std::vector<std::string> Arguments(const std::string& text, std::size_t open) {
    std::vector<std::string> args(1);
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' && text[i - 1] != '\\')
            quoted = !quoted;
        if (!quoted && (c == '(' || c == '[' || c == '{'))
            ++depth;
        if (!quoted && (c == ')' || c == ']' || c == '}') && depth-- == 0)
            break;
        if (!quoted && c == ',' && depth == 0)
            args.emplace_back();
        else
            args.back() += c;
    }
    return args;
}

std::vector<TRead> ScanReads() {
    const std::map<std::string, std::string> files = Sources();
    const TConstants constants(files);
    std::vector<TRead> reads;
    const auto word = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    for (const TReader& reader : Readers) {
        const std::string name = reader.Name;
        for (const auto& [file, text] : files)
            for (std::size_t at = text.find(name); at != std::string::npos;
                 at = text.find(name, at + 1)) {
                std::size_t open = at + name.size();
                while (open < text.size() && std::isspace(static_cast<unsigned char>(text[open])))
                    ++open;
                if ((at > 0 && word(text[at - 1])) || open >= text.size() || text[open] != '(')
                    continue;
                const std::string before = text.substr(at >= 2 ? at - 2 : 0, at >= 2 ? 2 : at);
                if (reader.FreeFunction &&
                    (before.ends_with(".") || before.ends_with("->") || before.ends_with("::")))
                    continue;
                const std::vector<std::string> args = Arguments(text, open);
                const auto arg = [&](int index) -> std::optional<std::string> {
                    if (index < 0 || static_cast<std::size_t>(index) >= args.size())
                        return std::nullopt;
                    return constants.Resolve(file, args[static_cast<std::size_t>(index)]);
                };
                TRead read;
                read.Where = file + ":" +
                             std::to_string(
                                 std::count(text.begin(),
                                            text.begin() + static_cast<std::ptrdiff_t>(at), '\n') +
                                 1);
                read.Section = reader.FixedSection ? std::optional<std::string>(reader.FixedSection)
                                                   : arg(reader.SectionArg);
                read.Whole = reader.KeyArg < 0;
                // A section read whole through a helper of its own names the file first.
                for (std::size_t i = 0; read.Whole && !read.Section && i < args.size(); ++i)
                    read.Section = arg(static_cast<int>(i));
                if (!read.Whole)
                    read.Key = arg(reader.KeyArg);
                if (read.Section || read.Key)
                    reads.push_back(read);
            }
    }
    return reads;
}

/// The reference's sections ("### [Name] ...") with the keys of their tables, lower case.
std::map<std::string, std::set<std::string>> ReferenceRows() {
    std::map<std::string, std::set<std::string>> sections;
    std::istringstream lines(test::ReadFileBytes(EQIR_SOURCE_DIR "/doc/configuration.md"));
    const std::regex heading(R"(^###\s*\[([^\]]+)\].*)");
    const std::regex row(R"(^\|\s*`([^`]+)`\s*\|.*)");
    std::string line;
    std::set<std::string>* current = nullptr;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, heading))
            current = &sections[Lower(m[1])];
        else if (current && std::regex_match(line, m, row))
            current->insert(Lower(m[1]));
    }
    return sections;
}

TEST(ConfigurationReference, NamesEveryKeyTheCodeReads) {
    const std::vector<TRead> reads = ScanReads();
    const auto sections = ReferenceRows();
    // The scan finds the reads it must: a few that the reference names in different ways.
    const auto found = [&](const char* section, const char* key) {
        return std::any_of(reads.begin(), reads.end(), [&](const TRead& r) {
            return r.Section && Lower(*r.Section) == section &&
                   (key ? r.Key && Lower(*r.Key) == key : r.Whole);
        });
    };
    EXPECT_TRUE(found("general", "httpmaxbodymb"));
    EXPECT_TRUE(found("pms", "maxrequestkb"));
    EXPECT_TRUE(found("general", "sessionlogdays")); // through a helper
    EXPECT_TRUE(found("general", "corbamaxconnections"));
    EXPECT_TRUE(found("eqir applications", nullptr));
    ASSERT_GT(reads.size(), 250u);

    std::set<std::string> allKeys;
    for (const auto& [section, keys] : sections)
        allKeys.insert(keys.begin(), keys.end());
    std::vector<std::string> missing;
    for (const TRead& read : reads) {
        const std::string section = read.Section ? Lower(*read.Section) : "";
        const std::string key = read.Key ? Lower(*read.Key) : "";
        if (read.Section && !read.Key) {
            if (!sections.contains(section))
                missing.push_back("[" + *read.Section + "] (" + read.Where + ")");
        } else if (!read.Section) {
            if (!allKeys.contains(key))
                missing.push_back(*read.Key + " in some section (" + read.Where + ")");
        } else if (!sections.contains(section) || !sections.at(section).contains(key)) {
            missing.push_back("[" + *read.Section + "] " + *read.Key + " (" + read.Where + ")");
        }
    }
    EXPECT_EQ(missing, std::vector<std::string>{}) << "not in doc/configuration.md";

    // Every row names a key that is read ("<...>" stands for keys named at run time).
    std::set<std::pair<std::string, std::string>> read;
    for (const TRead& r : reads)
        if (r.Key)
            read.emplace(r.Section ? Lower(*r.Section) : "", Lower(*r.Key));
    std::vector<std::string> unread;
    for (const auto& [section, keys] : sections)
        for (const std::string& key : keys)
            if (!key.starts_with("<") && !read.contains({section, key}) &&
                !read.contains({"", key}))
                unread.push_back("[" + section + "] " + key);
    EXPECT_EQ(unread, std::vector<std::string>{}) << "rows of doc/configuration.md no code reads";
}

} // namespace
} // namespace eqir
