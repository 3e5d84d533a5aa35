#pragma once
/// The gateway's error table (code = position + 1) and the exception that carries a code.

#include "platform/exception.h"

#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// Number of gateway error codes; the codes run from 1 to this.
inline constexpr int PMSErrorCount = 72;

/// The message of a code exactly as the table holds it ("%s" unfilled); empty outside 1..72.
std::string_view PMSErrorMessage(int code);

/// A gateway error: the answer's "error_ID" is Code, its text the (filled) message.
class EPMSException : public Exception {
public:
    /// The record at `index` (code index + 1) with its message.
    explicit EPMSException(int index);
    /// The record at `index` with every "%s" and "%d" filled by `arguments` in order.
    EPMSException(int index, const std::vector<std::string>& arguments);
    /// The error of `code` with its message filled by `arguments`.
    static EPMSException Code(int code, const std::vector<std::string>& arguments = {});
    /// An answer code with a text of its own (code 0 "Not enabled" of the signing set-up).
    static EPMSException WithText(int code, std::string text);

    int ErrorCode;

private:
    EPMSException(int index, std::string message);
};

} // namespace eqir
