#pragma once
/// Stateless text helpers used everywhere: command-line switches, searching, splitting texts
/// at separators (the tokens of the protocol texts), editing, value texts and path pieces.
/// Positions are 1-based as in the rest of the program; 0 means "not found".

#include "platform/variant.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TStringList;

// ---- command line ----
/// True when a command-line parameter (not the program name) equals `param`, any case.
bool HasCmdLineParam(std::string_view param);
/// Replaces the parameters HasCmdLineParam looks at (default: this process's own).
void SetCmdLineParams(std::vector<std::string> params);

// ---- searching ----
/// Position of the last occurrence of `sub` in `text`; 0 when absent.
std::size_t LastPos(std::string_view sub, std::string_view text);
/// Position of the last occurrence that starts at or before `from`; 0 when none.
std::size_t LastPosFrom(std::string_view sub, std::string_view text, std::size_t from);
/// Index of the first element equal to `text` (ASCII case ignored unless `caseSensitive`);
/// -1 when none.
int IndexOfString(std::string_view text, const std::vector<std::string>& items,
                  bool caseSensitive = false);
/// 0-based index of the first element equal to `c`; -1 when none.
int IndexOfChar(char c, std::string_view chars);

// ---- tokens: a text split at a separator into pieces numbered from 0 ----
struct TTokenBounds {
    std::size_t Start = 0; ///< first position of the piece; 0 when there is no such piece
    long End = -1;         ///< last position; Start - 1 for an empty piece, -1 for none
};
/// Bounds of piece `index`. Separators are found by an ordinary left-to-right search.
TTokenBounds GetTokenBounds(std::string_view text, std::string_view separator, int index);
/// Piece `index`; empty when there is none.
std::string GetToken(std::string_view text, int index, std::string_view separator);
/// Number of separators + 1; 0 for the empty text.
int TokenCount(std::string_view text, std::string_view separator);
/// Piece `index` of the text up to its first NUL character; empty when there is none.
std::string ExtractToken(std::string_view text, int index, std::string_view separator);
/// Number of non-empty entries of a list joined by "<|>" (certificate lists): "a<|>" and
/// "<|>a" hold one entry, "" and "<|>" none.
int CountEntries(std::string_view list);
/// Position of the next ";" after `from` with an even number of single quotes before it
/// (counted from the start of the text); 0 when there is none. Splits SQL scripts.
std::size_t NextUnquotedSemicolon(std::string_view text, std::size_t from);

// ---- editing ----
/// Every single quote doubled; no enclosing quotes added.
std::string EscapeSingleQuotes(std::string_view text);
std::string RemoveChar(std::string_view text, char c);
/// Trimmed, then every run of blanks replaced by one blank.
std::string CollapseSpaces(std::string_view text);
/// Every character below 33 replaced by a blank.
std::string ControlsToSpaces(std::string_view text);
/// Blanks replaced by "_"; a text without blanks gets a leading "_" instead (dictionary keys).
std::string SpacesToUnderscores(std::string_view text);
/// Every character outside 0-9, A-Z, a-z replaced by "_".
std::string ToIdentifierChars(std::string_view text);
/// Replaces each entry, in order, by its ToIdentifierChars form, followed by "_001",
/// "_002" ... while another entry already holds that text (by the list's comparison).
void MakeUniqueIdentifiers(TStringList& list);
/// Every occurrence of `pattern`, left to right, replaced; case-sensitive; an empty pattern
/// leaves the text unchanged.
std::string ReplaceAllText(std::string_view text, std::string_view pattern,
                           std::string_view replacement);
/// Same result as ReplaceAllText, in one pass.
std::string ReplaceAllFast(std::string_view text, std::string_view pattern,
                           std::string_view replacement);
/// Same result as ReplaceAllText; two-character pairs are overwritten in place.
std::string ReplaceCharPairs(std::string_view text, std::string_view pattern,
                             std::string_view replacement);
/// Inserts a CR before every LF that does not already follow one.
void LFToCRLF(std::string& text);
/// The text between the first `startMarker` and the first `endMarker` after it; empty when
/// either is missing.
std::string StrBetween(std::string_view text, std::string_view startMarker,
                       std::string_view endMarker);
/// The text after the first `startMarker` up to the first `endMarker` after it, or to the
/// end when none follows; empty when the start marker is missing.
std::string TextBetween(std::string_view startMarker, std::string_view endMarker,
                        std::string_view text);
/// TextBetween, or `def` when that is empty.
std::string TextBetweenDef(std::string_view startMarker, std::string_view endMarker,
                           std::string_view text, std::string_view def);

// ---- values ----
/// The integer of a line the program wrote itself (marks, queue records): an optional "-" and
/// digits only, at most ten characters in all, within 32 bits. False, `value` untouched, for
/// anything else: a torn or edited line is refused rather than read as another number.
bool ParseStrictInt(std::string_view text, std::int32_t& value);
/// "true" or "false".
std::string BoolToText(bool value);
/// "true"/"false" for a Boolean, else the variant's text.
std::string VariantToText(const Variant& value);
/// The elements' texts joined by `separator`.
std::string JoinVariants(const std::vector<Variant>& values, char separator);

/// An object whose published properties can be read by name.
class IPublishedProperties {
public:
    virtual ~IPublishedProperties() = default;
    /// The value of a readable published property (enumerations and sets as their names);
    /// nullopt when there is none or it is a method pointer. May raise.
    virtual std::optional<Variant> ReadPublishedProperty(std::string_view name) const = 0;
};
/// A published property as text ("true"/"false" for Booleans); empty when the object is
/// missing, the property does not exist or reading it fails.
std::string GetPropertyText(const IPublishedProperties* object, std::string_view name);

// ---- path pieces (split at ":", "\" and "/") ----
/// The path without the extension of its file name.
std::string StripFileExt(std::string_view path);
/// The text after the last ":", "\" or "/".
std::string FileNameOfPath(std::string_view path);
/// The text up to and including the last ":", "\" or "/"; empty when there is none.
std::string FolderOfPath(std::string_view path);
/// `message` (a database's or a peer's text) without the full stops and blanks it ends with, so
/// that a sentence appended after ". " ends with one full stop.
std::string WithoutFullStop(const std::string& message);

} // namespace eqir
