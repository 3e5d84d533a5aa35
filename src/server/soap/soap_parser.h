#pragma once
/// The SOAP 1.1 message object of every SOAP exchange: a method call with named parameters,
/// a response with its return value, or a fault, plus the session and request ids carried
/// in the message and at most one attachment file.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/exception.h"
#include "platform/string_list.h"

namespace eqir {

/// Service namespace of the GUI engine's SOAP service.
inline constexpr const char* GUIEngineServiceNamespace = "urn:SOAPServer_Intf-IIeQIR3Service";
/// Service namespace of the PMS gateway; its messages use the "p" types namespace.
inline constexpr const char* GatewayServiceNamespace = "urn:SOAPServer_Intf-IIPMSGateway";
/// The gateway's types namespace (xmlns:p).
inline constexpr const char* GatewayTypesNamespace = "http://eqir3-gateway/pms/types";
/// Content-ID of the envelope part of a multipart answer, on the types host.
inline constexpr const char* GatewayEnvelopeContentId = "http://eqir3-gateway/pms/response.xml";
/// Boundary given to a multipart message that has none yet.
inline constexpr const char* DefaultMimeBoundary = "Mime_boundary__";

inline constexpr const char* SoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* SoapEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr const char* XMLSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char* XMLSchemaInstanceNamespace =
    "http://www.w3.org/2001/XMLSchema-instance";

/// A SOAP message that cannot be read or a multipart body that cannot be decoded.
class ESOAPError : public Exception {
    using Exception::Exception;
};

/// The refusals of a reading past its budget (TEnvelopeBudget), and of one the server's stop ended.
inline constexpr const char* SOAPEnvelopeOverMemory =
    "SOAP error: The envelope needs more memory than its size allows";
inline constexpr const char* SOAPEnvelopeOverTime =
    "SOAP error: Reading the envelope takes longer than its size allows";
inline constexpr const char* SOAPReadingStopped = "SOAP error: The server is stopping";

/// What reading one envelope may spend, so that no request from outside takes the memory or a
/// processor. Beside the text, the reading's lists, the parameters it fills and the document
/// tree of a text that is not in the plain form take at most `MemoryPerByte` times the text's
/// size (never less than `MemoryFloor`): with the text, a request stays within four times its
/// body. The reading thread's processor time is at most `CpuFloorSeconds` and a second for every
/// `BytesPerCpuSecond` of text, far beyond what a reading linear in its text takes. A reading
/// past either is refused with ESOAPError; so is one under way once `Cancel` is set.
struct TEnvelopeBudget {
    std::size_t MemoryPerByte = 3;
    std::size_t MemoryFloor = std::size_t{1} << 20;
    double CpuFloorSeconds = 1;
    std::size_t BytesPerCpuSecond = std::size_t{4} << 20;
    /// Set when the reading is to end early (the server's stop); null: never.
    const std::atomic<bool>* Cancel = nullptr;
};

/// Test seam: the hash by which a parameter list finds names, seeded once per process.
std::uint64_t SoapNameHashForTests(std::string_view name);

/// Parameters of a SOAP message in order: name=value entries, names compared without regard
/// to case, each with its own list of attribute=value lines.
class Te3SOAPParamList {
public:
    Te3SOAPParamList() = default;
    Te3SOAPParamList(const Te3SOAPParamList&) = delete;
    Te3SOAPParamList& operator=(const Te3SOAPParamList&) = delete;

    int Count() const { return static_cast<int>(items_.size()); }
    const std::string& Names(int index) const;
    const std::string& ValueFromIndex(int index) const;
    /// Index of the entry of that name (any case), -1 when absent.
    int IndexOfName(std::string_view name) const;
    /// Value of the entry of that name; empty when absent.
    std::string Values(std::string_view name) const;
    /// The same without a copy: valid until the list changes.
    const std::string& ValueOf(std::string_view name) const;
    /// Replaces the value of an entry or appends a new one; an existing entry set to the
    /// empty text is removed with its attributes, a new one is added with an empty value.
    void SetValue(std::string_view name, std::string_view value);
    /// SetValue that takes the value's text instead of copying it.
    void PutValue(std::string_view name, std::string&& value);

