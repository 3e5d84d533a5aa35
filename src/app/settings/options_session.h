#pragma once
/// What the program settings need of the session that owns them: its OUTPUT, its language,
/// the database it has open and the store of its user's personal files. The file manager's
/// session implements it; settings made without a session (the gateway) have none.

#include "platform/variant.h"

#include <string>

namespace eqir {

class TLocalDataSet;

/// The owning session as the program settings see it.
class TOptionsSession {
public:
    virtual ~TOptionsSession() = default;
    /// Appends name -> value to the session's OUTPUT.
    virtual void AddOutput(const std::string& name, const Variant& value) = 0;
    /// The language the session's texts are translated into.
    virtual int LanguageId() const = 0;
    virtual void SetLanguageId(int id) = 0;
    /// Path of the database the session has open; empty when none is open.
    virtual std::string DatabasePath() const = 0;
    /// The connection holding the user's personal files ("DBUser.ini"); nullptr while no
    /// database is open.
    virtual TLocalDataSet* UserFilesConnection() = 0;
    /// The logged-in user whose personal files are meant.
    virtual int UserId() const = 0;
};

} // namespace eqir
