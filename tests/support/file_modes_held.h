#pragma once

#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace eqir::test {

/// While it lives, this thread reads and writes files by their modes as the service's user
/// would: root's overrides of file modes are out of its effective capabilities, and come back.
/// The thread is in the database engine's group meanwhile: the embedded engine, run by root,
/// gives its shared lock files to that group (mode 0660), and other test processes may hold
/// them already, so without it the engine's next attach on this thread would end the program.
class FileModesHeld {
public:
    FileModesHeld() {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        JoinEngineGroup();
        __user_cap_data_struct held[2] = {saved_[0], saved_[1]};
        held[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = ::syscall(SYS_capset, &header_, held) == 0;
    }
    ~FileModesHeld() {
        if (dropped_)
            ::syscall(SYS_capset, &header_, saved_);
        if (joined_)
            ::syscall(SYS_setgroups, groups_.size(), groups_.data());
    }
    FileModesHeld(const FileModesHeld&) = delete;
    FileModesHeld& operator=(const FileModesHeld&) = delete;

private:
    // The raw calls change this thread's groups alone, as the capabilities are this thread's.
    void JoinEngineGroup() {
        const ::group* engine = ::getgrnam("firebird");
        if (!engine)
            return;
        const long count = ::syscall(SYS_getgroups, 0, nullptr);
        if (count < 0)
            return;
        groups_.resize(static_cast<std::size_t>(count));
        if (::syscall(SYS_getgroups, groups_.size(), groups_.data()) != count)
            return;
        std::vector<gid_t> joined = groups_;
        joined.push_back(engine->gr_gid);
        joined_ = ::syscall(SYS_setgroups, joined.size(), joined.data()) == 0;
    }

    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    std::vector<gid_t> groups_;
    bool dropped_ = false;
    bool joined_ = false;
};

} // namespace eqir::test
