#pragma once
/// The main window's events of signing and transmission: the signing and transmission
/// components on the client report through them, the executor uses them as callbacks of its
/// dialogs, and the receipt of a transmission is checked and stored here. Each handler takes
/// the session; the main window's event table names them.

#include "app/services/receipt_reader.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

class TUser;

/// Answers of the receipt check (OUTPUT "Code" to the transmission component).
enum TReceiptCode : std::int32_t {
    ReceiptValid = 0,
    ReceiptOtherFailure = -4000,
    ReceiptNotReceived = -40001,
    ReceiptFileMissing = -40002,
    ReceiptBadSignature = -40003,
    ReceiptBadChain = -40004,
    ReceiptContentMissing = -40005,
    ReceiptDocumentMissing = -40006,
    ReceiptPdfMissing = -40007,
};

/// Transmission errors arrive with HTML Latin-1 entity names: each of the 65 names, in table
/// order and case-sensitively, becomes its character as UTF-8 text.
std::string ReplaceLatin1Entities(std::string_view text);
/// The first key of section "ERRO" of the ini file (in file order) that occurs in the text is
/// replaced there by its value; the text is unchanged without file, section or match.
std::string ApplyErrorReplacements(const std::string& text, const std::string& iniFile);

/// Checks the receipt of the current transmission (INPUT "ModalResult" tells whether it
/// reached the server), logs each step to the ".tmp" file beside the error log and, when
/// valid, stores it with the sent form. Sends "Code" and "Msg" for a failure; answers the code.
std::int32_t CheckReceipt(TUser& user);

// ---- handlers ----
void OnCertificateList(TUser& user);
void OnCheckPin(TUser& user);
void OnSign(TUser& user);
void OnTransmissionError(TUser& user);
void OnTransmissionDebug(TUser& user);
void OnTransmissionExit(TUser& user);
void OnWaitRequest(TUser& user);
void OnWaitCommand(TUser& user);
void OnEndWait(TUser& user);
void OnReceipt(TUser& user);
void OnPdfViewShow(TUser& user);
void OnExitViewPdfList(TUser& user);
void OnExitFormSignApp(TUser& user);
void OnExitFormSignNon(TUser& user);
void OnCloseQuerySign(TUser& user);
void OnSignatureNotGenerated(TUser& user);
void OnDummy(TUser& user);
void OnExecMassCommand(TUser& user);
void OnViewPdf(TUser& user);
void OnViewPdfDone(TUser& user);
void OnExitWarningBeforeSend(TUser& user);
void OnPostponedSendParams(TUser& user);
void OnSendFormToCDR0(TUser& user);
void OnSendFormToCDR1(TUser& user);
void OnSendFormToCDR2(TUser& user);
void OnSendFormToCDR3(TUser& user);

} // namespace eqir
