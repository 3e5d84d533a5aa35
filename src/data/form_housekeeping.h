#pragma once
/// Removing forms and applications with everything that hangs on them, moving a form to
/// another folder, and writing one form with its application row and its stored files as the
/// form row stream "Form.ezf".
///
/// The table Backup is the work list of an export and of the clean-up after it. Each row
/// carries the connection that wrote it (BK_ATTACHMENT, CURRENT_CONNECTION by default) and
/// every statement here reads and deletes only the rows of its own connection, so one
/// session's clean-up never touches another session's export.
///
/// Except ExportFormPackage, the routines run in the connection's Edit transaction, which the
/// caller starts and ends; statement errors pass on to the caller.
///
/// Argument order: the connection first, then what is removed, moved or written.

#include "data/local_data_set.h"
#include "platform/string_list.h"
#include "platform/value_stream.h"

#include <string>
#include <string_view>

namespace eqir {

class TReplacingFile;

/// The rows of a form's tables that hang on it by FormID; the only table names the routines
/// accept (any case). Anything else raises EDatabaseError.
inline constexpr std::string_view FormTableNames[] = {"FAT", "Directory", "Forms"};

/// Signature and fixed texts of the form row stream.
inline constexpr std::string_view FormStreamSignature = "TUVO_FM___";
inline constexpr std::string_view FormStreamKind = "EZF__";
inline constexpr int FormStreamFormat = 3;
inline constexpr int FormStreamSecondNumber = 380;
/// The same in every file; readers skip it.
inline constexpr std::string_view FormStreamConstant = "31415926535897932384";
inline constexpr std::string_view FormStreamBlockName = "PatApplForms";
/// Bytes gathered before they go to the file.
inline constexpr std::size_t FormStreamBufferSize = 4096;

/// Deletes the table's rows of the forms listed in this connection's Backup rows.
void DeleteBackupRows(TLocalDataSet& db, std::string_view table);
/// Deletes the forms listed in this connection's Backup rows: their FAT, Directory and Forms
/// rows in this order, then each of their applications that has no form left.
void DeleteBackupForms(TLocalDataSet& db);
/// Deletes the form's rows of one table.
void DeleteFormTableRows(TLocalDataSet& db, std::string_view table, int formId);
void DeleteApplicationRow(TLocalDataSet& db, int applSeqNo);
/// Deletes the form's FAT, Directory and Forms rows, in this order.
void DeleteFormAllRows(TLocalDataSet& db, int formId);
/// Deletes every form of the application, then its row.
void DeleteApplication(TLocalDataSet& db, int applSeqNo);
/// Deletes the form, and its application when it was the application's last form.
void DeleteFormRows(TLocalDataSet& db, int formId);
/// Moves the form to NewFolderID and clears its CryptoHex, only when it is in OldFolderID.
void MoveFormToFolder(TLocalDataSet& db, int formId, int applSeqNo, int oldFolderId,
                      int newFolderId);

/// Value writer of the form row stream that hands its bytes to a file every
/// FormStreamBufferSize bytes, so a stream is never whole in memory.
class TFormStreamWriter {
public:
    explicit TFormStreamWriter(TReplacingFile& file) : file_(&file) {}
    TValueWriter& Values() { return writer_; }
    /// Writes out the gathered bytes once there are FormStreamBufferSize of them; raises
    /// EInOutError when the file refuses them.
    void FlushIfFull();
    /// Writes out every gathered byte.
    void Flush();

private:
    TReplacingFile* file_;
    TValueWriter writer_;
};

/// The field names as the stream carries them: a name met before gets "_1", "_2", ... (the
/// first free one), so that "SELECT PatAppl.*, Forms.*" names the second APPLSEQNO
/// "APPLSEQNO_1" and a reader that looks columns up by name skips it.
void UniqueFieldNames(TStringList& names);

/// Writes the block of one table ("Directory" or "FAT") for the forms listed in this
/// connection's Backup rows: its name, its field names, the row count and the rows; nothing
/// when there are no rows. Rows are read and written one at a time.
void WriteBackupBlock(TLocalDataSet& db, std::string_view table, TFormStreamWriter& writer);

/// Writes "Form.ezf" of one form to `fileName` (through a temporary file, replaced at the end)
/// and leaves this connection's Backup naming exactly that form. False, with no file written
/// and the Backup rows as they were, for a FormID without form or on any error. Starts and
/// ends the Edit transaction itself unless the caller has one active.
bool ExportFormPackage(TLocalDataSet& db, const std::string& fileName, int formId);

} // namespace eqir
