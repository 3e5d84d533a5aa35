#include "data/fb_database.h"

#include "data/sql_text.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "platform/boundary.h"
#include "platform/sysutils.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace eqir {

using namespace Firebird;

namespace {

// The embedded engine keeps its lock files in /tmp/firebird unless told otherwise; a folder
// made there by another user would lock us out, so such a user gets a folder of its own.
void PrepareLockFolder() {
    if (std::getenv("FIREBIRD_LOCK"))
        return;
    struct stat st {};
    if (::stat("/tmp/firebird", &st) != 0 || ::access("/tmp/firebird", W_OK | X_OK) == 0)
        return;
    const std::string own = "/tmp/firebird-" + std::to_string(::getuid());
    ::mkdir(own.c_str(), 0700);
    ::setenv("FIREBIRD_LOCK", own.c_str(), 0);
}

IMaster* Master() {
    static IMaster* master = [] {
        PrepareLockFolder();
        IMaster* m = fb_get_master_interface();
        std::atexit(ShutdownDatabaseEngine);
        return m;
    }();
    return master;
}

// A status holder for one call sequence; FbException keeps its own copy of the status.
struct Status {
    ThrowStatusWrapper W{Master()->getStatus()};
    ~Status() { W.dispose(); }
};

/// Whether the engine ended the call for want of temporary space: a sort that could not write
/// its files (their folders full or gone). A status vector is pairs of a kind and a value, but a
/// counted text, which takes three places.
bool OutOfTemporarySpace(const intptr_t* v) {
    if (!v)
        return false;
    if (v[0] == isc_arg_gds && v[1] == isc_sort_err)
        return true;
    for (const intptr_t* p = v; *p != isc_arg_end; p += *p == isc_arg_cstring ? 3 : 2)
        if (*p == isc_arg_gds && p[1] == isc_out_of_temp_space)
            return true;
    return false;
}

[[noreturn]] void Raise(const FbException& e) {
    char text[2048];
    Master()->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    const intptr_t* v = e.getStatus()->getErrors();
    std::int64_t code = (v && v[0] == isc_arg_gds) ? v[1] : 0;
    // For its caller such a call was stopped as one past its bound is, and the user is told so.
    if (OutOfTemporarySpace(v))
        code = FbCancelledCode;
    throw EDatabaseError(text, code);
}

/// Runs calls into the engine: its errors become EDatabaseError, and so do the engine's own
/// exception classes that a call lets out (a failed system call under descriptor exhaustion),
/// which no caller could name. Ours and the standard library's (std::bad_alloc) pass unchanged.
template <class F> auto Guard(F&& f) -> decltype(f(std::declval<ThrowStatusWrapper&>())) {
    Status st;
    try {
        return f(st.W);
    } catch (const FbException& e) {
        Raise(e);
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        throw EDatabaseError("The database engine failed: " + CurrentExceptionText());
    }
}

IAttachment* Att(void* h) {
    return static_cast<IAttachment*>(h);
}
ITransaction* Tra(void* h) {
    return static_cast<ITransaction*>(h);
}

std::atomic<TEngineCallHook> g_engineCallHook{nullptr};

void EngineCallHook(std::string_view call) {
    if (const TEngineCallHook hook = g_engineCallHook.load(std::memory_order_relaxed))
        hook(call);
}

/// Ends `object` by `end` (detach, drop, rollback); the handle is given up either way, so the
/// object is released when that fails.
template <class T, class F> void EndOrRelease(T* object, F&& end) {
    Guard([&](ThrowStatusWrapper& st) {
        try {
            end(st);
        } catch (...) {
            object->release();
            throw;
        }
    });
}

IXpbBuilder* MakeDpb(ThrowStatusWrapper& st, const TFbConnectParams& params, bool create) {
    IXpbBuilder* dpb =
        Master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st, isc_dpb_user_name, params.UserName.c_str());
    dpb->insertString(&st, isc_dpb_password, params.Password.c_str());
    dpb->insertInt(&st, isc_dpb_sql_dialect, params.Dialect);
    dpb->insertString(&st, isc_dpb_lc_ctype, "NONE");
    if (params.ForcedWrites >= 0)
        dpb->insertInt(&st, isc_dpb_force_write, params.ForcedWrites);
    if (!params.Role.empty())
        dpb->insertString(&st, isc_dpb_sql_role_name, params.Role.c_str());
    if (params.ConnectTimeoutSeconds > 0)
        dpb->insertInt(&st, isc_dpb_connect_timeout, params.ConnectTimeoutSeconds);
    if (create) {
        dpb->insertInt(&st, isc_dpb_page_size, 8192);
        dpb->insertInt(&st, isc_dpb_set_db_sql_dialect, params.Dialect);
        dpb->insertString(&st, isc_dpb_set_db_charset, "NONE");
    }
    return dpb;
}

/// How long the attachment that stops another one's statement may take to reach its server: it
/// is made for a statement already past its bound.
constexpr int SecondAttachmentConnectSeconds = 5;

/// The engine's id of `att` (its CURRENT_CONNECTION), from the attachment's information.
std::int64_t EngineAttachmentId(ThrowStatusWrapper& st, IAttachment* att) {
    const unsigned char items[] = {isc_info_attachment_id, isc_info_end};
    unsigned char answer[32] = {};
    att->getInfo(&st, sizeof items, items, sizeof answer, answer);
    if (answer[0] != isc_info_attachment_id)
        return 0;
    // A little-endian number of the length the two bytes after the item give.
    const unsigned length = std::min<unsigned>(answer[1] | (answer[2] << 8), 8);
    std::int64_t id = 0;
    for (unsigned i = 0; i < length && 3 + i < sizeof answer; ++i)
        id |= static_cast<std::int64_t>(answer[3 + i]) << (8 * i);
    return id;
}

} // namespace

