#pragma once
/// The fake form-editing application run as a child process (program fake_form_app): its
/// ports and key as it printed them, its record file, and a kill for tests of a lost peer.

#include <string>
#include <sys/types.h>
#include <vector>

namespace eqir::test {

class TFakeFormProcess {
public:
    /// Starts the program with `switches` ("--fault", "--empty", return texts) and waits
    /// (bounded) for its three lines; raises std::runtime_error when they do not come.
    TFakeFormProcess(const std::string& recordFile, std::vector<std::string> switches = {});
    /// Kills the child when it still runs.
    ~TFakeFormProcess();
    TFakeFormProcess(const TFakeFormProcess&) = delete;
    TFakeFormProcess& operator=(const TFakeFormProcess&) = delete;

    int SoapPort() const { return soapPort_; }
    int CorbaPort() const { return corbaPort_; }
    const std::string& Key() const { return key_; }
    /// The recorded calls, one line each, in order.
    std::vector<std::string> Record() const;
    /// Ends the child at once (SIGKILL) and reaps it.
    void Kill();

private:
    std::string recordFile_;
    pid_t pid_ = -1;
    int soapPort_ = 0;
    int corbaPort_ = 0;
    std::string key_;
};

} // namespace eqir::test
