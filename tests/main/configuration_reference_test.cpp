// The configuration reference, doc/configuration.md, against the keys the code reads through
// the ini layer and against the key table: a key read and not named there, a read whose key
// is a variable without the keys it may be, a row whose key no code reads, or a row the table
// does not hold (and the other way round), fails here.

#include "foundation/config_keys.h"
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
    const char* OnlyIn = nullptr; ///< a name used for other things elsewhere: its one file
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
    {"count", -1, "General", 0, true, "src/server/corba/corba_listener.cpp"},
    {"OwnPort", -1, "General", 0, true},
    {"OpenConfiguredPage", -1, "General", 1, true},
    {"ConfigValueIn", 3, nullptr, 1, false},
    {"GetConfigValue", 2, nullptr, 0, false},
    {"carries", -1, "Versions", 1, true},
    // A user's flag: the user's settings first, then the configuration's [General].
    {"GetUserFlag", -1, "Common", 0, false},
    {"GetUserFlag", -1, "General", 0, false},
    {"ReadUserValue", -1, "Common", 0, false},
};

/// A read whose key is a variable: the keys it may be, by the key argument's text in its file.
/// A new read of this kind belongs here, so that its keys are held against the reference.
struct TVariableRead {
    const char* File;
    const char* KeyArgument;
    std::vector<const char*> Keys;
};

const TVariableRead VariableReads[] = {
    // No keys: a section the reference describes as read whole, each key named at run time.
    {"src/app/main_window/transmission_events.cpp", "key", {}},
    {"src/app/settings/user_options.cpp", "Language", {"<language>"}},
    {"src/app/settings/user_options.cpp", "code", {"<language>"}},
    {"src/filing/transmission/ledger/kept_receipts.cpp",
     "key",
     {"DataBaseProduction", "DataBaseDemo"}},
    {"src/gateway/formapp/form_app_run.cpp", "formType->FormCode", {}},
    {"src/reference/maintenance/ins_update.cpp", "CurrentPackage", {}},
    {"src/server/session/server_application.cpp", "ServerVersion", {"<server version>"}},
    {"src/admin/settings/user_pref.cpp",
     "flag.Key",
     {"DockFormsAtStartup", "ShowDeleteMessage", "ShowRenameMessage", "RememberLastUsed",
      "WarnUserRefExist", "SignImmediately", "OpenLanguageFM"}},
    {"src/admin/settings/user_pref.cpp",
     "folder.Key",
     {"WorkDirImport", "WorkDirExport", "WorkDirAttach", "WorkDirCDR"}},
};

/// One read the scan found: its section and key as far as they are constant text.
struct TRead {
    std::optional<std::string> Section, Key;
    bool Whole = false;
    std::string Where;
    std::string KeyArgument; ///< the key's text as written, when it is no constant
    std::string File;
};

/// The sources below src/ but the ini layer itself, by path relative to the source tree.
std::map<std::string, std::string> Sources() {
    std::map<std::string, std::string> files;
    const fs::path base = EQIR_SOURCE_DIR;
    for (const auto& entry : fs::recursive_directory_iterator(base / "src")) {
        const std::string ext = entry.path().extension().string();
        const std::string name = fs::relative(entry.path(), base).string();
        if ((ext != ".cpp" && ext != ".h") || name.starts_with("src/platform/ini_file.") ||
            name.starts_with("src/app/settings/ini_index.") ||
            name.starts_with("src/foundation/config_keys."))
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

/// The index just past the bracket that closes the one at `open`, npos when there is none.
std::size_t PastClosing(const std::string& text, std::size_t open) {
    const char opening = text[open];
    const char closing = opening == '(' ? ')' : opening == '[' ? ']' : '}';
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == opening)
            ++depth;
        else if (text[i] == closing && --depth == 0)
            return i + 1;
    }
    return std::string::npos;
}

