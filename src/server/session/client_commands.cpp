/*
 * Builds the message boxes a session queues for its client and handles the engine's OnMessage and
 * CommandGUIEngine calls. Box texts first pass through TranslateMessageTexts, which looks up
 * "SRC.MSG." dictionary keys in the user's languages. They then pass through FormatText when the
 * caller asks, and AddOutput queues them as an array under "Client._ShowMessage" or
 * "Client._ShowMessageCheck". FormatText expands placeholders with an optional argument index,
 * width, left alignment and precision. The InitStr command replaces the stored engine parameters
 * and applies the local ID from them.
 */
#include "server/session/client_commands.h"

#include "foundation/base64.h"
#include "foundation/secret_mask.h"
#include "platform/exception.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "server/session/server_user.h"

#include <cstdio>

namespace eqir {

namespace {

std::string ErrorIn(std::string_view where, std::string_view message) {
    // ErrorIn("X", "boom") gives "Error in X : boom".
    return "Error in " + std::string(where) + " : " + std::string(message);
}

std::string FormatArgument(char type, int precision, const Variant& arg) {
    switch (type) {
    case 's':
        // Precision cuts strings ("%.3s" of "abcdef" gives "abc"), pads integers with zeros after
        // the sign ("%.4d" of -7 gives "-0007"), and sets the decimals for 'f', with 2 when none
        // is given; 'g' ignores it.
        return precision >= 0 ? arg.AsString().substr(0, static_cast<std::size_t>(precision))
                              : arg.AsString();
    case 'd':
    case 'u': {
        // Only integer variants pass for d, u and x; a float or string raises EConvertError
        // instead of being converted.
        if (arg.Kind() != VarKind::Integer && arg.Kind() != VarKind::Int64)
            throw EConvertError("Format: invalid argument for %" + std::string(1, type));
        std::string digits = IntToStr(arg.AsInt64());
        const bool negative = !digits.empty() && digits[0] == '-';
        if (negative)
            digits.erase(0, 1);
        if (precision > static_cast<int>(digits.size()))
            digits.insert(0, static_cast<std::size_t>(precision) - digits.size(), '0');
        return negative ? "-" + digits : digits;
    }
    case 'x':
        if (arg.Kind() != VarKind::Integer && arg.Kind() != VarKind::Int64)
            throw EConvertError("Format: invalid argument for %x");
        return IntToHex(static_cast<std::uint64_t>(arg.AsInt64()), std::max(precision, 0));
    case 'f':
        return FloatToStrF(arg.AsDouble(), precision < 0 ? 2 : precision);
    case 'g':
        return FloatToStr(arg.AsDouble());
    default:
        throw EConvertError("Format: unknown type %" + std::string(1, type));
    }
}

/// The buttons, one by one, translated.
std::string TranslateButtons(TServerUser& user, const TSessionDictionaries& dict,
                             const std::string& buttons) {
    std::string result;
    std::size_t start = 0;
    while (true) {
        // Splits on every comma, empty pieces included: "OK,,Cancel" translates three captions,
        // the middle one under "SRC.MSG.Button.". When no comma is left, comma - start is huge, so
        // substr takes the rest.
        const std::size_t comma = buttons.find(',', start);
        const std::string caption = buttons.substr(start, comma - start);
        if (start != 0)
            result += ",";
        result += dict.TranslateKey("SRC.MSG.Button." + caption, caption, user.KeyLanguage,
                                    user.Language);
        if (comma == std::string::npos)
            return result;
        start = comma + 1;
    }
}

} // namespace

bool IsClientCommand(std::string_view outputName) {
    // Matched without regard to case.
    for (std::string_view name : ClientCommandNames)
        if (SameText(name, outputName))
            return true;
    return false;
}

std::string FormatText(std::string_view format, const std::vector<Variant>& args) {
    std::string out;
    // Index of the argument the next placeholder consumes; it advances with each one unless an
    // "n:" index resets it.
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        // A "%" at the very end is an error; "%%" writes a single "%".
        if (++i >= format.size())
            throw EConvertError("Format '" + std::string(format) + "' invalid or incompatible");
        if (format[i] == '%') {
            out += '%';
            continue;
        }
        // Returns -1 when no digit follows, so an absent number is told apart from 0.
        auto number = [&]() {
            int n = -1;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9')
                n = (n < 0 ? 0 : n * 10) + (format[i++] - '0');
            return n;
        };
        int value = number();
        // Digits followed by ":" are an argument index, not a width: "%1:s" takes args[1], and
        // later placeholders continue from args[2].
        if (i < format.size() && format[i] == ':') {
            next = static_cast<std::size_t>(std::max(value, 0));
            ++i;
            value = -1;
        }
        bool left = false;
        // "-" is read only when no width digits came before it: "%-5s" of "ab" gives "ab   ".
        if (value < 0 && i < format.size() && format[i] == '-') {
            left = true;
            ++i;
        }
        const int width = value >= 0 ? value : number();
        int precision = -1;
        if (i < format.size() && format[i] == '.') {
            ++i;
            precision = std::max(number(), 0);
        }
        // A missing type letter, or too few arguments, raises EConvertError naming the whole
        // format.
        if (i >= format.size() || next >= args.size())
            throw EConvertError("Format '" + std::string(format) + "' invalid or incompatible");
        std::string text =
            FormatArgument(static_cast<char>(std::tolower(format[i])), precision, args[next++]);
        // Width only pads with blanks and never truncates: "%3d" of 12345 stays "12345".
        if (width > static_cast<int>(text.size()))
            text.insert(left ? text.size() : 0, static_cast<std::size_t>(width) - text.size(), ' ');
        out += text;
    }
    return out;
}