void SetEngineCallHookForTests(TEngineCallHook hook) {
    g_engineCallHook.store(hook);
}

std::string AttachRoleFor(std::string_view databaseName, std::string_view userName) {
    if (databaseName.find(':') == std::string_view::npos || SameText(userName, "SYSDBA"))
        return {};
    return "RDB$ADMIN";
}

namespace {

TFieldType FieldTypeOf(int sqlType, int subType, int scale) {
    switch (sqlType) {
    case SQL_TEXT:
    case SQL_VARYING:
        return TFieldType::ftString;
    case SQL_SHORT:
        return scale < 0 ? TFieldType::ftBCD : TFieldType::ftSmallint;
    case SQL_LONG:
        return scale < 0 ? TFieldType::ftBCD : TFieldType::ftInteger;
    case SQL_INT64:
        return scale < 0 ? TFieldType::ftBCD : TFieldType::ftLargeint;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return TFieldType::ftFloat;
    case SQL_TIMESTAMP:
        return TFieldType::ftDateTime;
    case SQL_TYPE_DATE:
        return TFieldType::ftDate;
    case SQL_TYPE_TIME:
        return TFieldType::ftTime;
    case SQL_BLOB:
        return subType == 1 ? TFieldType::ftMemo : TFieldType::ftBlob;
    case SQL_BOOLEAN:
        return TFieldType::ftBoolean;
    default:
        return TFieldType::ftUnknown;
    }
}

std::vector<TFbColumn> Describe(ThrowStatusWrapper& st, IMessageMetadata* meta) {
    std::vector<TFbColumn> cols;
    if (!meta)
        return cols;
    const unsigned n = meta->getCount(&st);
    for (unsigned i = 0; i < n; ++i) {
        TFbColumn c;
        c.Name = meta->getAlias(&st, i);
        c.Relation = meta->getRelation(&st, i);
        c.Field = meta->getField(&st, i);
        c.SqlType = static_cast<int>(meta->getType(&st, i)) & ~1;
        c.SubType = meta->getSubType(&st, i);
        c.Scale = meta->getScale(&st, i);
        c.Length = meta->getLength(&st, i);
        c.Offset = meta->getOffset(&st, i);
        c.NullOffset = meta->getNullOffset(&st, i);
        c.Nullable = meta->isNullable(&st, i);
        c.DataType = FieldTypeOf(c.SqlType, c.SubType, c.Scale);
        c.Size = c.DataType == TFieldType::ftString ? static_cast<int>(c.Length) : 0;
        cols.push_back(std::move(c));
    }
    return cols;
}

double Pow10(int n) {
    return std::pow(10.0, n);
}

ISC_TIMESTAMP ToTimestamp(TDateTime dt) {
    const double days = std::floor(dt);
    ISC_TIMESTAMP ts;
    ts.timestamp_date = static_cast<ISC_DATE>(days) + FbDateOffset;
    // Rounded to the millisecond, as the program keeps times.
    const double ms = std::round((dt - days) * MSecsPerDay);
    ts.timestamp_time = static_cast<ISC_TIME>(std::min(ms, MSecsPerDay - 1) * 10);
    return ts;
}

TDateTime FromTimestamp(ISC_DATE date, ISC_TIME time) {
    return static_cast<double>(date - FbDateOffset) + std::round(time / 10.0) / MSecsPerDay;
}

std::string ReadBlob(ThrowStatusWrapper& st, IAttachment* att, ITransaction* tra, ISC_QUAD id) {
    std::string data;
    IBlob* blob = att->openBlob(&st, tra, &id, 0, nullptr);
    char buf[32768];
    for (;;) {
        unsigned len = 0;
        const int rc = blob->getSegment(&st, sizeof buf, buf, &len);
        if (rc == IStatus::RESULT_OK || rc == IStatus::RESULT_SEGMENT)
            data.append(buf, len);
        else
            break;
    }
    blob->close(&st);
    return data;
}

ISC_QUAD WriteBlob(ThrowStatusWrapper& st, IAttachment* att, ITransaction* tra,
                   const std::string& data) {
    ISC_QUAD id{};
    IBlob* blob = att->createBlob(&st, tra, &id, 0, nullptr);
    std::size_t pos = 0;
    while (pos < data.size()) {
        const unsigned len = static_cast<unsigned>(std::min<std::size_t>(data.size() - pos, 32768));
        blob->putSegment(&st, len, data.data() + pos);
        pos += len;
    }
    blob->close(&st);
    return id;
}

void PutValue(ThrowStatusWrapper& st, IAttachment* att, ITransaction* tra, const TFbColumn& c,
              const Variant& v, unsigned char* buf) {
    auto* nullFlag = reinterpret_cast<short*>(buf + c.NullOffset);
    if (v.IsEmptyOrNull()) {
        *nullFlag = -1;
        return;
    }
    *nullFlag = 0;
    unsigned char* p = buf + c.Offset;
    auto scaled = [&]() -> std::int64_t {
        if (c.Scale < 0)
            return std::llround(v.AsDouble() * Pow10(-c.Scale));
        if (v.Kind() == VarKind::Double)
            return std::llround(v.AsDouble());
        return v.AsInt64();
    };
    switch (c.SqlType) {
    case SQL_TEXT: {
        const std::string s = v.AsString();
        if (s.size() > c.Length)
            throw EDatabaseError("Value too long for parameter " + c.Name + ": " +
                                 std::to_string(s.size()) + " > " + std::to_string(c.Length));
        std::memset(p, ' ', c.Length);
        std::memcpy(p, s.data(), s.size());
        break;
    }
    case SQL_VARYING: {
        const std::string s = v.AsString();
        if (s.size() > c.Length)
            throw EDatabaseError("Value too long for parameter " + c.Name + ": " +
                                 std::to_string(s.size()) + " > " + std::to_string(c.Length));
        const auto len = static_cast<unsigned short>(s.size());
        std::memcpy(p, &len, sizeof len);
        std::memcpy(p + sizeof len, s.data(), s.size());
        break;
    }
    case SQL_SHORT: {
        const auto x = static_cast<std::int16_t>(scaled());
        std::memcpy(p, &x, sizeof x);
        break;
    }
    case SQL_LONG: {
        const auto x = static_cast<std::int32_t>(scaled());
        std::memcpy(p, &x, sizeof x);
        break;
    }
    case SQL_INT64: {
        const std::int64_t x = scaled();
        std::memcpy(p, &x, sizeof x);
        break;
    }
    case SQL_FLOAT: {
        const auto x = static_cast<float>(v.AsDouble());
        std::memcpy(p, &x, sizeof x);
        break;
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
        const double x = v.AsDouble();
        std::memcpy(p, &x, sizeof x);
        break;
    }
    case SQL_TIMESTAMP: {
        const ISC_TIMESTAMP ts = ToTimestamp(v.AsDateTime());
        std::memcpy(p, &ts, sizeof ts);
        break;
    }
    case SQL_TYPE_DATE: {
        const ISC_DATE d = ToTimestamp(v.AsDateTime()).timestamp_date;
        std::memcpy(p, &d, sizeof d);
        break;
    }
    case SQL_TYPE_TIME: {
        const ISC_TIME t = ToTimestamp(v.AsDateTime()).timestamp_time;
        std::memcpy(p, &t, sizeof t);
        break;
    }
    case SQL_BLOB: {
        const ISC_QUAD id = WriteBlob(st, att, tra, v.AsString());
        std::memcpy(p, &id, sizeof id);
        break;
    }
    case SQL_BOOLEAN:
        *p = v.AsBoolean() ? 1 : 0;
        break;
    case SQL_NULL:
        break;
    default:
        throw EDatabaseError("Unsupported parameter type " + std::to_string(c.SqlType));
    }
}

Variant GetValue(ThrowStatusWrapper& st, IAttachment* att, ITransaction* tra, const TFbColumn& c,
                 const unsigned char* buf) {
    if (*reinterpret_cast<const short*>(buf + c.NullOffset) != 0)
        return Variant::Null();
    const unsigned char* p = buf + c.Offset;
    auto unscale = [&](std::int64_t x) -> Variant {
        if (c.Scale < 0)
            return Variant(static_cast<double>(x) / Pow10(-c.Scale));
        return Variant(x);
    };
    switch (c.SqlType) {
    case SQL_TEXT:
        return Variant(std::string(reinterpret_cast<const char*>(p), c.Length));
    case SQL_VARYING: {
        unsigned short len;
        std::memcpy(&len, p, sizeof len);
        return Variant(std::string(reinterpret_cast<const char*>(p + sizeof len), len));
    }
    case SQL_SHORT: {
        std::int16_t x;
        std::memcpy(&x, p, sizeof x);
        return c.Scale < 0 ? unscale(x) : Variant(static_cast<int>(x));
    }
    case SQL_LONG: {
        std::int32_t x;
        std::memcpy(&x, p, sizeof x);
        return c.Scale < 0 ? unscale(x) : Variant(static_cast<int>(x));
    }
    case SQL_INT64: {
        std::int64_t x;
        std::memcpy(&x, p, sizeof x);
        return unscale(x);
    }
    case SQL_FLOAT: {
        float x;
        std::memcpy(&x, p, sizeof x);
        return Variant(static_cast<double>(x));
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
        double x;
        std::memcpy(&x, p, sizeof x);
        return Variant(x);
    }
    case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, p, sizeof ts);
        return Variant::FromDateTime(FromTimestamp(ts.timestamp_date, ts.timestamp_time));
    }
    case SQL_TYPE_DATE: {
        ISC_DATE d;
        std::memcpy(&d, p, sizeof d);
        return Variant::FromDateTime(FromTimestamp(d, 0));
    }
    case SQL_TYPE_TIME: {
        ISC_TIME t;
        std::memcpy(&t, p, sizeof t);
        return Variant::FromDateTime(FromTimestamp(FbDateOffset, t));
    }
    case SQL_BLOB: {
        ISC_QUAD id;
        std::memcpy(&id, p, sizeof id);
        return Variant(ReadBlob(st, att, tra, id));
    }
    case SQL_BOOLEAN:
        return Variant(*p != 0);
    default:
        throw EDatabaseError("Unsupported column type " + std::to_string(c.SqlType));
    }
}

} // namespace