    /// Sets one attribute (the empty text removes it); a missing parameter is added first.
    void SetAttribute(std::string_view name, std::string_view attribute, std::string_view value);
    /// Value of the attribute; empty when the parameter or attribute is absent.
    std::string GetAttribute(std::string_view name, std::string_view attribute) const;
    /// Number of attributes of the parameter; 0 without attribute list.
    int AttributeCount(std::string_view name) const;
    /// True when any parameter carries an attribute.
    bool HasAttributes() const;
    /// Name of the attribute at index; empty out of range.
    std::string GetAttributeName(std::string_view name, int index) const;
    /// Value of the attribute at index; empty out of range.
    std::string GetAttributeValue(std::string_view name, int index) const;

    /// Copies names, values and the attribute lists.
    void Assign(const Te3SOAPParamList& source);
    void Clear() { items_.clear(); }

    /// PutValue and SetAttribute calls applied in their order with the outcome they have one by
    /// one, in time linear in their number (a request from outside may carry very many): a few
    /// names are looked up one by one as the calls do, more through a hash, and removals are
    /// marked until Finish. The list is read again only after Finish (or the batch's end, which
    /// keeps what was applied).
    class TBatch {
    public:
        explicit TBatch(Te3SOAPParamList& list);
        ~TBatch();
        TBatch(const TBatch&) = delete;
        TBatch& operator=(const TBatch&) = delete;
        void PutValue(std::string_view name, std::string&& value);
        void SetAttribute(std::string_view name, std::string_view attribute, std::string&& value);
        void Finish();

    private:
        struct TIndex;
        struct TAttributeStages;
        long Find(std::string_view name) const;
        long FindIndexed(std::string_view name) const;
        std::size_t Add(std::string_view name, std::string&& value);
        void Index(std::size_t added);
        void DropRemoved() noexcept;

        Te3SOAPParamList& list_;
        std::unique_ptr<TIndex> index_;           ///< made once the list holds many
        std::unique_ptr<TAttributeStages> stages_; ///< of entries with many attributes
        bool removed_ = false;                     ///< an entry is marked removed
    };

private:
    struct TEntry {
        TEntry(std::string_view name, std::string&& value,
               std::unique_ptr<TStringList> attributes = nullptr)
            : Name(name), Value(std::move(value)), Attributes(std::move(attributes)) {}
        std::string Name;
        std::string Value;
        std::unique_ptr<TStringList> Attributes;
        bool Removed = false; ///< only while a TBatch runs
    };
    const TStringList* AttributesOf(std::string_view name) const;
    std::vector<TEntry> items_;
};

/// One SOAP message: built and written as an envelope or HTTP body, or read back from one.
/// The session id named by the first "ServerUserID" element (any case, any prefix) in the start
/// of a request's body (an envelope, or a multipart body around one), where GUI engines write it
/// before their parameters; empty when the start holds none. Names in comments, character data,
/// instructions and attribute values are no elements. For a look before the whole body is read:
/// the reading of the whole envelope decides the request's session.
std::string SessionIdAtStart(std::string_view start);

class TXMLSimpleDocument;

class Te3SOAPParser {
public:
    Te3SOAPParser() = default;
    /// Deletes the work folder with everything in it when one was made or assigned.
    virtual ~Te3SOAPParser();
    Te3SOAPParser(const Te3SOAPParser&) = delete;
    Te3SOAPParser& operator=(const Te3SOAPParser&) = delete;

    /// Copies the message, its ids, multipart state, attachment and work folder; not Host.
    void Assign(const Te3SOAPParser* source);
    /// Empties the message; the session id only when asked. Keeps Namespace, RequestID,
    /// WorkDir and Host.
    virtual void Clear(bool withSessionId);

