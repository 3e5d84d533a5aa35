#pragma once
/// One application as the gateway reports it: its rows, folder path, fired validations and
/// internal notes, and the answers built from it.

#include "gateway/documents/pms_response.h"

#include <string>

namespace eqir {

class TLocalDataSet;
class To3Application;

/// Folder paths are built from the top down through at most this many levels; deeper (or
/// cyclic) parent chains stop there.
inline constexpr int MaxPMSFolderLevels = 255;

/// The path of folder `uid` ("A\B\C", top first); stops at MaxPMSFolderLevels levels or at a
/// uid met before.
std::string PMSFolderPath(TLocalDataSet& database, int uid);

/// Adds the fired validations of every page of the tree (only red GUI ones with
/// `onlyBlocking`), each with its page's content text as the GUI tab.
void CollectPMSValidationMessages(To3Application& tree, TPMSValidationInfo& info, bool onlyBlocking);

/// Reads the application of `formId` into a new TPMSApplication appended to `list`; with a
/// tree also its validations and notes.
void LoadPMSApplication(TLocalDataSet& database, To3Application* tree, int formId,
                        bool onlyBlocking, TPMSResponseList& list);

/// LoadPMSApplication, then the document: "success" with a tree, "failure" without one. A
/// `notice` (what the PMS is told of the application besides) goes first, as a return value of
/// the success code.
void WritePMSInformationResponse(TLocalDataSet& database, To3Application* tree, int formId,
                                 std::uint8_t mode, const std::string& fileName,
                                 TLanguageId language, const std::string& notice = {});
/// The application's blocking validations after the return value of code 70; "failure".
void WritePMSImportDeniedResponse(TLocalDataSet& database, To3Application* tree, int formId,
                                  std::uint8_t mode, const std::string& fileName,
                                  TLanguageId language);
/// Code 72 naming at most ten blocking validation ids (then "..."), then the application
/// with all its validations; "failure".
void WritePMSPreviewDeniedResponse(TLocalDataSet& database, To3Application* tree, int formId,
                                   std::uint8_t mode, const std::string& fileName,
                                   TLanguageId language);

} // namespace eqir