std::vector<Variant> ExecuteOnce(TFbTransaction& transaction, std::string_view sql,
                                 const std::vector<Variant>& values, int* rows) {
    std::vector<Variant> row;
    TFbStatement statement(transaction, sql);
    statement.Execute(transaction, values, &row);
    if (rows)
        *rows = statement.RowsAffected();
    return row;
}

std::string DeclaredType(const TFbColumn& column) {
    const std::string scale = std::to_string(-column.Scale);
    const std::string length = std::to_string(column.Length);
    switch (column.SqlType) {
    case SQL_SHORT:
        return column.Scale < 0 ? "NUMERIC(4, " + scale + ")" : "SMALLINT";
    case SQL_LONG:
        return column.Scale < 0 ? "NUMERIC(9, " + scale + ")" : "INTEGER";
    case SQL_INT64:
        return column.Scale < 0 ? "NUMERIC(18, " + scale + ")" : "BIGINT";
    case SQL_FLOAT:
        return "FLOAT";
    case SQL_DOUBLE:
        return column.Scale == 0 ? "DOUBLE PRECISION" : "";
    case SQL_TIMESTAMP:
        return "TIMESTAMP";
    case SQL_TYPE_DATE:
        return "DATE";
    case SQL_TYPE_TIME:
        return "TIME";
    case SQL_BOOLEAN:
        return "BOOLEAN";
    // The connection reads text as bytes (NONE), so bytes of any character set fit as NONE.
    case SQL_TEXT:
        return column.Length ? "CHAR(" + length + ") CHARACTER SET NONE" : "";
    case SQL_VARYING:
        return column.Length ? "VARCHAR(" + length + ") CHARACTER SET NONE" : "";
    default:
        return "";
    }
}

