/*
 * Recording fakes stand in for the session services, so a test can check which operations the code
 * under test reached, in what order and with what arguments. Each fake appends one text line per
 * call to a shared TCallLog and answers from public fields the test sets beforehand.
 * TFakeSessionServices wires them into one TSessionServices. Every executor it makes writes to
 * ExecCalls. The administration and exchange fakes keep their own Calls logs, and the objects they
 * create write to those same logs.
 */
#pragma once
/// Recording fakes of the services the file manager reaches through `TSessionServices`: each
/// call is kept as one line ("<operation> <arguments>") in the order made.

#include "app/services/session_services.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {

using TCallLog = std::vector<std::string>;

// Holds a reference to the caller's log rather than owning one, so the log must outlive every
// executor; each override appends its line before returning its preset answer.
class TRecordingExecMain final : public IExecMain {
public:
    explicit TRecordingExecMain(TCallLog& calls) : calls_(calls) {}
    void RunStartupCommands(TServerUser&) override { calls_.push_back("RunStartupCommands"); }
    void OpenInGUIEngine(TServerUser&) override { calls_.push_back("OpenInGUIEngine"); }
    bool ConvertImportedForm(TServerUser&) override {
        calls_.push_back("ConvertImportedForm");
        return ConvertResult;
    }
    void RunLiveUpdate(TServerUser&) override { calls_.push_back("RunLiveUpdate"); }
    void ExecCommand(TServerUser& session, std::int32_t code) override {
        // With FormsOf set, code 7 acting on forms "3,5" is logged as "ExecCommand 7 [3,5]";
        // without it, just "ExecCommand 7".
        calls_.push_back("ExecCommand " + std::to_string(code) + Forms(session));
    }
    void StartMassCommand(TServerUser& session, std::int32_t code) override {
        calls_.push_back("StartMassCommand " + std::to_string(code) + Forms(session));
    }
    void ExecMassCommandStep(TServerUser&) override { calls_.push_back("ExecMassCommandStep"); }
    bool IsSigned(TServerUser&, std::int32_t formID) override {
        calls_.push_back("IsSigned " + std::to_string(formID));
        // When SignedFor is set it wins over SignedResult, even where it answers false for a form.
        return SignedFor ? SignedFor(formID) : SignedResult;
    }
    bool ReadPackageHeader(TServerUser&, const std::string& path) override {
        calls_.push_back("ReadPackageHeader " + path);
        return ReadHeaderResult;
    }
    void ImportXmlPackage(TServerUser&, const std::string& path) override {
        calls_.push_back("ImportXmlPackage " + path);
    }
    void RevertToStatus(TServerUser&, const std::string& status) override {
        calls_.push_back("RevertToStatus " + status);
    }
    void AfterPdfPreview(TServerUser&) override { calls_.push_back("AfterPdfPreview"); }
    void ChooseCertificate(TServerUser&) override { calls_.push_back("ChooseCertificate"); }
    void SignNextFile(TServerUser&) override { calls_.push_back("SignNextFile"); }
    void ContinueAfterSign(TServerUser&) override { calls_.push_back("ContinueAfterSign"); }
    void SendApplication(TServerUser&) override { calls_.push_back("SendApplication"); }
    void TransmitPackage(TServerUser&) override { calls_.push_back("TransmitPackage"); }
    void HandleSigningMessage(TServerUser&, int code, const std::string& text) override {
        calls_.push_back("HandleSigningMessage " + std::to_string(code) + " " + text);
    }

    std::string SmartcardErrorText(std::int32_t code) override {
        calls_.push_back("SmartcardErrorText " + std::to_string(code));
        // Answers from the code alone: 160 to 162 give the PIN text, 224 and 225 the card-reader
        // text, and every other code the generic text.
        return code >= 160 && code <= 162   ? "Incorrect PIN entered"
               : code == 224 || code == 225 ? "Please check that your SmartCard is correctly "
                                              "inserted into the reader"
                                            : "SmartCard error";
    }
    bool SignatoriesBusy(TServerUser&) override {
        calls_.push_back("SignatoriesBusy");
        return BusyResult;
    }
    // Answers RunOpenResult without adding a line, so a log never shows RunOpen calls.
    bool RunOpen(TServerUser&) override { return RunOpenResult; }
    std::string PostponedSendParams(TServerUser&, const std::string& packageFolder,
                                    const std::string& caDir, std::int32_t mode,
                                    std::int32_t formID, const std::string& serverURL,
                                    const std::string& language) override {
        // Arguments are joined by single spaces in declaration order; an empty string argument
        // leaves two spaces side by side.
        calls_.push_back("PostponedSendParams " + packageFolder + " " + caDir + " " +
                         std::to_string(mode) + " " + std::to_string(formID) + " " + serverURL +
                         " " + language);
        // The line is already logged when the hook runs, so a hook that raises still leaves the
        // call visible in the log.
        if (OnPostponedSend)
            OnPostponedSend();
        return PostponedSendResult;
    }

