#pragma once
/// A root folder laid out for the program settings: bin/, config/ with the configuration file,
/// log/ and data/; the program path points into it for the life of the fixture.

#include "app/settings/user_options.h"
#include "platform/ini_file.h"
#include "program_root_fixture.h"
#include "support/fake_options_session.h"

#include <string>

namespace eqir::test {

class OptionsTest : public ProgramRootTest {
protected:
    /// The configuration file's path.
    std::string Conf() const { return root.File("config/eqir3-server.conf"); }
    /// Writes the configuration file; a "[Location] APPL_HOME" line is not added.
    void WriteConf(const std::string& text) const { root.Write("config/eqir3-server.conf", text); }
    std::string ConfValue(const std::string& section, const std::string& key) const {
        return TIniFile(Conf()).ReadString(section, key, "<missing>");
    }
    /// Writes a plug-in ini below root/forms and returns its path.
    std::string WritePlugin(const std::string& name, const std::string& text) const {
        return root.Write("forms/" + name, text);
    }
};

} // namespace eqir::test
