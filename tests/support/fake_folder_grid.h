#pragma once
/// A file grid that records what the folder tree tells it.

#include "app/grid/folder_tree.h"

#include <vector>

namespace eqir::test {

class TRecordingFolderGrid : public IFolderGrid {
public:
    void SetTemplateMode(bool templateMode) override { Modes.push_back(templateMode); }
    /// Each template mode set, in order.
    std::vector<bool> Modes;
};

} // namespace eqir::test
