#pragma once
/// The data folder full, as far as a receipt's road can tell, while a TFullDataFolder lives:
/// every durable write refused (the office's receipt as it arrives too) except the receipt's own
/// write into the blocks that the room held for receipts frees when it is given up; and the
/// files named, what a check on the disk would write beside the receipt, refused as a full disk
/// refuses them.

#include "foundation/durable_step.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace eqir::test {

class TFullDataFolder {
public:
    explicit TFullDataFolder(std::vector<std::string> refusedFiles)
        : refused_(std::move(refusedFiles)) {
        for (const std::string& file : refused_)
            std::filesystem::create_symlink("/dev/full", file);
        SetDurablePointHook(&RoomFreedByTheReserve);
        SetDurableWritesRefused(true);
    }
    ~TFullDataFolder() {
        SetDurablePointHook(nullptr);
        SetDurableWritesRefused(false);
        std::error_code ignored;
        for (const std::string& file : refused_)
            if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ignored)))
                std::filesystem::remove(file, ignored);
    }
    TFullDataFolder(const TFullDataFolder&) = delete;
    TFullDataFolder& operator=(const TFullDataFolder&) = delete;

private:
    /// Room again once the room held for receipts is given up (to a receipt the room cannot
    /// take): the receipt written there fits, nothing after it.
    static void RoomFreedByTheReserve(std::string_view point) {
        if (point == "receipt-reserve.release.folder-synced")
            SetDurableWritesRefused(false);
        else if (point == "receipt-refused.folder-synced")
            SetDurableWritesRefused(true);
    }

    std::vector<std::string> refused_;
};

} // namespace eqir::test
