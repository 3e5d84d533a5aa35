#pragma once
/// A root folder laid out as the program's (bin/, log/, data/temp/, config/) with the default
/// log written in it; the program path points into it for the life of the fixture.

#include "foundation/config.h"
#include "foundation/logger.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace eqir::test {

class ProgramRootTest : public ::testing::Test {
protected:
    ProgramRootTest() {
        root.Write("bin/.keep", "");
        root.Write("log/.keep", "");
        root.Write("data/temp/.keep", "");
        root.Write("config/.keep", "");
        OverrideProgramPath(root.File("bin/eqir3-server"));
        DefaultLogger().SetFileName(root.File("log/default.log"));
    }
    ~ProgramRootTest() override { OverrideProgramPath({}); }

    TempDir root;
};

} // namespace eqir::test
