/*
 * Copies a file as Base64 in fixed pieces through OpenSSL's EVP_EncodeBlock into a TReplacingFile.
 * The target is committed only after the read reaches end of file, so a failed read or write
 * returns false with the reason in error, and nothing is committed.
 */
#include "filing/sign/base64_copy.h"

#include "foundation/replacing_file.h"

#include <openssl/evp.h>

#include <fstream>
#include <vector>

namespace eqir {

bool WriteFileBase64(const std::string& source, const std::string& target, std::string& error) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        error = "Could not read " + source;
        return false;
    }
    TReplacingFile out(target);
    if (!out.Open()) {
        error = "Could not write to " + target + ": " + out.ErrorText();
        return false;
    }
    std::vector<unsigned char> piece(Base64CopyPiece);
    // Sized for a full piece: 3145728 bytes encode to 4194304 characters, plus one for the NUL
    // that EVP_EncodeBlock writes after them.
    std::string text(Base64CopyPiece / 3 * 4 + 1, '\0');
    for (;;) {
        in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        const int read = static_cast<int>(in.gcount());
        // A short last read is encoded before end of file is checked; a 7 MiB file is read as 3, 3
        // and 1 MiB, and only the last piece can end in padding.
        if (read > 0) {
            const int length =
                EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), piece.data(), read);
            if (!out.Write(std::string_view(text.data(), static_cast<std::size_t>(length)))) {
                error = "Could not write to " + target + ": " + out.ErrorText();
                return false;
            }
        }
        if (!in) {
            // The stream fails both at end of file and on a read error; only eof counts as
            // finished.
            if (!in.eof()) {
                error = "Could not read " + source;
                return false;
            }
            break;
        }
    }
    if (!out.Commit()) {
        error = "Could not write to " + target + ": " + out.ErrorText();
        return false;
    }
    return true;
}

} // namespace eqir
