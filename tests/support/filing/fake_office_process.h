#pragma once
/// The fake office run as its own process (program eqir3-fake-office): started with its
/// switches, its port as it printed it, and what it saw, read from its folder once stopped.

#include "support/filing/fake_office.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace eqir::test {

class TFakeOfficeProcess {
public:
    /// Starts the program with `switches` and "--out `outDir`" and waits (bounded) for its
    /// port; raises std::runtime_error when it does not come.
    TFakeOfficeProcess(std::vector<std::string> switches, const std::string& outDir);
    /// Stops the child when it still runs.
    ~TFakeOfficeProcess();
    TFakeOfficeProcess(const TFakeOfficeProcess&) = delete;
    TFakeOfficeProcess& operator=(const TFakeOfficeProcess&) = delete;

    unsigned short Port() const { return port_; }
    /// "https://<host>:<port>/zaze" ("http://" with --plain).
    std::string URL(const std::string& host = "localhost") const;
    /// Ends the office with SIGTERM so that it writes its folder; answers its exit code.
    int Stop();

    /// After Stop: the requests in order, the files of a transaction (".sg1", ".zg1",
    /// ".end") and the last "/sink" line ("<SHA-1> <bytes>").
    std::vector<TOfficeRequest> Requests() const;
    std::string File(const std::string& transactionId, const std::string& extension) const;
    std::string Sink() const;

private:
    std::string outDir_;
    bool plain_ = false;
    pid_t pid_ = -1;
    int input_ = -1;
    unsigned short port_ = 0;
};

} // namespace eqir::test