// ---------------------------------------------------------------- message boxes

void TServerUser::TranslateMessageTexts(const std::string& key, std::string& title, int flags,
                                        std::string& buttons, std::string& checkText,
                                        std::string& text) {
    const TSessionDictionaries* dict = host_ ? host_->Dictionaries() : nullptr;
    // Without a host or a loaded main dictionary, every text stays as given.
    if (!dict || !dict->MainLoaded())
        return;
    try {
        // Title keys are built from the title text itself and text keys from `key`, so an empty
        // key leaves the text untranslated. Buttons are translated whatever the flags say.
        if (flags & TranslateTitle)
            title = dict->TranslateKey("SRC.MSG.Title." + title, title, KeyLanguage, Language);
        if ((flags & eqir::TranslateText) && !key.empty())
            text = dict->TranslateKey("SRC.MSG." + key, text, KeyLanguage, Language);
        if (flags & TranslateCheckText)
            checkText =
                dict->TranslateKey("SRC.MSG." + key + ".Check", checkText, KeyLanguage, Language);
        buttons = TranslateButtons(*this, *dict, buttons);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, ErrorIn("TServerUser.TranslateMessageTexts", e.what()));
    }
}

void TServerUser::ShowMessage(const std::string& key, std::string title, int flags,
                              const std::string& callbackEvent, std::string buttons,
                              const std::string& fourthText, std::string text) {
    std::string noCheck;
    // The check-text flag is masked off because this box has no check box; noCheck only receives
    // output that is never used.
    TranslateMessageTexts(key, title, flags & ~TranslateCheckText, buttons, noCheck, text);
    AddOutput("Client._ShowMessage",
              Variant::Array({Variant(title), Variant(text), Variant(fourthText), Variant(buttons),
                              Variant(callbackEvent)}));
}

void TServerUser::ShowMessageFmt(const std::string& key, std::string title, int formatFlags,
                                 const std::string& callbackEvent, const std::vector<Variant>& args,
                                 std::string buttons, const std::string& fourthText,
                                 std::string text) {
    std::string noCheck;
    // Translation flags are fixed here, independent of formatFlags. Formatting runs on the
    // translated texts, so a dictionary entry must keep the placeholders.
    TranslateMessageTexts(key, title, 11, buttons, noCheck, text);
    // Bit 1 formats the title, 2 the text, 8 the buttons; each starts again from args[0].
    if (formatFlags & 1)
        title = FormatText(title, args);
    if (formatFlags & 2)
        text = FormatText(text, args);
    if (formatFlags & 8)
        buttons = FormatText(buttons, args);
    AddOutput("Client._ShowMessage",
              Variant::Array({Variant(title), Variant(text), Variant(fourthText), Variant(buttons),
                              Variant(callbackEvent)}));
}

void TServerUser::ShowMessageCheck(const std::string& key, std::string title, int flags,
                                   const std::string& callbackEvent, std::string buttons,
                                   const std::string& fourthText, std::string checkText,
                                   std::string text) {
    TranslateMessageTexts(key, title, flags, buttons, checkText, text);
    // Unlike ShowMessage, the check text comes third in the array, ahead of fourthText.
    AddOutput("Client._ShowMessageCheck",
              Variant::Array({Variant(title), Variant(text), Variant(checkText),
                              Variant(fourthText), Variant(buttons), Variant(callbackEvent)}));
}

// ---------------------------------------------------------------- engine messages and commands

std::string TServerUser::IOnMessage(std::string_view messageType, std::string_view paramString) {
    // Called before the host check, so it runs for calls without a host too.
    NoteRequest();
    if (!host_)
        return {};
    auto guard = Guard();
    // Only CLIENTERROR (any case) is logged, with secret values masked; every message answers
    // empty.
    if (UpperCase(messageType) == "CLIENTERROR")
        Log(3,
            "OnMessage   " + std::string(messageType) + "\r\n\r\nInput parameters \r\n" +
                MaskSecretValues(paramString),
            {});
    return {};
}

std::string TServerUser::ICommandGUIEngine(const std::string& /*engineName*/,
                                           const std::string& paramString,
                                           const std::string& /*idEngine*/,
                                           const std::string& command) {
    NoteRequest();
    if (!host_)
        return {};
    auto guard = Guard();
    // Commands other than InitStr (any case) are dropped without logging.
    if (!SameText(command, "InitStr"))
        return {};
    Log(3,
        "CommandGUIEngine   " + command + "\r\n\r\nInput parameters: \r\n" +
            MaskSecretValues(paramString),
        {});
    // "||" separates name=value lines: "localid=7||user=a" becomes two lines.
    InitStr.SetText(StringReplace(paramString, "||", "\r\n"));
    // The base64 form replaces the plain "referencenumber" line, or adds one, so later lookups see
    // the decoded value.
    if (InitStr.IndexOfName("referencenumber_b64") >= 0) {
        const std::string decoded = DecodeStringBase64(InitStr.Values("referencenumber_b64"));
        const int i = InitStr.IndexOfName("referencenumber");
        if (i >= 0)
            InitStr.Put(i, "referencenumber=" + decoded);
        else
            InitStr.Add("referencenumber=" + decoded);
    }
    ApplyInitStr();
    return {};
}

void TServerUser::ApplyInitStr() {
    const std::string localId = InitStr.Values("localid");
    // An absent or empty localid keeps the current LocalID.
    if (!localId.empty())
        LocalID = StrToInt(localId);
}

} // namespace eqir
