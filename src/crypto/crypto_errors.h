#pragma once
/// How the PKCS#7 and certificate operations report failures: by default an exception with an
/// English text; a caller that prefers results (the gateway) switches its own thread to
/// recording a failed flag and the last text. Each thread has its own state, so one caller's
/// mode or error never leaks into another's.

#include "platform/exception.h"

#include <exception>
#include <string>

namespace eqir {

/// The error a crypto operation raises; the text says what failed.
class ECryptoError : public Exception {
    using Exception::Exception;
};

/// The calling thread's error state of the crypto operations.
struct TCryptoErrorState {
    /// Report errors as exceptions (true) or record them (false).
    bool RaiseCryptoErrors = true;
    /// An error was recorded since the current operation began.
    bool CryptoFailed = false;
    /// Text of the last error recorded without an exception.
    std::string CryptoLastError;
    /// The verification error that the chain check refused last (OpenSSL's numbering).
    int LastChainError = 0;
};

/// The calling thread's state.
TCryptoErrorState& CryptoErrors();

/// Raises ECryptoError with the text, or sets CryptoFailed and keeps the text.
void ReportCryptoError(const std::string& text);

/// An exception thrown inside an OpenSSL callback (a token key's operation) is caught there,
/// kept here for the calling thread, and raised again once the OpenSSL call has returned.
void KeepCallbackError(std::exception_ptr error);
/// Raises the kept exception, if any, and forgets it.
void RethrowCallbackError();
/// Forgets a kept exception.
void ClearCallbackError();

/// OpenSSL's error queue as text (at most MaxOpenSSLErrorText bytes); empties the queue.
std::string GetOpenSSLErrors();
/// Bound of the error text, enough for a few dozen queued errors.
inline constexpr std::size_t MaxOpenSSLErrorText = 4096;

/// Loads OpenSSL's "default" and "legacy" providers once; old PKCS#12 files (RC2-40) open only
/// with the legacy one. Every operation of this library calls it first.
void InitCryptoLibrary();

} // namespace eqir