// ---------------------------------------------------------------------------------------------

TFbAttachment::~TFbAttachment() {
    try {
        Detach();
    } catch (const EDatabaseError&) {
        // Nothing more can be done with a connection that fails to close.
    } catch (...) {
        ReportUncaught("Closing a database connection");
    }
}

std::unique_ptr<TFbAttachment> TFbAttachment::Attach(const TFbConnectParams& params) {
    return Open(params, false);
}

std::unique_ptr<TFbAttachment> TFbAttachment::Create(const TFbConnectParams& params) {
    return Open(params, true);
}

std::unique_ptr<TFbAttachment> TFbAttachment::Open(const TFbConnectParams& params, bool create) {
    return Guard([&](ThrowStatusWrapper& st) {
        IXpbBuilder* dpb = MakeDpb(st, params, create);
        IProvider* prov = Master()->getDispatcher();
        IAttachment* att = nullptr;
        try {
            const char* name = params.DatabaseName.c_str();
            att = create ? prov->createDatabase(&st, name, dpb->getBufferLength(&st),
                                                dpb->getBuffer(&st))
                         : prov->attachDatabase(&st, name, dpb->getBufferLength(&st),
                                                dpb->getBuffer(&st));
        } catch (...) {
            dpb->dispose();
            prov->release();
            throw;
        }
        dpb->dispose();
        prov->release();
        std::unique_ptr<TFbAttachment> attachment(new TFbAttachment(att, params.Dialect));
        if (ThroughFirebirdServer(params.DatabaseName)) {
            attachment->serverParams_ = params;
            attachment->serverId_ = EngineAttachmentId(st, att);
        }
        return attachment;
    });
}

void TFbAttachment::Detach() {
    if (!handle_)
        return;
    IAttachment* att = Att(handle_);
    handle_ = nullptr;
    EndOrRelease(att, [&](ThrowStatusWrapper& st) {
        EngineCallHook("detach");
        att->detach(&st);
    });
}

void TFbAttachment::Drop() {
    if (!handle_)
        return;
    IAttachment* att = Att(handle_);
    handle_ = nullptr;
    EndOrRelease(att, [&](ThrowStatusWrapper& st) { att->dropDatabase(&st); });
}

void TFbAttachment::ExecuteImmediate(std::string_view sql) {
    TFbTransaction tra(this, TFbTransactionKind::ReadWrite);
    tra.Start();
    tra.NoteWrite();
    try {
        Guard([&](ThrowStatusWrapper& st) {
            Att(handle_)->execute(&st, Tra(tra.Handle()), static_cast<unsigned>(sql.size()),
                                  std::string(sql).c_str(), dialect_, nullptr, nullptr, nullptr,
                                  nullptr);
        });
        tra.Commit();
    } catch (...) {
        tra.Rollback();
        throw;
    }
}

bool TFbAttachment::StopRunningStatement(bool* gone) {
    if (gone)
        *gone = false;
    if (!ThroughServer())
        return false;
    TFbConnectParams params = serverParams_;
    // The second attachment's own statement reads the monitoring table's numbers as they are.
    params.Dialect = 3;
    params.ConnectTimeoutSeconds = SecondAttachmentConnectSeconds;
    try {
        const std::unique_ptr<TFbAttachment> second = Open(params, false);
        TFbTransaction transaction(second.get(), TFbTransactionKind::ReadWrite);
        // Only the call that runs (state 1): a cursor merely left open is the session's own.
        ExecuteOnce(transaction,
                    "DELETE FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = :ID AND MON$STATE = 1",
                    {Variant(serverId_)});
        if (gone) {
            TFbStatement known(transaction,
                               "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :ID");
            std::vector<Variant> row;
            known.Execute(transaction, {Variant(serverId_)}, &row);
            *gone = !row.empty() && row[0].AsInteger() == 0;
        }
        transaction.Commit();
        second->Detach();
        return true;
    } catch (const EDatabaseError&) {
        return false;
    }
}

