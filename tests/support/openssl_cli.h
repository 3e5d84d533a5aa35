#pragma once
/// The openssl command line as the tests' PKI helpers drive it: runs, the folder `openssl ca`
/// keeps its database in, and dates as it takes them.

#include <string>
#include <vector>

namespace eqir::test {

/// Runs openssl with the arguments; answers its exit code (-1 when it did not run or end
/// normally) and keeps what it printed on its standard output and error in `output`.
int RunOpenSslOutput(std::vector<std::string> args, std::string& output);
/// The same; raises std::runtime_error with the command and its output when it fails.
void RunOpenSsl(std::vector<std::string> args);

/// Makes `folder` (created) the database of `openssl ca`: "newcerts", an empty "index.txt",
/// "serial" at 1000, and `config` as "ca.cnf".
void PrepareOpenSslCa(const std::string& folder, const std::string& config);

/// The UTC time `days` from now (negative: in the past) as "YYYYMMDDHHMMSSZ", or with
/// `twoDigitYear` as "YYMMDDHHMMSSZ".
std::string OpenSslDate(int days, bool twoDigitYear = false);

} // namespace eqir::test
