#pragma once
/// The root of the program's exceptions and the error classes shared by every layer.

#include <stdexcept>
#include <string>

namespace eqir {

/// Root of every error the program raises itself; carries an English message.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    /// The message text, as the event boundary logs it.
    std::string Message() const { return what(); }
};

/// A text that is not a valid number, date or boolean.
class EConvertError : public Exception {
    using Exception::Exception;
};

/// A list accessed outside its bounds or a forbidden duplicate.
class EListError : public Exception {
    using Exception::Exception;
};

/// A string list accessed outside its bounds or a forbidden duplicate.
class EStringListError : public EListError {
    using EListError::EListError;
};

/// A file that cannot be opened, read or written.
class EInOutError : public Exception {
    using Exception::Exception;
};

/// A text that cannot be converted between character sets.
class EEncodingError : public Exception {
    using Exception::Exception;
};

/// The silent abort: stops an operation without a message for the user; the event boundary
/// swallows it.
class EAbort : public Exception {
public:
    using Exception::Exception;
    EAbort() : Exception("Operation aborted") {}
};

/// A variant that cannot be converted to the asked type.
class EVariantError : public Exception {
    using Exception::Exception;
};

} // namespace eqir
