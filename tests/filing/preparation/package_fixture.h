#pragma once
/// Forms whose stored package is a real zip of chosen documents, and a DTD set of the form
/// type (package, request with a module and an entity file), for the preparation tests.

#include "filing/executor/executor_fixture.h"

#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "foundation/mini_zip.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace eqir::test {

using PackageFiles = std::map<std::string, std::string>;

inline const char* ValidHeader =
    "<?xml version=\"1.0\"?><!DOCTYPE pkgheader SYSTEM \"pkgheader.dtd\">"
    "<pkgheader><wad-message-digest>old</wad-message-digest></pkgheader>";
inline const char* ValidRequest =
    "<?xml version=\"1.0\"?><!DOCTYPE request SYSTEM \"request.dtd\">"
    "<request ro=\"XX\"><title>&office;</title></request>";

/// The documents of a sound package: header, request (module and entity), data without DTD.
inline PackageFiles SoundPackage() {
    return {{"pkgheader.xml", ValidHeader},
            {"request.xml", ValidRequest},
            {"package-data.xml", "<package-data><d file=\"a.pdf\"/></package-data>"},
            {"a.pdf", "%PDF a"}};
}

class PackageTest : public ExecutorTest {
protected:
    PackageTest() {
        schema = root.File("dtds/main");
        root.Write("dtds/main/pkgheader.dtd",
                   "<!ELEMENT pkgheader (wad-message-digest)>"
                   "<!ELEMENT wad-message-digest (#PCDATA)>");
        root.Write("dtds/main/request.dtd", "<!ENTITY % parts SYSTEM \"parts.mod\">%parts;"
                                            "<!ELEMENT request (title)>"
                                            "<!ATTLIST request ro CDATA #IMPLIED>");
        root.Write("dtds/main/parts.mod",
                   "<!ELEMENT title (#PCDATA)><!ENTITY office SYSTEM \"office.ent\">");
        root.Write("dtds/main/office.ent", "Office");
        for (int appl : {1, 3})
            user->Options->FindFormItem(appl, 1)->DTDs.Add(schema);
    }

    /// A form whose stored package zip "P<formId>.zip" holds the files.
    void AddPackage(int formId, char status, const PackageFiles& files, int formAppl = 1) {
        AddForm(formId, status, formAppl);
        const std::string folder = "pkg" + std::to_string(formId);
        for (const auto& [name, content] : files)
            root.Write(folder + "/" + name, content);
        zipPath = root.File("zips/" + std::to_string(formId) + "/P" + std::to_string(formId) +
                            ".zip");
        std::filesystem::create_directories(std::filesystem::path(zipPath).parent_path());
        ASSERT_TRUE(ZipFolder(zipPath, root.File(folder), "*.*"));
        admin->StartTransaction();
        ASSERT_TRUE(DBStoreFile(*admin, zipPath, formId, 1001));
        admin->Commit();
    }
    /// Loads the form as a command does and prepares its package with validation.
    bool Prepare(int formId, bool skipValidation = false) {
        Show(formId);
        Executor().LoadSelectedForm(*user, 20326);
        return Executor().FindFormZip(*user) && Executor().PreparePackage(*user, skipValidation);
    }
    std::string Work(const std::string& name) {
        return JoinPath(user->Options->WorkFolder, name);
    }

    std::string schema;
    std::string zipPath;
};

} // namespace eqir::test
