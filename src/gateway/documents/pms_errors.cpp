/*
 * Holds the gateway's fixed error texts and turns a code into an EPMSException. Codes are
 * one-based: code n reads Messages[n-1]. The constructors therefore take the index and store index
 * + 1 as ErrorCode. Code and WithText subtract one to get from a code to an index. The index
 * constructors either copy the table text, fill its "%s" and "%d" markers from the arguments in
 * order, or take a given text.
 */
#include "gateway/documents/pms_errors.h"

#include <array>

namespace eqir {

namespace {

// Texts as the peers know them, typos and odd blanks included (31, 48).
constexpr std::array<std::string_view, PMSErrorCount> Messages{
    "Validate operation failed",
    "Sign operation failed",
    "Information operation failed",
    "Removing operation failed",
    "Send operation failed",
    "Export operation failed",
    "Import operation failed",
    "Max sub-folder nesting exceeded 255",
    "You do not have permissions to execute this action",
    "Required file name is missing",
    "Folder %s does not exist",
    "Username or password is incorrect",
    "At least one input parameter is missing",
    "The application must first be validated",
    "The application can not be imported since it already exists and has a applicationid %s",
    "The information of the application validation is out of date. You must revalidate the "
    "application!",
    "The specified application was not found",
    "The application can only be processed manually in the File Manager",
    "The application is not in \"Ready to sign\" status",
    "The information of the application validation is out of date. You must revalidate and "
    "reimport the application",
    "The %s procedure is not supported",
    "The application is not in \"Ready to send\" status",
    "Database initialization failed",
    "The specified application could not be loaded from the database",
    "sg1-file was not found",
    "zg1-file was not found",
    "OpenSSL library initialisation failed.",
    "Please check that your SmartCard is correctly inserted into the reader",
    "The .INI file of the %s procedure was not found",
    "The application does not contain the necessary file %s",
    "Error:  Attachment file %s not found or Size = 0 , Size %s",
    "PKCS7_VerifyData error during checking receipt, file %s",
    "PKCS7_VerifyData_CA error during checking receipt, file %s",
    "%s",
    "%s",
    "%s",
    "Database error: Form is locked by user %s",
    "Database error: Cannot load form",
    "Loading data from AnnexF failed!",
    "Application data could not be saved to database",
    "Command %s is not supported",
    "The value of parameter \"meta\" doesn't match command %s",
    "User Management is not switched on the server side in %s mode",
    "Language %s is unknown",
    "File %s was not found",
    "The selected application has sent status, but was not exported yet. Please first export "
    "before removing.",
    "Signature record is incorrect. There must be only one signature record.",
    "Application can not be imported with status %s. ",
    "File %s for facsimile signature is not AnnexF compliant",
    "SmartCard PIN was not correctly specified",
    "File %s is not AnnexF compliant. %s",
    "%s command is only available for applications",
    "%s - not a user defined folder",
    "Invalid signature XML file",
    "At least one alphabetical or facsimile signature must be present in the package in order "
    "to import into the 'Ready to Send' state.",
    "No signatures can be present in the package when importing into the 'Drafts' or the "
    "'Ready to Sign' state.",
    "No electronic signatures can be present in the package.",
    "Non-standard and non-referenced files found in the package: %s",
    "Invalid application status requested: %s",
    "Invalid procedure code: %s",
    "Soft certificate file not found.",
    "Soft certificate password is incorrect.",
    "Request is not valid against PMS_2_QIR_input_2.dtd",
    "Production mode is NOT enabled, please check Filemanager settings.",
    "The reference number should be less than %d characters long",
    "XML file %s is not valid",
    "File name %s is invalid.",
    "%s file is not ZIP file.",
    "File name %s is too long.",
    "Import denied. Please first correct all issues resulting in severity 1 GUI validation "
    "messages",
    "Processing of exactly the same application has been initiated by an earlier request. "
    "Please wait for the processing to finish before resubmitting this request.",
    "PDF Preview denied. Please first correct all issues resulting in severity 1 GUI validation "
    "messages: %s",
};

// Fills "%s" and "%d" in order; a marker without an argument left stays as written.
std::string Fill(std::string_view text, const std::vector<std::string>& arguments) {
    // Markers are filled from left to right. For "File %s is not AnnexF compliant. %s" with
    // arguments {"X"}, the result is "File X is not AnnexF compliant. %s". Arguments beyond the
    // last marker are ignored, and a "%d" takes its string argument as it is.
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The i + 1 check copies a "%" at the very end as it stands; a "%" followed by any other
        // letter is copied too.
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == 'd') &&
            next < arguments.size()) {
            out += arguments[next++];
            // Skips the marker letter after its argument has been inserted.
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// An index outside the table yields an empty view instead of a read past the array, so codes 0 and
// 73 have empty messages.
std::string_view MessageAt(int index) {
    return index >= 0 && index < PMSErrorCount ? Messages[static_cast<std::size_t>(index)]
                                               : std::string_view{};
}

} // namespace

// Code 70 reads index 69, "Import denied. …".
std::string_view PMSErrorMessage(int code) { return MessageAt(code - 1); }

// Storing index + 1 turns the index back into the code the peers see.
EPMSException::EPMSException(int index, std::string message)
    : Exception(message), ErrorCode(index + 1) {}

EPMSException::EPMSException(int index) : EPMSException(index, std::string(MessageAt(index))) {}

EPMSException::EPMSException(int index, const std::vector<std::string>& arguments)
    : EPMSException(index, Fill(MessageAt(index), arguments)) {}

// Code(72, {"a, b"}) uses index 71, giving "PDF Preview denied. … messages: a, b" with ErrorCode
// 72.
EPMSException EPMSException::Code(int code, const std::vector<std::string>& arguments) {
    return EPMSException(code - 1, arguments);
}

// The table is not consulted: code 0 gives index -1, ErrorCode 0 and the given text.
EPMSException EPMSException::WithText(int code, std::string text) {
    return EPMSException(code - 1, std::move(text));
}

} // namespace eqir
