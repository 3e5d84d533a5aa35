/*
 * Runs the openssl command-line tool through the process runner, prepares a folder as the database
 * of `openssl ca`, and formats UTC dates for its date arguments.
 */
#include "support/openssl_cli.h"

#include "support/run_program.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace eqir::test {

int RunOpenSslOutput(std::vector<std::string> args, std::string& output) {
    // `args` is taken by value, so the caller's vector stays unchanged.
    args.insert(args.begin(), "openssl");
    return RunProgramOutput(std::move(args), output);
}

void RunOpenSsl(std::vector<std::string> args) {
    std::string command;
    // Joined before `args` is moved away, only for the error message.
    for (const auto& a : args)
        command += " " + a;
    std::string output;
    if (RunOpenSslOutput(std::move(args), output) != 0)
        throw std::runtime_error("openssl" + command + " failed: " + output);
}

void PrepareOpenSslCa(const std::string& folder, const std::string& config) {
    std::filesystem::create_directories(folder + "/newcerts");
    std::ofstream(folder + "/index.txt", std::ios::binary).close();
    std::ofstream(folder + "/serial", std::ios::binary) << "1000\n";
    std::ofstream(folder + "/ca.cnf", std::ios::binary) << config;
}

std::string OpenSslDate(int days, bool twoDigitYear) {
    // Whole days of 86400 seconds; e.g. days = -1 gives this moment yesterday.
    const std::time_t at = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    ::gmtime_r(&at, &tm);
    char text[32];
    std::strftime(text, sizeof text, twoDigitYear ? "%y%m%d%H%M%SZ" : "%Y%m%d%H%M%SZ", &tm);
    return text;
}

} // namespace eqir::test
