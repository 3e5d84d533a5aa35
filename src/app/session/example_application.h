#pragma once
/// The file manager's application object: OpenSSL checked, the dictionaries loaded, the
/// shared screens made in their dispatch order and the event thread started.

#include "app/session/internal_event.h"
#include "app/services/session_services.h"
#include "server/session/server_application.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace eqir {

/// One row of the screen table: the form name the screen is registered under and its class.
struct TScreenRow {
    std::string_view FormName;
    std::string_view ClassName;
    /// True for screens of the higher libraries, which the program registers in
    /// `TSessionServices`; the others are this library's own.
    bool Service;
};

inline constexpr std::size_t ScreenCount = 29;
/// The screens in the order the dispatcher searches them: an event name registered by two
/// screens runs the earlier one's handler.
extern const std::array<TScreenRow, ScreenCount> ScreenTable;

/// The library's own screen factories by form name; a row without one is left out for now.
const TScreenFactory* OwnScreenFactory(std::string_view formName);

/// The OpenSSL library the program is linked with, as named in the start-up failure text.
std::string CryptoLibraryName();
/// Initialises OpenSSL; false when it failed.
bool InitOpenSSL();

class TExampleApplication : public TServerApplication {
public:
    /// Runs the start-up: translation objects, OpenSSL (`initOpenSSL`, by default the real
    /// one), the dictionaries, the screens of ScreenTable (a row without a factory is left out
    /// with one log line; a factory that raises stops the start) and the event thread.
    explicit TExampleApplication(std::shared_ptr<TSessionServices> services = nullptr,
                                 std::function<bool()> initOpenSSL = InitOpenSSL,
                                 IClock& clock = SystemClock());
    /// Stops the event thread and frees the translation objects before the base.
    ~TExampleApplication() override;

    /// A new file-manager session.
    std::unique_ptr<TServerUser> CreateUser() override;

    const TSessionServices& Services() const { return *services_; }

    std::unique_ptr<TInternalEventThread> EventThread;

private:
    void CheckOpenSSL(const std::function<bool()>& initOpenSSL);
    void LoadDictionaries();
    void TryLoad(const std::string& fileName, const std::function<void(const std::string&)>& load);
    void AddScreens();

    std::shared_ptr<TSessionServices> services_;
};

} // namespace eqir
