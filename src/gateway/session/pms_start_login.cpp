/*
 * Reads the login of a gateway request from only the start of its HTTP body. PMSLoginAtStart
 * chains the steps: PMSEnvelopeAtStart picks the envelope out of the body (the whole body, or the
 * multipart/related part whose headers say XML), PMSLoginInEnvelope walks the opening elements
 * down to "meta" along the SOAP or MTOM path and joins its text, and LoginInDocument reads the
 * user, password, mode and action from that text. Each step answers empty or nullopt when the text
 * it has does not settle the login. The functions keep no state between calls.
 */
#include "gateway/session/pms_start_login.h"

#include "foundation/base64.h"
#include "foundation/xml_simple.h"
#include "gateway/documents/pms_input.h"
#include "platform/sysutils.h"
#include "server/soap/soap_http_server.h"
#include "server/soap/xml_start_reader.h"

#include <array>
#include <vector>

namespace eqir {

namespace {

using TStartKind = TXMLStartPiece::TKind;

std::string_view TrimmedView(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    // The end index comes from the same view, so "  ab \n" gives "ab".
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// A parameter of a MIME header value ("type=\"text/xml\""), unquoted; empty when absent.
std::string_view MimeParameter(std::string_view value, std::string_view name) {
    // Pieces start after the first ';', so the media type itself is never taken as a parameter;
    // only one pair of surrounding quotes is stripped.
    std::size_t at = value.find(';');
    while (at != std::string_view::npos) {
        const std::size_t next = value.find(';', at + 1);
        const std::string_view piece =
            value.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        at = next;
        const std::size_t eq = piece.find('=');
        // For `text/xml; boundary="b1"` and name "boundary", the piece ` boundary="b1"` gives
        // "b1".
        if (eq == std::string_view::npos || !SameText(TrimmedView(piece.substr(0, eq)), name))
            continue;
        std::string_view found = TrimmedView(piece.substr(eq + 1));
        if (found.size() >= 2 && found.front() == '"' && found.back() == '"')
            found = found.substr(1, found.size() - 2);
        return found;
    }
    return {};
}

// Whether a part with these header lines holds the envelope, as the message reader judges it.
bool IsEnvelopePart(std::string_view headers) {
    // Only the first Content-Type line decides; a part without one is not the envelope.
    for (std::size_t at = 0; at < headers.size();) {
        std::size_t end = headers.find('\n', at);
        end = end == std::string_view::npos ? headers.size() : end;
        const std::string_view line = headers.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !SameText(TrimmedView(line.substr(0, colon)), "Content-Type"))
            continue;
        const std::string_view value = TrimmedView(line.substr(colon + 1));
        const std::string_view type = TrimmedView(value.substr(0, value.find(';')));
        return SameText(type, "text/xml") || (SameText(type, "application/xop+xml") &&
                                              SameText(MimeParameter(value, "type"), "text/xml"));
    }
    return false;
}

bool IsBlank(std::string_view text) {
    return TrimmedView(text).empty();
}

// The login of the request document at the start of `document` (the text of "meta").
std::optional<TPMSStartLogin> LoginInDocument(std::string_view document) {
    TXMLStartReader reader(document);
    TXMLStartPiece root = reader.Next();
    // Before the root: blanks, the declaration, comments, instructions, and a document type
    // without an internal subset (a document with one is never read).
    for (;; root = reader.Next()) {
        if (root.Kind == TStartKind::Start)
            break;
        if (root.Kind == TStartKind::Text && IsBlank(root.Text))
            continue;
        if (root.Kind == TStartKind::Other &&
            !(root.Text.starts_with("<!DOCTYPE") && root.Text.find('[') != std::string_view::npos))
            continue;
        return std::nullopt;
    }
    // The root's own name is not checked; only its attributes matter.
    const std::optional<std::string> user = XMLStartAttribute(root.Attributes, "user_name");
    const std::optional<std::string> password = XMLStartAttribute(root.Attributes, "password");
    if (!user || !password || root.SelfClosing)
        return std::nullopt;
    // The password attribute is base64 text; any mode value other than the production name leaves
    // demo.
    TPMSStartLogin login{*user, DecodeStringBase64(*password), PMSModeDemo, -1};
    if (SameText(XMLStartAttribute(root.Attributes, "mode").value_or(""),
                 PMSModeNames[PMSModeProduction]))
        login.Mode = PMSModeProduction;
    // The action is the root's first child element; an end, or a Cut piece, before any child gives
    // no login.
    for (TXMLStartPiece piece = reader.Next();; piece = reader.Next()) {
        if (piece.Kind == TStartKind::Text || piece.Kind == TStartKind::Other ||
            piece.Kind == TStartKind::CData)
            continue;
        if (piece.Kind != TStartKind::Start)
            return std::nullopt;
        // The loop does not stop at a match, so with duplicate names the last matching index wins.
        for (std::size_t i = 0; i < PMSActionNames.size(); ++i)
            if (SameText(PMSActionNames[i], piece.Local))
                login.ActionType = static_cast<int>(i);
        if (login.ActionType < 0)
            return std::nullopt;
        return login;
    }
}

} // namespace

std::string_view PMSEnvelopeAtStart(std::string_view contentType, std::string_view body) {
    // A body that is not multipart/related is taken as the envelope itself.
    if (!StartsText("multipart/related", TrimmedView(contentType)))
        return body;
    std::string delimiter = "--" + std::string(MimeParameter(contentType, "boundary"));
    // A delimiter of only "--" means the content type named no boundary.
    if (delimiter.size() == 2) {
        // A body that names its own boundary on its first line.
        if (!body.starts_with("--"))
            return {};
        delimiter = std::string(body.substr(0, body.find_first_of("\r\n")));
    }
    std::size_t at = body.find(delimiter);
    while (at != std::string_view::npos) {
        const std::size_t line = body.find('\n', at);
        // A delimiter followed by "--" closes the message, so no part of it held the envelope.
        if (line == std::string_view::npos || body.substr(at + delimiter.size()).starts_with("--"))
            return {};
        // Headers end at a blank line; bare LF endings are tried only when no CRLF pair is found.
        std::size_t headersEnd = body.find("\r\n\r\n", line);
        std::size_t content = headersEnd == std::string_view::npos ? headersEnd : headersEnd + 4;
        if (headersEnd == std::string_view::npos) {
            headersEnd = body.find("\n\n", line);
            content = headersEnd == std::string_view::npos ? headersEnd : headersEnd + 2;
        }
        if (headersEnd == std::string_view::npos)
            return {};
        // With no next delimiter yet the part runs to the end of what has arrived, which is what
        // lets a cut body still yield its envelope.
        const std::size_t next = body.find("\r\n" + delimiter, content);
        if (IsEnvelopePart(body.substr(line + 1, headersEnd - line - 1)))
            return body.substr(content, next == std::string_view::npos ? next : next - content);
        // Skips the CRLF so `at` lands on the next delimiter itself.
        at = next == std::string_view::npos ? next : next + 2;
    }
    return {};
}

std::optional<TPMSStartLogin> PMSLoginInEnvelope(std::string_view envelope, bool mtom) {
    // Where the reader of the whole message takes "meta" from ("*": the body's first element).
    const std::vector<std::string_view> path =
        mtom ? std::vector<std::string_view>{"Header", "meta"}
             : std::vector<std::string_view>{"Body", "*", "meta"};
    TXMLStartReader reader(envelope);
    TXMLStartPiece piece = reader.Next();
    // Only the declaration, comments and blanks may come before the root.
    for (; piece.Kind != TStartKind::Start; piece = reader.Next())
        if (piece.Kind == TStartKind::Cut || piece.Kind == TStartKind::CData ||
            piece.Kind == TStartKind::End ||
            (piece.Kind == TStartKind::Text && !IsBlank(piece.Text)))
            return std::nullopt;
    if (piece.Local != "Envelope" || piece.SelfClosing)
        return std::nullopt;
    // Open elements, the envelope's among them; the first `matched + 1` are the path's.
    std::size_t depth = 1, matched = 0;
    // SOAP example: Envelope opens (depth 1); Header opens at depth 1 but is not "Body", so depth
    // 2; its end brings depth back to 1; Body matches (matched 1, depth 2); any first child of
    // Body matches "*" (matched 2, depth 3); meta there makes matched 3 and the loop ends.
    while (matched < path.size()) {
        piece = reader.Next();
        if (piece.Kind == TStartKind::Cut)
            return std::nullopt;
        if (piece.Kind == TStartKind::End && --depth < matched + 1)
            return std::nullopt; // the element on the path ended without the next step
        if (piece.Kind != TStartKind::Start)
            continue;
        const bool step =
            depth == matched + 1 && (path[matched] == "*" || SameText(piece.Local, path[matched]));
        if (step && piece.SelfClosing)
            return std::nullopt; // the first of its name is the one read, and it is empty
        // Self-closing elements off the path open nothing, so depth stays.
        if (piece.SelfClosing)
            continue;
        matched += step ? 1 : 0;
        ++depth;
    }
    // The document is the text of "meta": text and character data, nothing else.
    std::string document;
    // A nested element inside meta means it is not plain text, so no login; the first end reached
    // is meta's own, and a Cut piece keeps whatever text came before it.
    for (piece = reader.Next(); piece.Kind != TStartKind::End && piece.Kind != TStartKind::Cut;
         piece = reader.Next()) {
        if (piece.Kind == TStartKind::Start)
            return std::nullopt;
        if (piece.Kind == TStartKind::Text)
            document += XMLUnescape(piece.Text);
        else if (piece.Kind == TStartKind::CData)
            document += piece.Text;
    }
    // Entities are resolved before parsing, since the request document sits escaped inside meta.
    return LoginInDocument(document);
}

std::optional<TPMSStartLogin> PMSLoginAtStart(const THttpRequest& start, bool mtom) {
    return PMSLoginInEnvelope(PMSEnvelopeAtStart(start.ContentType, start.Body), mtom);
}

} // namespace eqir
