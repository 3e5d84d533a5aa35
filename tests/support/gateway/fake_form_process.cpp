/*
 * Starts the fake form application as a child process, passing it the record file path and then
 * the switches, and waits for its startup text. The words SOAP, CORBA and KEY in that text are
 * each followed by a value, which is stored in soapPort_, corbaPort_ and key_. Kill ends and reaps
 * the child, and both the destructor and a failed start use it. Record reads back the record file.
 */
#include "support/gateway/fake_form_process.h"

#include "support/announcing_child.h"
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace eqir::test {
namespace {

constexpr auto StartTimeout = std::chrono::seconds(20);

} // namespace

TFakeFormProcess::TFakeFormProcess(const std::string& recordFile, std::vector<std::string> switches)
    : recordFile_(recordFile) {
    std::vector<std::string> args = {EQIR_FAKE_FORM_APP, recordFile};
    args.insert(args.end(), switches.begin(), switches.end());
    std::string text;
    pid_ = StartAnnouncingChild(
        std::move(args), -1, StartTimeout,
        [](const std::string& t) {
            // Startup counts as finished only once the text holds "KEY " and ends with a newline,
            // so the key value is complete. t.back() never sees an empty text, because the find
            // succeeded first.
            return t.find("KEY ") != std::string::npos && t.back() == '\n';
        },
        text);
    // pid_ starts at -1, so -1 here means the child could not be started.
    if (pid_ == -1)
        throw std::runtime_error("fake_form_app: cannot start");
    std::istringstream lines(text);
    std::string word;
    // Words may come in any order, and a repeated word overwrites the earlier value. A non-numeric
    // port value fails the stream and ends the loop.
    while (lines >> word) {
        if (word == "SOAP")
            lines >> soapPort_;
        else if (word == "CORBA")
            lines >> corbaPort_;
        else if (word == "KEY")
            lines >> key_;
    }
    // The destructor does not run when a constructor throws, so the child is killed here before
    // raising.
    if (soapPort_ == 0 || corbaPort_ == 0 || key_.empty()) {
        Kill();
        throw std::runtime_error("fake_form_app: no ports printed: " + text);
    }
}

TFakeFormProcess::~TFakeFormProcess() {
    Kill();
}

void TFakeFormProcess::Kill() {
    // A child that was never started or was already killed is skipped, so a second Kill does
    // nothing.
    if (pid_ <= 0)
        return;
    SignalChild(pid_, SIGKILL);
    WaitChildExit(pid_);
    // Resetting the pid stops the destructor from signalling a reaped, possibly reused pid.
    pid_ = -1;
}

std::vector<std::string> TFakeFormProcess::Record() const {
    std::vector<std::string> lines;
    // A missing record file gives an empty vector, since getline fails at once on an unopened
    // stream.
    std::ifstream in(recordFile_);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace eqir::test