/// Where the bodies of the helpers in Readers are defined (functions and lambdas: the name,
/// "= [...]" for a lambda, the parameters, then "{"), per file: a read there of the key the
/// helper is given is no read of its own.
std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>>
HelperBodies(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> bodies;
    const auto skipBlanks = [](const std::string& text, std::size_t at) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
        return at;
    };
    for (const TReader& reader : Readers) {
        const std::string name = reader.Name;
        for (const auto& [file, text] : files)
            for (std::size_t at = text.find(name); at != std::string::npos;
                 at = text.find(name, at + 1)) {
                if (at > 0 &&
                    (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_'))
                    continue;
                std::size_t next = skipBlanks(text, at + name.size());
                if (next < text.size() && text[next] == '=') {
                    next = skipBlanks(text, next + 1);
                    if (next >= text.size() || text[next] != '[')
                        continue;
                    next = skipBlanks(text, PastClosing(text, next));
                }
                if (next >= text.size() || text[next] != '(')
                    continue;
                next = PastClosing(text, next);
                if (next == std::string::npos)
                    continue;
                next = skipBlanks(text, next);
                if (text.compare(next, 5, "const") == 0)
                    next = skipBlanks(text, next + 5);
                if (text.compare(next, 2, "->") == 0)
                    next = text.find_first_of("{;", next);
                if (next >= text.size() || text[next] != '{')
                    continue;
                bodies[file].emplace_back(next, PastClosing(text, next));
            }
    }
    return bodies;
}

std::string Trimmed(std::string text) {
    text.erase(0, text.find_first_not_of(" \t\n"));
    text.erase(text.find_last_not_of(" \t\n") + 1);
    return text;
}

std::vector<TRead> ScanReads() {
    const std::map<std::string, std::string> files = Sources();
    const auto bodies = HelperBodies(files);
    const auto inHelper = [&](const std::string& file, std::size_t at) {
        const auto found = bodies.find(file);
        return found != bodies.end() &&
               std::any_of(found->second.begin(), found->second.end(),
                           [at](const auto& body) { return at > body.first && at < body.second; });
    };
    const TConstants constants(files);
    std::vector<TRead> reads;
    const auto word = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    for (const TReader& reader : Readers) {
        const std::string name = reader.Name;
        for (const auto& [file, text] : files) {
            if (reader.OnlyIn && file != reader.OnlyIn)
                continue;
            for (std::size_t at = text.find(name); at != std::string::npos;
                 at = text.find(name, at + 1)) {
                // A name in a comment is no call.
                const std::size_t lineStart = text.rfind('\n', at) + 1;
                if (text.substr(lineStart, at - lineStart).find("//") != std::string::npos)
                    continue;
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
                read.File = file;
                if (!read.Whole && !read.Key) {
                    // The key is a variable: a helper handing on its own key is seen at its
                    // calls; any other such read names its keys in VariableReads.
                    if (reader.KeyArg < 0 ||
                        static_cast<std::size_t>(reader.KeyArg) >= args.size() ||
                        inHelper(file, at))
                        continue;
                    read.KeyArgument = Trimmed(args[static_cast<std::size_t>(reader.KeyArg)]);
                    // A declaration of the reader ("std::string_view key") is no read.
                    static const std::regex declaration(
                        R"re((const\s+)?[A-Za-z_][\w:]*(<[^>]*>)?\s*[*&]*\s+[*&]*\w+(\s*=.*)?)re");
                    if (std::regex_match(read.KeyArgument, declaration))
                        continue;
                }
                if (read.Section || read.Key || !read.KeyArgument.empty())
                    reads.push_back(read);
            }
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

/// The reads with their variable keys replaced by the keys VariableReads gives them; a read
/// it does not list, and a listing no read matches, go to `unlisted`.
std::vector<TRead> WithVariableKeys(const std::vector<TRead>& scanned,
                                    std::vector<std::string>& unlisted) {
    std::vector<TRead> reads;
    std::set<const TVariableRead*> used;
    for (const TRead& read : scanned) {
        if (read.KeyArgument.empty()) {
            reads.push_back(read);
            continue;
        }
        const auto listed = std::find_if(
            std::begin(VariableReads), std::end(VariableReads), [&](const TVariableRead& v) {
                return read.File == v.File && read.KeyArgument == v.KeyArgument;
            });
        if (listed == std::end(VariableReads)) {
            unlisted.push_back(read.KeyArgument + " (" + read.Where + ")");
            continue;
        }
        used.insert(&*listed);
        if (listed->Keys.empty()) {
            TRead whole = read;
            whole.Whole = true;
            reads.push_back(whole);
        }
        for (const char* key : listed->Keys) {
            TRead named = read;
            named.Key = key;
            reads.push_back(named);
        }
    }
    for (const TVariableRead& v : VariableReads)
        if (!used.contains(&v))
            unlisted.push_back(std::string("listed but not read: ") + v.KeyArgument + " in " +
                               v.File);
    return reads;
}

/// The reads the scan finds, each variable key replaced by the keys it may be.
std::vector<TRead> AllReads() {
    std::vector<std::string> unlisted;
    std::vector<TRead> reads = WithVariableKeys(ScanReads(), unlisted);
    EXPECT_EQ(unlisted, std::vector<std::string>{})
        << "reads whose key is a variable: name the keys each may be in VariableReads";
    return reads;
}

TEST(ConfigurationReference, NamesEveryKeyTheCodeReads) {
    const std::vector<TRead> reads = AllReads();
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
    // Keys read through a variable: a user's flag, its [General] fallback, a work folder.
    EXPECT_TRUE(found("general", "rememberlastused"));
    EXPECT_TRUE(found("common", "warnuserrefexist"));
    EXPECT_TRUE(found("common", "dockformsatstartup"));
    EXPECT_TRUE(found("common", "workdircdr"));
    ASSERT_GT(reads.size(), 250u);

    std::set<std::string> allKeys;
    for (const auto& [section, keys] : sections)
        allKeys.insert(keys.begin(), keys.end());
    std::vector<std::string> missing;
    for (const TRead& read : reads) {
        const std::string section = read.Section ? Lower(*read.Section) : "";
        const std::string key = read.Key ? Lower(*read.Key) : "";
        if (read.Whole) {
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

/// The rows of one part of the reference ("## ..."): section and key (lower case) with the
/// row's default and meaning, "<...>" keys as "*"; and the sections it names without a table.
struct TReferenceRow {
    std::string Default, Meaning;
};
struct TReferencePart {
    std::map<std::pair<std::string, std::string>, TReferenceRow> Rows;
    std::set<std::string> WholeSections;
};

TReferencePart ReferencePart(const std::string& partHeading) {
    TReferencePart part;
    std::istringstream lines(test::ReadFileBytes(EQIR_SOURCE_DIR "/doc/configuration.md"));
    const std::regex heading(R"(^###\s*\[([^\]]+)\].*)");
    const std::regex row(R"(^\|\s*`([^`]+)`\s*\|([^|]*)\|(.*)\|\s*$)");
    bool inPart = false;
    std::string section;
    bool hasRows = false;
    const auto close = [&] {
        if (!section.empty() && !hasRows)
            part.WholeSections.insert(section);
    };
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("## ")) {
            close();
            section.clear();
            inPart = line.starts_with("## " + partHeading);
        } else if (inPart && std::regex_match(line, m, heading)) {
            close();
            section = Lower(m[1]);
            hasRows = false;
        } else if (inPart && !section.empty() && std::regex_match(line, m, row)) {
            hasRows = true;
            std::string key = Lower(m[1]);
            if (key.starts_with("<"))
                key = "*";
            std::string def = m[2];
            def.erase(std::remove(def.begin(), def.end(), '`'), def.end());
            part.Rows[{section, key}] = {Trimmed(def), Trimmed(m[3])};
        }
    }
    close();
    return part;
}

/// The table's rows of one file, as the reference names them.
std::map<std::pair<std::string, std::string>, const TConfigKey*> TableRows(TConfigFile file) {
    std::map<std::pair<std::string, std::string>, const TConfigKey*> rows;
    for (const TConfigKey& key : ConfigKeys())
        if (key.File == file)
            rows[{Lower(key.Section), Lower(key.Key)}] = &key;
    return rows;
}

std::vector<std::string> Names(const auto& rows) {
    std::vector<std::string> names;
    for (const auto& [name, row] : rows)
        names.push_back("[" + name.first + "] " + name.second);
    return names;
}

// The key table is the reference's source: each holds the same keys, and a default the table
// gives is the one the reference names.
TEST(ConfigurationReference, HoldsTheKeysOfTheTable) {
    const struct Case {
        const char* Part;
        TConfigFile File;
    } cases[] = {{"The configuration", TConfigFile::Main},
                 {"Each user's settings", TConfigFile::User}};
    for (const Case& c : cases) {
        const TReferencePart part = ReferencePart(c.Part);
        const auto table = TableRows(c.File);
        ASSERT_GT(part.Rows.size(), 5u) << c.Part;
        EXPECT_EQ(Names(part.Rows), Names(table)) << c.Part;
        for (const auto& [name, key] : table) {
            const auto row = part.Rows.find(name);
            if (row == part.Rows.end())
                continue;
            const std::string what = "[" + name.first + "] " + name.second;
            const std::string def = key->Default;
            if (!def.empty()) {
                EXPECT_TRUE(row->second.Default == def ||
                            row->second.Default.starts_with(def + " "))
                    << what << ": the table's default " << def << ", the reference's "
                    << row->second.Default;
            }
            // A number's range other than "0 or more" is said in its meaning.
            if (key->Type != TConfigType::Integer && key->Type != TConfigType::Decimal)
                continue;
            std::string range;
            if (key->Max < INT_MAX)
                range = std::to_string(key->Min) + " to " + std::to_string(key->Max);
            else if (key->Min != 0)
                range = "at least " + std::to_string(key->Min);
            EXPECT_NE(row->second.Meaning.find(range), std::string::npos)
                << what << ": " << row->second.Meaning;
        }
    }
    std::set<std::string> whole;
    for (const char* section : WholeConfigSections())
        whole.insert(Lower(section));
    EXPECT_EQ(ReferencePart("The configuration").WholeSections, whole);
}

} // namespace
} // namespace eqir