std::int64_t TFbAttachment::AttachmentId() {
    TFbTransaction tra(this, TFbTransactionKind::ReadOnly);
    tra.Start();
    TFbStatement stmt(tra, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    std::vector<Variant> row;
    stmt.Execute(tra, {}, &row);
    tra.Commit();
    return row.empty() ? 0 : static_cast<std::int64_t>(row[0].AsDouble());
}

// ---------------------------------------------------------------------------------------------

namespace {

/// A cancel that found no call running (the guarded work between two calls) is sent again this
/// soon, so that the next call stops near its start.
constexpr std::chrono::milliseconds DeadlineCancelRepeat{100};

/// How often the watcher looks at the engine's temporary files while guarded calls run in it.
constexpr std::chrono::milliseconds TemporarySpaceLook{250};

/// Bytes on disk of the embedded engine's temporary files in this process ("fb_sort_..." and
/// their kin): it removes each from its folder once opened, so they are found only among the
/// process's open files.
std::uint64_t EngineTemporaryBytes() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    constexpr std::string_view removed = " (deleted)";
    std::uint64_t bytes = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string fd = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        const ssize_t length = ::readlink(fd.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        const std::string_view path(target, static_cast<std::size_t>(length));
        const std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos || path.substr(slash + 1, 3) != "fb_" ||
            !path.ends_with(removed))
            continue;
        struct stat st {};
        if (::stat(fd.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    ::closedir(dir);
    return bytes;
}

/// The bound on them: the configuration's until a test sets one.
std::atomic<std::uint64_t>& TemporarySpaceBoundSetting() {
    static std::atomic<std::uint64_t> bound = [] {
        const int mb =
            StrToIntDef(IniReadString(GetConfFileName(), "Database", "EngineTemporaryMB"), -1);
        return mb < 0 ? DefaultEngineTemporaryMB << 20 : static_cast<std::uint64_t>(mb) << 20;
    }();
    return bound;
}

} // namespace

std::uint64_t EngineTemporarySpaceBound() {
    return TemporarySpaceBoundSetting().load();
}

void SetEngineTemporarySpaceBoundForTests(std::uint64_t bytes) {
    TemporarySpaceBoundSetting().store(bytes);
}

struct TStatementDeadline::TWatch {
    TFbAttachment* Attachment = nullptr;
    IAttachment* Handle = nullptr;
    std::chrono::steady_clock::time_point Due;
    /// What the watcher does next once Due has come.
    enum class TStep {
        /// Cancel the call on the attachment.
        Cancel,
        /// Through a server: stop the running statement from a second attachment.
        StopFromSecond,
        /// Through a server once the process stops: end the attachment.
        End,
        /// Nothing more to send.
        Done
    } Step = TStep::Cancel;
    /// The bound has passed.
    bool Passed = false;
    /// The watcher is taking a step for it now.
    bool Cancelling = false;
};

namespace {

using TWatch = TStatementDeadline::TWatch;
using TStep = TWatch::TStep;

/// Sends the cancels of every guard whose bound has passed; lives as long as the process.
class TDeadlineWatcher {
public:
    static TDeadlineWatcher& Instance() {
        // Never destroyed: the thread may still wait on it while the process exits.
        static TDeadlineWatcher* watcher = [] {
            auto* w = new TDeadlineWatcher;
            std::thread([w] {
                // A pass that failed (no memory) is begun again: the deadlines stay watched.
                while (!RunBounded("The statement deadline watcher", [w] { w->Run(); }))
                    std::this_thread::sleep_for(DeadlineCancelRepeat);
            }).detach();
            return w;
        }();
        return *watcher;
    }

    void Add(TWatch* watch) {
        std::lock_guard<std::mutex> lock(lock_);
        if (stopGrace_)
            watch->Due = std::min(watch->Due, std::chrono::steady_clock::now() + *stopGrace_);
        watches_.push_back(watch);
        // A watcher that wakes earlier anyway sees the guard then: most guards end long before
        // their bound, and waking the watcher for each would cost every guarded call.
        if (watch->Due < wakeAt_)
            changed_.notify_all();
    }

    void Shorten(std::chrono::milliseconds grace) {
        std::lock_guard<std::mutex> lock(lock_);
        const auto due = std::chrono::steady_clock::now() + grace;
        stopGrace_ = stopGrace_ ? std::min(*stopGrace_, grace) : grace;
        for (TWatch* watch : watches_) {
            watch->Due = std::min(watch->Due, due);
            // A guard through a server past its cancel that still lives after the grace has its
            // attachment ended (one taking a step now gets the same once it is taken).
            if (!watch->Cancelling && watch->Step != TStep::Cancel &&
                watch->Attachment->ThroughServer()) {
                watch->Step = TStep::End;
                watch->Due = due;
            }
        }
        changed_.notify_all();
    }

    /// Takes `watch` off once no step for it is on its way; tells whether its bound passed.
    bool Remove(TWatch* watch) {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return !watch->Cancelling; });
        // Only a watch it holds: erasing the end of the list would take another guard's off.
        const auto it = std::find(watches_.begin(), watches_.end(), watch);
        if (it != watches_.end())
            watches_.erase(it);
        return watch->Passed;
    }

    bool Passed(const TWatch* watch) {
        std::lock_guard<std::mutex> lock(lock_);
        return watch->Passed;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            auto next = std::chrono::steady_clock::time_point::max();
            for (const TWatch* watch : watches_)
                if (watch->Step != TStep::Done)
                    next = std::min(next, watch->Due);
            const bool watchSpace = WatchesEmbeddedCalls();
            if (watchSpace)
                next = std::min(next, std::chrono::steady_clock::now() + TemporarySpaceLook);
            wakeAt_ = next;
            if (next == std::chrono::steady_clock::time_point::max())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, next);
            wakeAt_ = std::chrono::steady_clock::time_point::min();
            if (watchSpace)
                CancelPastTemporarySpace(lock);
            const auto now = std::chrono::steady_clock::now();
            std::vector<std::pair<TWatch*, TStep>> due;
            std::vector<TStep> nextSteps;
            // Room first: a pass without memory marks nothing and is tried again.
            due.reserve(watches_.size());
            nextSteps.reserve(watches_.size());
            for (TWatch* watch : watches_)
                if (watch->Step != TStep::Done && watch->Due <= now) {
                    watch->Passed = watch->Cancelling = true;
                    due.emplace_back(watch, watch->Step);
                }
            if (due.empty())
                continue;
            // Taken without the lock: a server that does not answer holds up only its own
            // guard's end.
            lock.unlock();
            for (const auto& [watch, step] : due)
                nextSteps.push_back(Take(*watch, step));
            lock.lock();
            const auto taken = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < due.size(); ++i) {
                TWatch& watch = *due[i].first;
                watch.Cancelling = false;
                watch.Step = nextSteps[i];
                // Once the process stops, a guard through a server still alive after its cancel
                // has its attachment ended: its process goes, whatever the server does.
                if (stopGrace_ && due[i].second != TStep::End && watch.Step != TStep::Cancel &&
                    watch.Attachment->ThroughServer())
                    watch.Step = TStep::End;
                watch.Due = DueAfter(due[i].second, watch.Step, taken);
            }
            changed_.notify_all();
        }
    }

    /// Whether an embedded call is guarded and its bound on the engine's temporary space set.
    bool WatchesEmbeddedCalls() const {
        if (EngineTemporarySpaceBound() == 0)
            return false;
        return std::any_of(watches_.begin(), watches_.end(), [](const TWatch* watch) {
            return watch->Step == TStep::Cancel && !watch->Attachment->ThroughServer();
        });
    }

    /// Once the engine's temporary files take more than their bound, every guarded embedded
    /// call is cancelled now: a sort that would fill the disk ends as one past its deadline,
    /// and its files go with it. Which call the files are for is not known here. Measured
    /// without the lock, which every guarded call takes.
    void CancelPastTemporarySpace(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        const std::uint64_t bytes = EngineTemporaryBytes();
        lock.lock();
        const std::uint64_t bound = EngineTemporarySpaceBound();
        if (bound == 0 || bytes <= bound)
            return;
        const auto now = std::chrono::steady_clock::now();
        bool cancelled = false;
        for (TWatch* watch : watches_)
            if (watch->Step == TStep::Cancel && !watch->Attachment->ThroughServer() &&
                watch->Due > now) {
                watch->Due = now;
                cancelled = true;
            }
        if (cancelled)
            DefaultLogger().Log(1, "The database engine's temporary files took " +
                                       std::to_string(bytes >> 20) + " MB, more than the " +
                                       std::to_string(bound >> 20) +
                                       " MB allowed: the statements running were stopped");
    }

    /// Takes `step` for `watch` (which is not removed meanwhile); the step to take next.
    static TStep Take(TWatch& watch, TStep step) {
        const bool server = watch.Attachment->ThroughServer();
        try {
            switch (step) {
            case TStep::Cancel:
                // A cancel through a server is only sent: whether it reached the call, or waits
                // there behind requests sent after it, is not known here.
                if (!Cancel(watch.Handle, fb_cancel_raise))
                    return TStep::Cancel;
                break;
            case TStep::StopFromSecond: {
                // A server that ended the attachment may never answer the call (its request
                // lies unread there): the call is ended here, as at a stop.
                bool gone = false;
                watch.Attachment->StopRunningStatement(&gone);
                if (gone)
                    Cancel(watch.Handle, fb_cancel_abort);
                break;
            }
            case TStep::End:
                Cancel(watch.Handle, fb_cancel_abort);
                break;
            case TStep::Done:
                break;
            }
        } catch (const std::exception&) {
            // The step failed: the next one is taken all the same.
        }
        return step == TStep::Cancel && server ? TStep::StopFromSecond : TStep::Done;
    }

    /// When the step after `taken` is due: a cancel that found no call is sent again soon.
    static std::chrono::steady_clock::time_point
    DueAfter(TStep taken, TStep next, std::chrono::steady_clock::time_point now) {
        const bool again = taken == TStep::Cancel && next == TStep::Cancel;
        return now + (again ? DeadlineCancelRepeat : ServerStopAfterCancel);
    }

    /// False when no call was running to be cancelled.
    static bool Cancel(IAttachment* handle, int option) {
        Status st;
        try {
            handle->cancelOperation(&st.W, option);
            return true;
        } catch (const FbException& e) {
            const intptr_t* v = e.getStatus()->getErrors();
            return !(v && v[0] == isc_arg_gds && v[1] == isc_nothing_to_cancel);
        } catch (...) {
            // Not sent again: it would fail each time.
            ReportUncaught("Cancelling a statement at its deadline");
            return true;
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<TWatch*> watches_;
    /// When the watcher wakes by itself; the earliest time while it is not waiting.
    std::chrono::steady_clock::time_point wakeAt_ = std::chrono::steady_clock::time_point::min();
    /// Set once the process stops: no guard runs longer than this from then on.
    std::optional<std::chrono::milliseconds> stopGrace_;
};

} // namespace