    void SetParam(std::string_view name, std::string_view value);
    /// The parameter's value (empty when absent), valid until the parameters change.
    const std::string& GetParam(std::string_view name) const;
    int ParamCount() const { return Params.Count(); }
    void SetParamAttribute(std::string_view name, std::string_view attribute,
                           std::string_view value);
    std::string GetParamAttribute(std::string_view name, std::string_view attribute) const;
    /// Sets the return value and makes the message a response.
    void SetReturn(std::string_view value);
    void SetServerUserID(std::string_view id) { ServerUserID = id; }
    /// Takes a SOAPAction value as it comes: one pair of enclosing quotes is removed.
    void SetMethodName(std::string_view name);
    /// Compares the part of MethodName after its last "/" with the name, any case.
    bool IsMethod(std::string_view name) const;
    /// Switching off empties Boundary; switching on gives an empty Boundary the default.
    void SetMultipart(bool on);
    /// Names the file sent as attachment and references it from "attachment" (request) or
    /// "rattachment" (response) as "cid:" + its base name.
    void SetAttachment(const std::string& file, bool asResponse);
    /// The parser's own work folder (with trailing "/"), created on first use.
    const std::string& GetWorkDir();

    /// The text after the first ":", or the whole name.
    static std::string StripPrefix(std::string_view name);
    /// The text after the last "/", or the whole id.
    static std::string ExtractAttachmentName(std::string_view contentId);

    /// The message as a UTF-8 envelope text.
    virtual std::string BuildEnvelope();
    /// The same text through the document writer, for every kind of message.
    std::string BuildTreeEnvelope() const;
    /// The HTTP body: the envelope, or with Multipart the envelope and attachment parts. Each
    /// part's Content-Length counts exactly the bytes before the line break of the next delimiter.
    std::string BuildMessage();
    /// The HTTP Content-Type of BuildMessage's multipart body: the root part's type and
    /// Content-ID ("type", "start") and the boundary, as SOAP with Attachments readers expect.
    std::string MultipartContentType() const;
    /// Fills the message from an envelope text; raises ESOAPError when it is not one.
    virtual void ParseEnvelope(const std::string& text);
    /// ParseEnvelope for the plain form clients write, without a document tree; false (and
    /// nothing changed) for any other text, which then goes to ParseTreeEnvelope.
    bool ParsePlainEnvelope(const std::string& text);
    /// ParseEnvelope through the document reader, for every text.
    void ParseTreeEnvelope(const std::string& text);
    /// Decodes a received multipart/related body (without its HTTP header) using Boundary.
    void ParseMessage(std::string_view data);
    /// Decodes a body that carries its own Content-Type line.
    void ParseMessageStream(std::istream& stream);

    std::string MethodName;
    Te3SOAPParamList Params;
    std::string FaultString;
    std::string ReturnValue;
    std::string ServerUserID;
    bool IsResponse = false;
    std::string Namespace;
    std::string RequestID;
    bool Multipart = false;
    /// The HTTP body being built or decoded; ParseMessage keeps only the head it decodes the
    /// received bytes behind (they are read where they lie).
    std::string Body;
    /// The multipart boundary without the leading "--".
    std::string Boundary;
    /// The work folder with a trailing "/"; empty until first needed.
    std::string WorkDir;
    /// Full path of the file sent as attachment; empty for none.
    std::string AttachmentFile;
    /// The HTTP "Host" of the request.
    std::string Host;
    /// The transport peer of the request (empty when it has none).
    std::string PeerAddress;
    /// Largest envelope text read (0: only the listener's body limit); a larger one is refused
    /// before any parsing (CheckEnvelopeSize).
    std::size_t MaxEnvelopeBytes = 0;
    /// Raises ESOAPError, naming the bound, when an envelope of `size` bytes is over
    /// MaxEnvelopeBytes or over the largest text the XML reader takes (MaxXMLInputSize).
    void CheckEnvelopeSize(std::size_t size) const;
    /// What reading an envelope may spend; the readings above keep to it.
    TEnvelopeBudget Budget;

protected:
    /// The document of a text, read within Budget (ESOAPError past it).
    std::unique_ptr<TXMLSimpleDocument> ReadDocument(const std::string& text) const;
    /// BuildEnvelope of a response that is not a fault, written without a document.
    std::string BuildResponseEnvelope() const;
    /// BuildEnvelope of a request without parameter attributes, written without a document.
    std::string BuildRequestEnvelope() const;
    /// True when any parameter carries an attribute.
    bool HasParamAttributes() const;
    /// Decodes Body from its start.
    void DecodeBody();
    /// The bytes of a file; false when it is missing or cannot be read.
    static bool ReadFileBytes(const std::string& path, std::string& bytes);
};

} // namespace eqir
