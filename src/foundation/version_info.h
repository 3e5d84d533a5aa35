#pragma once
/// Version data of program files: this program's own version block (from the build) and the
/// VERSIONINFO resource of Windows programs (form-editing applications, updaters) read from
/// their PE files; and the full name of the account the server runs under.

#include "platform/exception.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// The fixed part of a version block (the fields of VS_FIXEDFILEINFO).
struct TFixedFileInfo {
    std::uint32_t Signature = 0xFEEF04BD;
    std::uint32_t StrucVersion = 0x00010000;
    std::uint32_t FileVersionMS = 0, FileVersionLS = 0;
    std::uint32_t ProductVersionMS = 0, ProductVersionLS = 0;
    std::uint32_t FileFlagsMask = 0, FileFlags = 0;
    std::uint32_t FileOS = 0, FileType = 0, FileSubtype = 0;
    std::uint32_t FileDateMS = 0, FileDateLS = 0;
};

/// File flag of a debug build.
constexpr std::uint32_t VS_FF_DEBUG = 1;

/// The version block of one file. The running program answers from its build; other files
/// are read as Windows PE files; anything else is not Valid.
class TVersionInfo {
public:
    explicit TVersionInfo(const std::string& fileName);
    /// This program's own version block.
    static TVersionInfo ForProgram();

    const std::string& FileName() const { return fileName_; }
    /// True when the file's version block was read.
    bool Valid() const { return valid_; }
    /// The fixed block, or nullptr when there is none.
    const TFixedFileInfo* GetFixedFileInfo() const;
    /// The first translation as 8 upper-case hex digits (language then code page, e.g.
    /// "041604E4"); empty when there is none.
    std::string GetTranslation() const;
    /// The named string of the first translation's string table; empty when missing.
    std::string GetVersionString(std::string_view name) const;
    std::string GetCompanyName() const { return GetVersionString("CompanyName"); }
    std::string GetFileDescription() const { return GetVersionString("FileDescription"); }
    std::string GetLegalText() const { return GetVersionString("LegalCopyright"); }
    std::string GetSpecialBuild() const { return GetVersionString("SpecialBuild"); }
    std::string GetPrivateBuild() const { return GetVersionString("PrivateBuild"); }
    /// The "FileVersion" string, or the fixed file version as "major.minor.release.build".
    std::string GetFileVersion() const;

private:
    TVersionInfo() = default;
    bool ReadPortableExecutable();

    std::string fileName_;
    bool valid_ = false;
    std::optional<TFixedFileInfo> fixed_;
    std::vector<std::uint32_t> translations_; // language in the low word, code page high
    // String tables by their 8-digit key (upper case), then strings by name.
    std::map<std::string, std::map<std::string, std::string>> strings_;
};

/// The program's version and the build it is: "3.0.0.0 (commit <12 hex digits>)", with
/// ", with uncommitted changes" when the tree it was built from had them; "commit unknown"
/// for a build outside git.
std::string ProgramBuildText();

/// The file version, build text and legal text that the about and login screens show.
struct TAboutVersionTexts {
    std::string FileVersion, BuildText, LegalText;
};
/// The texts of `info`: the build text is the private build, the debug part ("." and the
/// low 32 bits of the product version, for a debug build) and the special build, or empty
/// when the private build is blank.
TAboutVersionTexts GetAboutVersionTexts(const TVersionInfo& info);
/// GetAboutVersionTexts of this program.
void GetAboutVersionTexts(std::string& fileVersion, std::string& buildText,
                          std::string& legalText);

/// An error of the user-database layer, with the system's code (0 when raised here).
class ENTException : public Exception {
public:
    ENTException(const std::string& message, std::int32_t code = 0)
        : Exception(message), Code(code) {}
    std::int32_t Code;
};

/// The full name of the account the process runs under; empty when unknown.
std::string GetWindowsUserFullName();
/// The full name of `userName` in the user database of this computer (`server` empty or
/// naming this host); empty for a blank name, an unknown account or another server.
std::string GetUserFullName(std::string_view server, std::string_view userName);
/// The full-name part of a passwd GECOS field (up to the first ",").
std::string GecosFullName(std::string_view gecos);
/// The user database is always at hand (NSS): true.
bool LoadNetApi();
void UnloadNetApi();
/// True: the wide-character user-database calls are the ones in use.
bool IsWinNT();

} // namespace eqir