TStatementDeadline::TStatementDeadline(TFbAttachment* attachment, std::chrono::milliseconds bound) {
    if (!attachment || !attachment->Handle() || bound.count() <= 0)
        return;
    watch_ = std::make_unique<TWatch>();
    watch_->Attachment = attachment;
    watch_->Handle = Att(attachment->Handle());
    watch_->Due = std::chrono::steady_clock::now() + bound;
    TDeadlineWatcher::Instance().Add(watch_.get());
}

TStatementDeadline::~TStatementDeadline() {
    if (!watch_ || !TDeadlineWatcher::Instance().Remove(watch_.get()))
        return;
    // A cancel that reached the call just as it ended would stop the attachment's next call:
    // switching cancels off and on again drops it (on is the engine's default after attach).
    for (const int option : {fb_cancel_disable, fb_cancel_enable}) {
        Status st;
        try {
            watch_->Handle->cancelOperation(&st.W, option);
        } catch (const FbException&) {
            // The connection is gone: no later call to spare.
        } catch (...) {
            ReportUncaught("Ending a statement's deadline");
        }
    }
}

bool TStatementDeadline::Passed() const {
    return watch_ && TDeadlineWatcher::Instance().Passed(watch_.get());
}

void ShortenStatementDeadlines(std::chrono::milliseconds grace) {
    TDeadlineWatcher::Instance().Shorten(grace);
}

// ---------------------------------------------------------------------------------------------