    // The defaults make the plain path: conversion, header reading and signing succeed,
    // signatories are free and RunOpen answers false.
    bool ConvertResult = true;
    bool ReadHeaderResult = true;
    bool SignedResult = true;
    bool BusyResult = false;
    bool RunOpenResult = false;
    std::string PostponedSendResult;
    /// Runs inside PostponedSendParams (a test may raise from it or open a transaction).
    std::function<void()> OnPostponedSend;
    /// When set, decides IsSigned per form in place of SignedResult.
    std::function<bool(std::int32_t)> SignedFor;
    /// When set, the forms a command would act on ("3,5") are kept with its call.
    std::function<std::string(TServerUser&)> FormsOf;

private:
    // Adds nothing when FormsOf is empty, so logs keep their plain form for tests that do not look
    // at forms.
    std::string Forms(TServerUser& session) const {
        return FormsOf ? " [" + FormsOf(session) + "]" : std::string();
    }
    TCallLog& calls_;
};

// Made only by TRecordingAdministration with that object's log, so an admin's show and close lines
// come after the CreateAdmin line that made it.
class TRecordingAdmin final : public IAdmin {
public:
    explicit TRecordingAdmin(TCallLog& calls) : calls_(calls) {}
    void ShowAdministration(const std::string& closingEvent) override {
        calls_.push_back("ShowAdministration " + closingEvent);
    }
    void CloseAdministration() override { calls_.push_back("CloseAdministration"); }

private:
    TCallLog& calls_;
};

class TRecordingAdministration final : public IAdministration {
public:
    std::unique_ptr<IAdmin> CreateAdmin(TServerUser&) override {
        Calls.push_back("CreateAdmin");
        // The new admin refers to Calls, so this administration must outlive it.
        return std::make_unique<TRecordingAdmin>(Calls);
    }
    TCallLog Calls;
};

// Logs into the exchange's Calls with an "UpdateImport." prefix, so its lines stand apart from the
// exchange's own.
class TRecordingUpdateImport final : public IUpdateImport {
public:
    explicit TRecordingUpdateImport(TCallLog& calls) : calls_(calls) {}
    void Start(TServerUser&) override { calls_.push_back("UpdateImport.Start"); }
    void Step(TServerUser&) override { calls_.push_back("UpdateImport.Step"); }

private:
    TCallLog& calls_;
};

class TRecordingExchange final : public IExchange {
public:
    std::unique_ptr<IReferenceState> CreateSessionState(TServerUser&) override {
        Calls.push_back("CreateSessionState");
        // Returns a default-made state object and sets nothing on it.
        return std::make_unique<IReferenceState>();
    }
    bool ExportFormToFile(TServerUser&, const std::string& targetPath, std::int32_t formID,
                          const std::string& completionEvent) override {
        Calls.push_back("ExportFormToFile " + targetPath + " " + std::to_string(formID) + " " +
                        completionEvent);
        return ExportResult;
    }
    /// What ExportFormToFile answers.
    bool ExportResult = true;
    std::unique_ptr<IFeeFormList> CreateFeeFormList(TServerUser&, const std::string& currency,
                                                    const std::string& codes) override {
        Calls.push_back("CreateFeeFormList " + currency + " " + codes);
        return std::make_unique<IFeeFormList>();
    }
    std::unique_ptr<IUpdateImport> CreateUpdateImport(TServerUser&) override {
        Calls.push_back("CreateUpdateImport");
        return std::make_unique<TRecordingUpdateImport>(Calls);
    }
    TCallLog Calls;
};

/// A registry with every service faked; the executors' calls land in `ExecCalls`.
struct TFakeSessionServices {
    // The lambda captures this, so the struct must stay at one address while Services is in use; a
    // copy would go on making executors that log into the original.
    TFakeSessionServices() {
        Services.CreateExecMain = [this](TServerUser&, TExecMainState&) {
            // Each call makes a fresh executor, but all of them share ExecCalls, so lines from
            // several sessions interleave in call order.
            auto exec = std::make_unique<TRecordingExecMain>(ExecCalls);
            // The raw pointer stays valid only as long as the session that takes ownership of the
            // returned executor.
            LastExecMain = exec.get();
            return exec;
        };
        // Services gets the same shared objects the test reads, so the logs seen through
        // Administration and Exchange are the ones the code under test writes.
        Services.Administration = Administration;
        Services.Exchange = Exchange;
    }
    TCallLog ExecCalls;
    /// The executor made last (owned by its session), for a test to set its answers.
    TRecordingExecMain* LastExecMain = nullptr;
    std::shared_ptr<TRecordingAdministration> Administration =
        std::make_shared<TRecordingAdministration>();
    std::shared_ptr<TRecordingExchange> Exchange = std::make_shared<TRecordingExchange>();
    TSessionServices Services;
};

} // namespace eqir::test
