#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace eqir::test {

/// While it lives, this thread reads and writes files by their modes as the service's user
/// would: root's overrides of file modes are out of its effective capabilities, and come back.
class FileModesHeld {
public:
    FileModesHeld() {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct held[2] = {saved_[0], saved_[1]};
        held[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = ::syscall(SYS_capset, &header_, held) == 0;
    }
    ~FileModesHeld() {
        if (dropped_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    FileModesHeld(const FileModesHeld&) = delete;
    FileModesHeld& operator=(const FileModesHeld&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

} // namespace eqir::test