TFbTransaction::~TFbTransaction() {
    try {
        Rollback();
    } catch (const EDatabaseError&) {
        // A transaction whose connection broke is gone already.
    } catch (...) {
        ReportUncaught("Ending a database transaction");
    }
}

void TFbTransaction::Start() {
    if (handle_)
        return;
    if (!attachment_ || !attachment_->Handle())
        throw EDatabaseError("Database not connected");
    handle_ = Guard([&](ThrowStatusWrapper& st) {
        IXpbBuilder* tpb =
            Master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::TPB, nullptr, 0);
        if (kind_ == TFbTransactionKind::Snapshot) {
            tpb->insertTag(&st, isc_tpb_concurrency);
        } else {
            tpb->insertTag(&st, isc_tpb_read_committed);
            tpb->insertTag(&st, isc_tpb_rec_version);
        }
        tpb->insertTag(&st, isc_tpb_nowait);
        tpb->insertTag(&st, kind_ == TFbTransactionKind::ReadOnly ? isc_tpb_read : isc_tpb_write);
        ITransaction* tra = nullptr;
        try {
            tra = Att(attachment_->Handle())
                      ->startTransaction(&st, tpb->getBufferLength(&st), tpb->getBuffer(&st));
        } catch (...) {
            tpb->dispose();
            throw;
        }
        tpb->dispose();
        return static_cast<void*>(tra);
    });
    ++generation_;
    wrote_ = false;
}

void TFbTransaction::Commit() {
    if (!handle_)
        return;
    const bool durable = wrote_ && kind_ != TFbTransactionKind::ReadOnly;
    if (durable && TakeCommitRefusal())
        throw EDatabaseError("The database refused the transaction's commit");
    ITransaction* tra = Tra(handle_);
    Guard([&](ThrowStatusWrapper& st) { tra->commit(&st); });
    handle_ = nullptr;
    // A committed write is a durable step of whatever state it holds; a read's end is none.
    if (durable)
        PassCommitPoint();
}

void TFbTransaction::Rollback() {
    if (!handle_)
        return;
    ITransaction* tra = Tra(handle_);
    handle_ = nullptr;
    EndOrRelease(tra, [&](ThrowStatusWrapper& st) {
        EngineCallHook("rollback");
        tra->rollback(&st);
    });
}

// ---------------------------------------------------------------------------------------------

struct TFbStatement::Impl {
    IAttachment* Attachment = nullptr;
    IStatement* Statement = nullptr;
    IMessageMetadata* InMeta = nullptr;
    IMessageMetadata* OutMeta = nullptr;
    std::vector<TFbColumn> Inputs;
    std::vector<std::size_t> InputSlots; // per "?", index into the distinct names
    std::vector<unsigned char> InBuffer, OutBuffer;
    IResultSet* Cursor = nullptr;
    TFbTransaction* CursorTransaction = nullptr;
    std::uint64_t CursorGeneration = 0;

    void FillInput(ThrowStatusWrapper& st, TFbTransaction& tra,
                   const std::vector<Variant>& values) {
        std::fill(InBuffer.begin(), InBuffer.end(), 0);
        static const Variant null = Variant::Null();
        for (std::size_t i = 0; i < Inputs.size(); ++i) {
            const std::size_t slot = InputSlots[i];
            const Variant& v = slot < values.size() ? values[slot] : null;
            PutValue(st, Attachment, Tra(tra.Handle()), Inputs[i], v, InBuffer.data());
        }
    }

    void ReadRow(ThrowStatusWrapper& st, ITransaction* tra, const std::vector<TFbColumn>& cols,
                 std::vector<Variant>& row) {
        row.clear();
        row.reserve(cols.size());
        for (const TFbColumn& c : cols)
            row.push_back(GetValue(st, Attachment, tra, c, OutBuffer.data()));
    }
};

TFbStatement::TFbStatement(TFbTransaction& transaction, std::string_view sql)
    : TFbStatement(transaction, ToPositionalSQL(sql)) {}

TFbStatement::TFbStatement(TFbTransaction& transaction, const TPositionalSQL& positional)
    : impl_(std::make_unique<Impl>()) {
    for (const std::string& name : positional.Names) {
        auto it = std::find(paramNames_.begin(), paramNames_.end(), name);
        impl_->InputSlots.push_back(static_cast<std::size_t>(it - paramNames_.begin()));
        if (it == paramNames_.end())
            paramNames_.push_back(name);
    }
    if (!transaction.Active())
        transaction.Start();
    impl_->Attachment = Att(transaction.Attachment()->Handle());
    try {
        Prepare(transaction, positional.Text);
    } catch (...) {
        ReleaseAll();
        throw;
    }
    if (impl_->Inputs.size() != impl_->InputSlots.size()) {
        ReleaseAll();
        // "?" markers written into the text itself have no name to be bound by.
        throw EDatabaseError("Statement parameters must be named");
    }
}

void TFbStatement::Prepare(TFbTransaction& transaction, const std::string& text) {
    Guard([&](ThrowStatusWrapper& st) {
        impl_->Statement =
            impl_->Attachment->prepare(&st, Tra(transaction.Handle()), 0, text.c_str(),
                                       static_cast<unsigned>(transaction.Attachment()->Dialect()),
                                       IStatement::PREPARE_PREFETCH_METADATA);
        hasCursor_ = (impl_->Statement->getFlags(&st) & IStatement::FLAG_HAS_CURSOR) != 0;
        const unsigned type = impl_->Statement->getType(&st);
        changesSchema_ = type == isc_info_sql_stmt_ddl;
        kind_ = type == isc_info_sql_stmt_select   ? TFbStatementKind::Select
                : type == isc_info_sql_stmt_insert ? TFbStatementKind::Insert
                : type == isc_info_sql_stmt_update ? TFbStatementKind::Update
                : type == isc_info_sql_stmt_delete ? TFbStatementKind::Delete
                                                   : TFbStatementKind::Other;
        impl_->InMeta = impl_->Statement->getInputMetadata(&st);
        impl_->OutMeta = impl_->Statement->getOutputMetadata(&st);
        impl_->Inputs = Describe(st, impl_->InMeta);
        columns_ = Describe(st, impl_->OutMeta);
        impl_->InBuffer.resize(impl_->InMeta->getMessageLength(&st));
        impl_->OutBuffer.resize(impl_->OutMeta->getMessageLength(&st));
    });
}

