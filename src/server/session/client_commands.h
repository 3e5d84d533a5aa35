#pragma once
/// The names by which OUTPUT items address the GUI engine, and the text formatting of
/// message boxes.

#include "platform/variant.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// The commands the GUI engine itself understands ("Client._" + command).
inline constexpr std::array<std::string_view, 29> ClientCommandNames = {
    "Client._Callback",           "Client._Create",
    "Client._CreateFormModal",    "Client._CreateFrame",
    "Client._ShowMessage",        "Client._ShowMessageCheck",
    "Client._ShowInfoMessage",    "Client._HideInfoMessage",
    "Client._ShowProgressInfo",   "Client._HideProgressInfo",
    "Client._SendFile",           "Client._ReceiveFile",
    "Client._CopyFile",           "Client._ForceDirectories",
    "Client._GetFileList",        "Client._StartURL",
    "Client._StartGUIEngine",     "Client._StopRunningPlugins",
    "Client._RestoreApplication", "Client._ProcessMessages",
    "Client._EventFunction",      "Client._ViewPDF",
    "Client._ViewPDFExt",         "Client._Title",
    "Client._SetIniFile",         "Client._GetIniFile",
    "Client._InitOpenSSL",        "Client._InitPKCS11",
    "Client._ClearLangTextLists"};

/// True when the OUTPUT name is a command of the GUI engine (any letter case, so that the
/// one "Client._CallBack" is one too).
bool IsClientCommand(std::string_view outputName);

/// Message box translation flags. Inside a session class write eqir::TranslateText: the
/// session's own TranslateText operation hides the flag there.
inline constexpr int TranslateTitle = 1;
inline constexpr int TranslateText = 2;
inline constexpr int TranslateCheckText = 4;

/// Formats like the program's Format: "%[index:][-][width][.precision]type" with the types
/// s, d, u, x, f and g, and "%%". Raises EConvertError for a bad format or a missing or
/// unfit argument.
std::string FormatText(std::string_view format, const std::vector<Variant>& args);

} // namespace eqir