void TFbStatement::ReleaseAll() {
    CloseCursor();
    if (impl_->InMeta)
        impl_->InMeta->release();
    if (impl_->OutMeta)
        impl_->OutMeta->release();
    if (impl_->Statement)
        impl_->Statement->release();
    impl_->InMeta = impl_->OutMeta = nullptr;
    impl_->Statement = nullptr;
}

const std::vector<TFbColumn>& TFbStatement::Inputs() const {
    return impl_->Inputs;
}

TFbStatement::~TFbStatement() {
    RunBounded("Releasing a database statement", [this] { ReleaseAll(); });
}

void TFbStatement::Execute(TFbTransaction& transaction, const std::vector<Variant>& values,
                           std::vector<Variant>* row) {
    CloseCursor();
    if (hasCursor_) {
        // A select run for its first row.
        Open(transaction, values);
        std::vector<Variant> first;
        const bool got = Fetch(first);
        CloseCursor();
        rowsAffected_ = got ? 1 : 0;
        if (row)
            *row = got ? std::move(first) : std::vector<Variant>{};
        return;
    }
    if (!transaction.Active())
        transaction.Start();
    if (kind_ != TFbStatementKind::Select)
        transaction.NoteWrite();
    Guard([&](ThrowStatusWrapper& st) {
        impl_->FillInput(st, transaction, values);
        const bool hasOut = !columns_.empty() && !hasCursor_;
        impl_->Statement->execute(&st, Tra(transaction.Handle()), impl_->InMeta,
                                  impl_->InBuffer.data(), hasOut ? impl_->OutMeta : nullptr,
                                  hasOut ? impl_->OutBuffer.data() : nullptr);
        rowsAffected_ = static_cast<int>(impl_->Statement->getAffectedRecords(&st));
        if (row) {
            row->clear();
            if (hasOut)
                impl_->ReadRow(st, Tra(transaction.Handle()), columns_, *row);
        }
    });
}

void TFbStatement::Open(TFbTransaction& transaction, const std::vector<Variant>& values) {
    CloseCursor();
    if (!hasCursor_)
        throw EDatabaseError("Statement does not return a cursor");
    if (!transaction.Active())
        transaction.Start();
    // A selectable block or procedure may write.
    if (kind_ != TFbStatementKind::Select)
        transaction.NoteWrite();
    Guard([&](ThrowStatusWrapper& st) {
        impl_->FillInput(st, transaction, values);
        impl_->Cursor = impl_->Statement->openCursor(&st, Tra(transaction.Handle()), impl_->InMeta,
                                                     impl_->InBuffer.data(), impl_->OutMeta, 0);
    });
    impl_->CursorTransaction = &transaction;
    impl_->CursorGeneration = transaction.Generation();
}

bool TFbStatement::Fetch(std::vector<Variant>& row) {
    if (!impl_->Cursor)
        return false;
    TFbTransaction& tra = *impl_->CursorTransaction;
    if (!tra.Active() || tra.Generation() != impl_->CursorGeneration) {
        // The transaction ended under the cursor: the rows read so far are all there is.
        CloseCursor();
        return false;
    }
    const bool got = Guard([&](ThrowStatusWrapper& st) {
        if (impl_->Cursor->fetchNext(&st, impl_->OutBuffer.data()) != IStatus::RESULT_OK)
            return false;
        impl_->ReadRow(st, Tra(tra.Handle()), columns_, row);
        return true;
    });
    if (!got)
        CloseCursor();
    return got;
}

void TFbStatement::CloseCursor() {
    if (!impl_->Cursor)
        return;
    IResultSet* rs = impl_->Cursor;
    impl_->Cursor = nullptr;
    TFbTransaction* tra = impl_->CursorTransaction;
    const bool live = tra && tra->Active() && tra->Generation() == impl_->CursorGeneration;
    if (live) {
        Status st;
        try {
            rs->close(&st.W);
            return;
        } catch (const FbException&) {
            // fall through to release
        } catch (const std::exception&) {
            throw;
        } catch (...) {
            // the engine's own exception: the cursor is given up all the same
        }
    }
    rs->release();
}

std::vector<std::vector<std::string>> SelectTexts(TFbAttachment& attachment,
                                                  const std::string& sql) {
    TFbTransaction transaction(&attachment, TFbTransactionKind::ReadOnly);
    transaction.Start();
    std::vector<std::vector<std::string>> rows;
    {
        TFbStatement statement(transaction, sql);
        statement.Open(transaction, {});
        std::vector<Variant> row;
        while (statement.Fetch(row)) {
            rows.emplace_back();
            for (const Variant& value : row)
                rows.back().push_back(value.IsNull() ? "" : TrimRight(value.AsString()));
        }
    }
    transaction.Commit();
    return rows;
}

void ShutdownDatabaseEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        IMaster* m = fb_get_master_interface();
        IProvider* prov = m->getDispatcher();
        Status st;
        try {
            prov->shutdown(&st.W, 0, fb_shutrsn_app_stopped);
        } catch (const FbException&) {
            // Exiting anyway.
        }
        prov->release();
    });
}

} // namespace eqir
