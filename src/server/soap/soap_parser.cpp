#include "server/soap/soap_parser.h"
#include "server/soap/xml_start_reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/memory_text_stream.h"
#include "foundation/text_excerpt.h"
#include "foundation/xml_simple.h"
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

namespace eqir {

namespace {

// SameText without the call: the same length, and each byte the same or the same ASCII letter.
bool SameNameAnyCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // Names mostly come as written: eight bytes at a time while they are the same.
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y)
            break;
    }
    for (; i < a.size(); ++i) {
        const char x = a[i], y = b[i];
        if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z'))
            return false;
    }
    return true;
}

// A hash of a name that ASCII case does not change, seeded once per process: names come from
// outside, and a sender who knew the hash could make every name land on one place.
std::uint64_t CaseBlindHash(std::string_view name) {
    static const std::uint64_t seed = [] {
        std::uint64_t bits = 0xcbf29ce484222325ull;
        try {
            std::random_device device;
            bits ^= (std::uint64_t{device()} << 32) ^ device();
        } catch (const std::exception&) {
            // no source of random bits: the clock's are less, but still not the sender's to know
            bits ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        return bits;
    }();
    std::uint64_t h = seed;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        h = (h ^ (u >= 'A' && u <= 'Z' ? u | 0x20u : u)) * 0x100000001b3ull;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 32);
}

} // namespace

std::uint64_t SoapNameHashForTests(std::string_view name) {
    return CaseBlindHash(name);
}

// Named, not anonymous: the parameter list's own nested types hold these.
namespace soap_names {

struct TCaseBlindHash {
    std::size_t operator()(const std::string& name) const { return CaseBlindHash(name); }
};
struct TCaseBlindEqual {
    bool operator()(const std::string& a, const std::string& b) const { return SameNameAnyCase(a, b); }
};

// Names a list looks up one by one up to this many entries, through a hash beyond: a request's
// parameters and their attributes are mostly far fewer.
constexpr std::size_t kFewNames = 32;

// Entries with a Name and a Live mark, found by name (any ASCII case) among the live ones: one
// by one while they are few, through an index beyond.
template <typename T>
class TLiveEntries {
public:
    std::vector<T> Items;

    // Index of the live entry of that name, -1 when none.
    long Find(std::string_view name) {
        if (!index_) {
            for (std::size_t i = 0; i < Items.size(); ++i)
                if (Items[i].Live && SameNameAnyCase(Items[i].Name, name))
                    return static_cast<long>(i);
            return -1;
        }
        const auto it = index_->find(std::string(name));
        return it == index_->end() ? -1 : static_cast<long>(it->second);
    }
    // Appends a live entry whose name none of the live ones has.
    T& Add(T item) {
        Items.push_back(std::move(item));
        if (index_)
            index_->emplace(Items.back().Name, Items.size() - 1);
        else if (Items.size() > kFewNames)
            MakeIndex();
        return Items.back();
    }
    void Kill(std::size_t i) {
        Items[i].Live = false;
        if (index_)
            index_->erase(Items[i].Name);
    }

private:
    void MakeIndex() {
        index_ = std::make_unique<std::unordered_map<std::string, std::size_t, TCaseBlindHash, TCaseBlindEqual>>();
        index_->reserve(Items.size() * 2);
        for (std::size_t i = 0; i < Items.size(); ++i)
            if (Items[i].Live)
                index_->emplace(Items[i].Name, i);
    }
    std::unique_ptr<std::unordered_map<std::string, std::size_t, TCaseBlindHash, TCaseBlindEqual>> index_;
};

struct TStagedAttribute {
    std::string Name;
    std::string Value;
    bool Live = true;
};

// TStringList::SetValue on staged attributes: the name as given replaces the stored one.
inline void SetStagedValue(TLiveEntries<TStagedAttribute>& attributes, std::string_view name,
                    std::string&& value) {
    const long i = attributes.Find(name);
    if (value.empty()) {
        if (i >= 0)
            attributes.Kill(static_cast<std::size_t>(i));
    } else if (i < 0) {
        attributes.Add({std::string(name), std::move(value), true});
    } else {
        TStagedAttribute& a = attributes.Items[static_cast<std::size_t>(i)];
        a.Name = name;
        a.Value = std::move(value);
    }
}

} // namespace soap_names

using soap_names::SetStagedValue;
using soap_names::TCaseBlindEqual;
using soap_names::TCaseBlindHash;
using soap_names::TLiveEntries;
using soap_names::TStagedAttribute;
using soap_names::kFewNames;

// ---- Te3SOAPParamList ----

const std::string& Te3SOAPParamList::Names(int index) const {
    if (index < 0 || index >= Count())
        throw EStringListError("List index out of bounds (" + IntToStr(index) + ")");
    return items_[static_cast<std::size_t>(index)].Name;
}

const std::string& Te3SOAPParamList::ValueFromIndex(int index) const {
    if (index < 0 || index >= Count())
        throw EStringListError("List index out of bounds (" + IntToStr(index) + ")");
    return items_[static_cast<std::size_t>(index)].Value;
}

int Te3SOAPParamList::IndexOfName(std::string_view name) const {
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].Name.size() == name.size() && SameNameAnyCase(items_[i].Name, name))
            return static_cast<int>(i);
    return -1;
}

std::string Te3SOAPParamList::Values(std::string_view name) const { return ValueOf(name); }

const std::string& Te3SOAPParamList::ValueOf(std::string_view name) const {
    static const std::string none;
    const int i = IndexOfName(name);
    return i < 0 ? none : items_[static_cast<std::size_t>(i)].Value;
}

void Te3SOAPParamList::SetValue(std::string_view name, std::string_view value) {
    PutValue(name, std::string(value));
}

void Te3SOAPParamList::PutValue(std::string_view name, std::string&& value) {
    const int i = IndexOfName(name);
    if (i < 0) {
        if (items_.empty())
            items_.reserve(8); // a request's parameters without moving them on the way
        items_.emplace_back(name, std::move(value));
    } else if (value.empty()) {
        items_.erase(items_.begin() + i);
    } else {
        items_[static_cast<std::size_t>(i)].Value = std::move(value);
    }
}

void Te3SOAPParamList::SetAttribute(std::string_view name, std::string_view attribute,
                                    std::string_view value) {
    int i = IndexOfName(name);
    if (i < 0) {
        items_.emplace_back(name, std::string());
        i = Count() - 1;
    }
    TEntry& entry = items_[static_cast<std::size_t>(i)];
    if (!entry.Attributes)
        entry.Attributes = std::make_unique<TStringList>();
    entry.Attributes->SetValue(attribute, value);
}

const TStringList* Te3SOAPParamList::AttributesOf(std::string_view name) const {
    const int i = IndexOfName(name);
    return i < 0 ? nullptr : items_[static_cast<std::size_t>(i)].Attributes.get();
}

std::string Te3SOAPParamList::GetAttribute(std::string_view name,
                                           std::string_view attribute) const {
    const TStringList* attributes = AttributesOf(name);
    return attributes ? attributes->Values(attribute) : std::string();
}

int Te3SOAPParamList::AttributeCount(std::string_view name) const {
    const TStringList* attributes = AttributesOf(name);
    return attributes ? attributes->Count() : 0;
}

bool Te3SOAPParamList::HasAttributes() const {
    return std::any_of(items_.begin(), items_.end(),
                       [](const TEntry& e) { return e.Attributes && e.Attributes->Count() > 0; });
}

std::string Te3SOAPParamList::GetAttributeName(std::string_view name, int index) const {
    const TStringList* attributes = AttributesOf(name);
    if (!attributes || index < 0 || index >= attributes->Count())
        return {};
    return attributes->Names(index);
}

std::string Te3SOAPParamList::GetAttributeValue(std::string_view name, int index) const {
    const TStringList* attributes = AttributesOf(name);
    if (!attributes || index < 0 || index >= attributes->Count())
        return {};
    return attributes->ValueFromIndex(index);
}

void Te3SOAPParamList::Assign(const Te3SOAPParamList& source) {
    if (&source == this)
        return;
    items_.clear();
    for (const TEntry& entry : source.items_) {
        items_.push_back(
            TEntry{entry.Name, std::string(entry.Value),
                   entry.Attributes ? std::make_unique<TStringList>(*entry.Attributes) : nullptr});
    }
}

// ---- Te3SOAPParamList::TBatch ----

struct Te3SOAPParamList::TBatch::TIndex {
    std::unordered_map<std::string, std::size_t, TCaseBlindHash, TCaseBlindEqual> Of; // the live ones
};

// The attributes of entries that carry many, by entry: the list's own SetValue looks each one
// up one by one and removes in the middle.
struct Te3SOAPParamList::TBatch::TAttributeStages {
    std::unordered_map<std::size_t, TLiveEntries<TStagedAttribute>> Of;
};

Te3SOAPParamList::TBatch::TBatch(Te3SOAPParamList& list) : list_(list) {}

Te3SOAPParamList::TBatch::~TBatch() { DropRemoved(); }

// A few entries are looked at one by one, as IndexOfName does; more through the index.
inline long Te3SOAPParamList::TBatch::Find(std::string_view name) const {
    if (index_)
        return FindIndexed(name);
    const std::vector<TEntry>& items = list_.items_;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!items[i].Removed && items[i].Name.size() == name.size() && SameNameAnyCase(items[i].Name, name))
            return static_cast<long>(i);
    return -1;
}

long Te3SOAPParamList::TBatch::FindIndexed(std::string_view name) const {
    const auto it = index_->Of.find(std::string(name));
    return it == index_->Of.end() ? -1 : static_cast<long>(it->second);
}

inline std::size_t Te3SOAPParamList::TBatch::Add(std::string_view name, std::string&& value) {
    std::vector<TEntry>& items = list_.items_;
    if (items.empty())
        items.reserve(8); // a request's parameters without moving them on the way
    items.emplace_back(name, std::move(value));
    if (index_ || items.size() > kFewNames)
        Index(items.size() - 1);
    return items.size() - 1;
}

// The entry just added into the index, made with the live ones once there are many.
void Te3SOAPParamList::TBatch::Index(std::size_t added) {
    const std::vector<TEntry>& items = list_.items_;
    if (index_) {
        index_->Of.emplace(items[added].Name, added);
        return;
    }
    index_ = std::make_unique<TIndex>();
    index_->Of.reserve(items.size() * 2);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!items[i].Removed)
            index_->Of.emplace(items[i].Name, i);
}

// As Te3SOAPParamList::PutValue; a removed entry is marked until Finish.
void Te3SOAPParamList::TBatch::PutValue(std::string_view name, std::string&& value) {
    const long i = Find(name);
    if (i < 0) {
        Add(name, std::move(value));
        return;
    }
    TEntry& entry = list_.items_[static_cast<std::size_t>(i)];
    if (!value.empty()) {
        entry.Value = std::move(value);
        return;
    }
    entry.Removed = true;
    removed_ = true;
    if (index_)
        index_->Of.erase(entry.Name);
    if (stages_)
        stages_->Of.erase(static_cast<std::size_t>(i));
}

// As Te3SOAPParamList::SetAttribute; the attributes of an entry that carries many are staged.
void Te3SOAPParamList::TBatch::SetAttribute(std::string_view name, std::string_view attribute,
                                            std::string&& value) {
    long found = Find(name);
    const std::size_t i = found >= 0 ? static_cast<std::size_t>(found) : Add(name, std::string());
    TEntry& entry = list_.items_[i];
    if (!entry.Attributes)
        entry.Attributes = std::make_unique<TStringList>();
    if (stages_) {
        if (const auto staged = stages_->Of.find(i); staged != stages_->Of.end()) {
            SetStagedValue(staged->second, attribute, std::move(value));
            return;
        }
    }
    TStringList& attributes = *entry.Attributes;
    if (static_cast<std::size_t>(attributes.Count()) < kFewNames) {
        attributes.SetValue(attribute, value);
        return;
    }
    if (!stages_)
        stages_ = std::make_unique<TAttributeStages>();
    TLiveEntries<TStagedAttribute>& stage = stages_->Of[i];
    for (int a = 0; a < attributes.Count(); ++a)
        stage.Add({attributes.Names(a), attributes.ValueFromIndex(a), true});
    SetStagedValue(stage, attribute, std::move(value));
}

void Te3SOAPParamList::TBatch::Finish() {
    if (stages_) {
        for (auto& [i, stage] : stages_->Of) {
            auto attributes = std::make_unique<TStringList>();
            for (TStagedAttribute& a : stage.Items)
                if (a.Live)
                    attributes->Add(std::move(a.Name) + '=' + a.Value);
            list_.items_[i].Attributes = std::move(attributes);
        }
        stages_.reset();
    }
    index_.reset();
    DropRemoved();
}

void Te3SOAPParamList::TBatch::DropRemoved() noexcept {
    if (std::exchange(removed_, false))
        std::erase_if(list_.items_, [](const TEntry& e) { return e.Removed; });
}

// ---- Te3SOAPParser ----

Te3SOAPParser::~Te3SOAPParser() {
    if (WorkDir.empty())
        return;
    try {
        DeleteFolderTree(ExcludeTrailingPathDelimiter(WorkDir), true);
    } catch (const std::exception&) {
        // A folder that cannot be removed now is removed with the stale work folders.
    }
}

void Te3SOAPParser::Assign(const Te3SOAPParser* source) {
    if (source == nullptr || source == this)
        return;
    MethodName = source->MethodName;
    Params.Assign(source->Params);
    FaultString = source->FaultString;
    ReturnValue = source->ReturnValue;
    ServerUserID = source->ServerUserID;
    IsResponse = source->IsResponse;
    Namespace = source->Namespace;
    RequestID = source->RequestID;
    Multipart = source->Multipart;
    Boundary = source->Boundary;
    AttachmentFile = source->AttachmentFile;
    WorkDir = source->WorkDir;
}

void Te3SOAPParser::Clear(bool withSessionId) {
    MethodName.clear();
    Params.Clear();
    FaultString.clear();
    ReturnValue.clear();
    Boundary.clear();
    AttachmentFile.clear();
    IsResponse = false;
    Multipart = false;
    if (withSessionId)
        ServerUserID.clear();
}

void Te3SOAPParser::SetParam(std::string_view name, std::string_view value) {
    Params.SetValue(name, value);
}

const std::string& Te3SOAPParser::GetParam(std::string_view name) const {
    return Params.ValueOf(name);
}

void Te3SOAPParser::SetParamAttribute(std::string_view name, std::string_view attribute,
                                      std::string_view value) {
    Params.SetAttribute(name, attribute, value);
}

std::string Te3SOAPParser::GetParamAttribute(std::string_view name,
                                             std::string_view attribute) const {
    return Params.GetAttribute(name, attribute);
}

void Te3SOAPParser::SetReturn(std::string_view value) {
    ReturnValue = value;
    IsResponse = true;
}

void Te3SOAPParser::SetMethodName(std::string_view name) {
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
        name.back() == name.front())
        name = name.substr(1, name.size() - 2);
    MethodName = name;
}

bool Te3SOAPParser::IsMethod(std::string_view name) const {
    std::string_view method = MethodName;
    const std::size_t slash = method.rfind('/');
    if (slash != std::string_view::npos)
        method = method.substr(slash + 1);
    return method == name || SameText(method, name);
}

void Te3SOAPParser::SetMultipart(bool on) {
    Multipart = on;
    if (!on)
        Boundary.clear();
    else if (Boundary.empty())
        Boundary = DefaultMimeBoundary;
}

void Te3SOAPParser::SetAttachment(const std::string& file, bool asResponse) {
    AttachmentFile = file;
    SetMultipart(!file.empty());
    if (!file.empty())
        SetParamAttribute(asResponse ? "rattachment" : "attachment", "href",
                          "cid:" + ExtractFileBaseName(file));
}

const std::string& Te3SOAPParser::GetWorkDir() {
    if (WorkDir.empty()) {
        const std::string base = GetWorkTempDir();
        if (!DirectoryExists(base) && !ForceDirectories(base))
            throw EInOutError("Cannot create the folder \"" + base + "\"");
        const std::string folder = CreateUniqueWorkFolder(base);
        if (folder.empty())
            throw EInOutError("Cannot create a work folder in \"" + base + "\"");
        WorkDir = IncludeTrailingPathDelimiter(folder);
    }
    return WorkDir;
}

std::string Te3SOAPParser::StripPrefix(std::string_view name) {
    const std::size_t colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

std::string Te3SOAPParser::ExtractAttachmentName(std::string_view contentId) {
    const std::size_t slash = contentId.rfind('/');
    return std::string(slash == std::string_view::npos ? contentId : contentId.substr(slash + 1));
}

// ---- writing ----

namespace {

bool IsGatewayDialect(const std::string& ns) {
    return SameText(ns, GatewayServiceNamespace);
}

TXMLTag* AddTyped(TXMLTag* parent, std::string_view name, std::string_view value) {
    TXMLTag* tag = parent->AddTag(name, value);
    tag->AddAttribute("xsi:type", "xsd:string");
    return tag;
}

} // namespace

bool Te3SOAPParser::ReadFileBytes(const std::string& path, std::string& bytes) {
    bytes.clear();
    if (path.empty() || !FileExists(path))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

namespace {

// Blank once escaped: bytes up to the space other than the line breaks, which escaping turns
// into character references. The document writer leaves such a value out.
bool IsBlankLeafValue(std::string_view value) {
    const auto blankByte = [](char c) {
        return static_cast<unsigned char>(c) <= ' ' && c != '\r' && c != '\n';
    };
    return value.empty() ||
           (blankByte(value.front()) && std::all_of(value.begin(), value.end(), blankByte));
}

// A value with the length of its escaped text (0 when it is left out).
struct TAnswerValue {
    std::string_view Text;
    std::size_t Escaped;
};

TAnswerValue LeafValue(std::string_view text) {
    return {text, IsBlankLeafValue(text) ? 0 : XMLEscapedSize(text)};
}

// The answer's text laid out by one set of steps run twice: once to count its bytes, once to
// write them into a string of that size.
template <bool Write>
struct TAnswerLayout {
    char* Out = nullptr;
    std::size_t Size = 0;

    void Put(std::string_view text) {
        if constexpr (Write) {
            if (!text.empty()) // an empty view may have no bytes at all
                std::memcpy(Out + Size, text.data(), text.size());
        }
        Size += text.size();
    }
    void PutEscaped(const TAnswerValue& value) {
        if (value.Escaped == 0)
            return;
        if constexpr (Write) {
            if (value.Escaped == value.Text.size())
                std::memcpy(Out + Size, value.Text.data(), value.Text.size());
            else
                WriteXMLEscaped(Out + Size, value.Text);
        }
        Size += value.Escaped;
    }
    // A leaf as the document writer lays it out.
    void Leaf(std::string_view name, std::string_view attributes, const TAnswerValue& value) {
        Put("\r\n            <");
        Put(name);
        Put(attributes);
        Put(">");
        PutEscaped(value);
        Put("</");
        Put(name);
        Put(">");
    }
};

// The start of every answer up to the namespaces that depend on the service.
const std::string& ResponseHead() {
    static const std::string head =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") +
        SoapEnvelopeNamespace + "\" xmlns:xsd=\"" + XMLSchemaNamespace + "\" xmlns:xsi=\"" +
        XMLSchemaInstanceNamespace + "\" xmlns:SOAP-ENC=\"" + SoapEncodingNamespace + '"';
    return head;
}

const std::string& GatewayTypesAttribute() {
    static const std::string attribute = std::string(" xmlns:p=\"") + GatewayTypesNamespace + '"';
    return attribute;
}

struct TResponseParts {
    bool Gateway;
    std::string_view Method;
    TAnswerValue Namespace, User, Request, Return;
};

// The envelope up to the method's element (its name `method` + `suffix`) and its opening tag.
template <bool Write>
void OpenMethod(TAnswerLayout<Write>& l, bool gateway, std::string_view method,
                std::string_view suffix, const TAnswerValue& ns) {
    l.Put(ResponseHead());
    if (gateway)
        l.Put(GatewayTypesAttribute());
    l.Put(">\r\n    <SOAP-ENV:Body>\r\n        <m:");
    l.Put(method);
    l.Put(suffix);
    l.Put(" xmlns:m=\"");
    l.PutEscaped(ns);
    l.Put("\">");
}

// The method element's closing tag and the envelope's end.
template <bool Write>
void CloseMethod(TAnswerLayout<Write>& l, std::string_view method, std::string_view suffix) {
    l.Put("\r\n        </m:");
    l.Put(method);
    l.Put(suffix);
    l.Put(">\r\n    </SOAP-ENV:Body>\r\n  </SOAP-ENV:Envelope>");
}

template <bool Write>
void LayResponse(TAnswerLayout<Write>& l, const TResponseParts& r) {
    constexpr std::string_view typed = " xsi:type=\"xsd:string\"";
    OpenMethod(l, r.Gateway, r.Method, "Response", r.Namespace);
    if (r.Gateway) {
        l.Leaf("p:ServerUserID", {}, r.User);
        l.Leaf("p:RequestID", {}, r.Request);
    } else {
        l.Leaf("ServerUserID", typed, r.User);
        l.Leaf("RequestID", typed, r.Request);
    }
    l.Leaf("return", typed, r.Return);
    CloseMethod(l, r.Method, "Response");
}

struct TRequestParts {
    bool Gateway;
    std::string_view Method;
    TAnswerValue Namespace, User, Request;
    std::vector<std::pair<std::string_view, TAnswerValue>> Params;
};

template <bool Write>
void LayRequest(TAnswerLayout<Write>& l, const TRequestParts& r) {
    constexpr std::string_view typed = " xsi:type=\"xsd:string\"";
    OpenMethod(l, r.Gateway, r.Method, "", r.Namespace);
    if (!r.Gateway) {
        l.Leaf("ServerUserID", typed, r.User);
        l.Leaf("RequestID", typed, r.Request);
    }
    for (const auto& [name, value] : r.Params) {
        if (r.Gateway) {
            // "p:" and the name as one tag name.
            l.Put("\r\n            <p:");
            l.Put(name);
            l.Put(">");
            l.PutEscaped(value);
            l.Put("</p:");
            l.Put(name);
            l.Put(">");
        } else {
            l.Leaf(name, typed, value);
        }
    }
    CloseMethod(l, r.Method, "");
}

template <typename Parts, typename Lay>
std::string LaidOut(const Parts& parts, Lay lay) {
    TAnswerLayout<false> count;
    lay(count, parts);
    std::string out(count.Size, '\0');
    TAnswerLayout<true> write{out.data()};
    lay(write, parts);
    return out;
}

} // namespace

// A request whose parameters carry no attributes (every request a client sends) is written
// straight into one string of its size: an uploaded file is its largest parameter. Same text
// as BuildTreeEnvelope.
std::string Te3SOAPParser::BuildRequestEnvelope() const {
    TRequestParts parts{IsGatewayDialect(Namespace), MethodName,
                        {Namespace, XMLEscapedSize(Namespace)},
                        LeafValue(ServerUserID), LeafValue(RequestID), {}};
    parts.Params.reserve(static_cast<std::size_t>(Params.Count()));
    for (int i = 0; i < Params.Count(); ++i)
        parts.Params.emplace_back(Params.Names(i), LeafValue(Params.ValueFromIndex(i)));
    return LaidOut(parts, [](auto& l, const TRequestParts& r) { LayRequest(l, r); });
}

// Every answer of a request is a response: written straight into one string of its size instead
// of through a document tree. Same text as BuildTreeEnvelope.
std::string Te3SOAPParser::BuildResponseEnvelope() const {
    // The namespace is written even when blank (it is an attribute, not a leaf).
    const TResponseParts parts{IsGatewayDialect(Namespace), MethodName,
                               {Namespace, XMLEscapedSize(Namespace)},
                               LeafValue(ServerUserID), LeafValue(RequestID), LeafValue(ReturnValue)};
    return LaidOut(parts, [](auto& l, const TResponseParts& r) { LayResponse(l, r); });
}

bool Te3SOAPParser::HasParamAttributes() const { return Params.HasAttributes(); }

std::string Te3SOAPParser::BuildEnvelope() {
    if (IsResponse && FaultString.empty())
        return BuildResponseEnvelope();
    if (!IsResponse && FaultString.empty() && !HasParamAttributes())
        return BuildRequestEnvelope();
    return BuildTreeEnvelope();
}

std::string Te3SOAPParser::BuildTreeEnvelope() const {
    const bool gateway = IsGatewayDialect(Namespace);
    TXMLSimpleDocument doc;
    doc.SetUTF8();
    TXMLTag* envelope = doc.CreateRoot("SOAP-ENV:Envelope");
    envelope->AddAttribute("xmlns:SOAP-ENV", SoapEnvelopeNamespace);
    envelope->AddAttribute("xmlns:xsd", XMLSchemaNamespace);
    envelope->AddAttribute("xmlns:xsi", XMLSchemaInstanceNamespace);
    envelope->AddAttribute("xmlns:SOAP-ENC", SoapEncodingNamespace);
    if (gateway)
        envelope->AddAttribute("xmlns:p", GatewayTypesNamespace);
    TXMLTag* body = envelope->AddTag("SOAP-ENV:Body");

    if (!FaultString.empty()) {
        TXMLTag* fault = body->AddTag("SOAP-ENV:Fault");
        fault->AddTag("faultcode", "SOAP-ENV:Server." + MethodName);
        fault->AddTag("faultstring", FaultString);
        fault->AddTag("faultactor", ServerUserID);
    } else if (IsResponse) {
        TXMLTag* response = body->AddTag("m:" + MethodName + "Response");
        response->AddAttribute("xmlns:m", Namespace);
        if (gateway) {
            response->AddTag("p:ServerUserID", ServerUserID);
            response->AddTag("p:RequestID", RequestID);
        } else {
            AddTyped(response, "ServerUserID", ServerUserID);
            AddTyped(response, "RequestID", RequestID);
        }
        AddTyped(response, "return", ReturnValue);
    } else {
        TXMLTag* method = body->AddTag("m:" + MethodName);
        method->AddAttribute("xmlns:m", Namespace);
        if (!gateway) {
            AddTyped(method, "ServerUserID", ServerUserID);
            AddTyped(method, "RequestID", RequestID);
        }
        for (int i = 0; i < Params.Count(); ++i) {
            const std::string& name = Params.Names(i);
            TXMLTag* param = gateway ? method->AddTag("p:" + name, Params.ValueFromIndex(i))
                                     : AddTyped(method, name, Params.ValueFromIndex(i));
            for (int a = 0; a < Params.AttributeCount(name); ++a)
                param->SetAttribute(Params.GetAttributeName(name, a),
                                    Params.GetAttributeValue(name, a));
        }
    }
    return doc.GetXML();
}

std::string Te3SOAPParser::BuildMessage() {
    Body.clear();
    const std::string envelope = BuildEnvelope();
    if (!Multipart) {
        Body = envelope;
        return Body;
    }
    if (Boundary.empty())
        Boundary = DefaultMimeBoundary;
    Body += "--" + Boundary + "\r\n";
    Body += "Content-Type: text/xml\r\n";
    Body += std::string("Content-ID: <") + GatewayEnvelopeContentId + ">\r\n";
    Body += "Content-Length: " + IntToStr(static_cast<std::int64_t>(envelope.size())) + "\r\n\r\n";
    Body += envelope;
    // The line break before "--" belongs to the delimiter: the part is the envelope alone.
    Body += "\r\n--" + Boundary + "\r\n";
    Body += "Content-Type: application/binary\r\n";
    Body += "Content-transfer-encoding: binary\r\n";
    Body += "Content-ID: <" + ExtractFileBaseName(AttachmentFile) + ">\r\n";
    std::string bytes;
    if (ReadFileBytes(AttachmentFile, bytes)) {
        Body += "Content-Length: " + IntToStr(static_cast<std::int64_t>(bytes.size())) + "\r\n\r\n";
        Body += bytes;
    } else {
        Body += "Content-Length: 0\r\n\r\n";
    }
    // The closing delimiter is written in every case, so the body is always complete MIME.
    Body += "\r\n--" + Boundary + "--\r\n";
    return Body;
}

std::string Te3SOAPParser::MultipartContentType() const {
    return std::string("multipart/related; type=\"text/xml\"; start=\"<") + GatewayEnvelopeContentId +
           ">\"; boundary=\"" + (Boundary.empty() ? std::string(DefaultMimeBoundary) : Boundary) + "\"";
}

// ---- reading ----

namespace {

std::vector<TXMLTag*> ChildElements(const TXMLTag& parent) {
    std::vector<TXMLTag*> elements;
    for (const auto& child : parent.Children)
        if (child->GetKind() == 4)
            elements.push_back(static_cast<TXMLTag*>(child.get()));
    return elements;
}

double ThreadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Steps of a reading between two looks at its time and at the stop.
constexpr std::size_t kStepsPerLook = 4096;

// What one reading has spent of its budget (TEnvelopeBudget): raises ESOAPError once it is
// past it, or once the reading is to end.
class TReadMeter {
public:
    TReadMeter(const TEnvelopeBudget& budget, std::size_t textBytes)
        : cancel_(budget.Cancel),
          memoryLimit_(std::max(budget.MemoryFloor, textBytes * budget.MemoryPerByte)),
          cpuLimit_(budget.CpuFloorSeconds +
                    static_cast<double>(textBytes) /
                        static_cast<double>(std::max<std::size_t>(1, budget.BytesPerCpuSecond))) {
        LookAtStop();
    }

    // Memory the reading holds from now on.
    void Charge(std::size_t bytes) {
        used_ += bytes;
        if (used_ > memoryLimit_)
            Refuse(SOAPEnvelopeOverMemory);
    }
    // Memory it no longer holds (a reading given up for another).
    void ReleaseAll() { used_ = 0; }
    // One step of work; every kStepsPerLook steps the stop and the time are looked at.
    void Step() {
        if (++steps_ == kStepsPerLook) {
            steps_ = 0;
            Look();
        }
    }
    // The stop, then the time. The clock, a system call, starts at the first look: a reading of
    // fewer steps never reads it, and the steps before it are too few to count. Out of the
    // readers' loops, which it would only make longer.
    [[gnu::noinline]] void Look() {
        LookAtStop();
        const double now = ThreadCpuSeconds();
        if (cpuStart_ < 0)
            cpuStart_ = now;
        else if (now - cpuStart_ > cpuLimit_)
            Refuse(SOAPEnvelopeOverTime);
    }
    void LookAtStop() const {
        if (cancel_ && cancel_->load(std::memory_order_relaxed))
            Refuse(SOAPReadingStopped);
    }
    // Out of the readers' loops, which it would only make longer.
    [[noreturn, gnu::noinline, gnu::cold]] static void Refuse(const char* why) { throw ESOAPError(why); }

private:
    const std::atomic<bool>* cancel_;
    std::size_t memoryLimit_;
    double cpuLimit_;
    double cpuStart_ = -1;
    std::size_t used_ = 0;
    std::size_t steps_ = 0;
};

// Room for one more entry in a list the reading fills, charged when the list grows: the old room
// stays charged, as both are held while the entries move.
template <typename T>
[[gnu::noinline]] void GrowCharged(std::vector<T>& list, TReadMeter& meter) {
    const std::size_t room = std::max<std::size_t>(16, list.capacity() * 2);
    meter.Charge(room * sizeof(T));
    list.reserve(room);
}

template <typename T>
void RoomForOne(std::vector<T>& list, TReadMeter& meter) {
    if (list.size() == list.capacity())
        GrowCharged(list, meter);
}

// What a parameter and a parameter's attribute cost once read, beside the reader's own entry:
// the parameter list's entry, the batch's staged entry and its index entry.
constexpr std::size_t kParamBytes = 256;
constexpr std::size_t kParamAttributeBytes = 256;
// What a node of the document tree costs with what is made of it.
constexpr std::size_t kTreeNodeBytes = 512;

} // namespace

namespace {

// The plain form of an envelope as clients write it, read without a document tree: elements,
// quoted attributes, text without line breaks, an XML declaration, whitespace between tags.
// Anything else (comments, instructions, CDATA, line breaks inside a value or an attribute,
// bytes that are not UTF-8, elements below the parameters) is left to the document reader, so
// what this reader accepts reads exactly as the document reader reads it.
struct PlainAttribute {
    std::string_view Name;
    std::string_view Local; // after the name's first ":"
    std::string_view Raw;   // still escaped
};

// An element of the plain form; elements and attributes are kept in two lists in document
// order, an element's attributes side by side, its children linked from the first.
struct PlainElement {
    std::string_view Name;
    std::string_view Local;
    std::string_view Raw; // the text of a leaf, still escaped
    std::uint32_t FirstAttribute = 0;
    std::uint32_t AttributeCount = 0;
    std::int32_t FirstChild = -1;
    std::int32_t NextSibling = -1;
};

struct PlainTree {
    std::vector<PlainElement> Elements; // the root first
    std::vector<PlainAttribute> Attributes;
};

// Envelope, Body, method, parameter: a parameter holds text only.
constexpr int kPlainLeafDepth = 3;
// A thread keeps the room of its lists between requests up to this many entries each; a larger
// envelope's room is given back after it.
constexpr std::size_t kPlainKeptEntries = 256;

bool IsPlainSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

bool IsPlainDelimiter(char c) {
    return c == '<' || c == '>' || c == '!' || c == '?' || c == '/' || c == '=';
}

// UTF-8 check that passes ASCII 32 bytes at a time: requests are nearly all ASCII, and an
// ASCII byte never continues a sequence, so the check may start at the first other byte.
bool IsPlainUtf8(std::string_view text) {
    constexpr std::uint64_t high = 0x8080808080808080ull;
    std::size_t i = 0;
    std::uint64_t w[4];
    for (; i + sizeof w <= text.size(); i += sizeof w) {
        std::memcpy(w, text.data() + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3]) & high)
            break;
    }
    for (; i + 8 <= text.size(); i += 8) {
        std::memcpy(w, text.data() + i, 8);
        if (w[0] & high)
            break;
    }
    return IsValidUtf8(text.substr(i));
}

// What one look over an envelope found: bytes that are not ASCII, line breaks.
struct TPlainBytes {
    bool NotAscii = false;
    bool LineBreaks = false;
};

#if defined(__GNUC__)
// 16 bytes at a time where the compiler has vector types.
using TPlainBlock = unsigned char __attribute__((vector_size(16)));

TPlainBytes LookOverPlainBytes(std::string_view text) {
    TPlainBlock high{}, breaks{};
    std::size_t i = 0;
    for (; i + sizeof(TPlainBlock) <= text.size(); i += sizeof(TPlainBlock)) {
        TPlainBlock v;
        std::memcpy(&v, text.data() + i, sizeof v);
        high |= v;
        breaks |= reinterpret_cast<TPlainBlock>((v == '\r') | (v == '\n'));
    }
    std::uint64_t h[2], b[2];
    std::memcpy(h, &high, sizeof h);
    std::memcpy(b, &breaks, sizeof b);
    TPlainBytes found{((h[0] | h[1]) & 0x8080808080808080ull) != 0, (b[0] | b[1]) != 0};
    for (; i < text.size(); ++i) {
        const char c = text[i];
        found.NotAscii |= static_cast<unsigned char>(c) >= 0x80;
        found.LineBreaks |= c == '\r' || c == '\n';
    }
    return found;
}
#else
TPlainBytes LookOverPlainBytes(std::string_view text) {
    TPlainBytes found;
    for (const char c : text) {
        found.NotAscii |= static_cast<unsigned char>(c) >= 0x80;
        found.LineBreaks |= c == '\r' || c == '\n';
    }
    return found;
}
#endif

// The name's bytes at `at`, compared exactly eight at a time.
bool SameBytes(const char* at, std::string_view name) {
    std::size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, at + i, 8);
        std::memcpy(&y, name.data() + i, 8);
        if (x != y)
            return false;
    }
    for (; i < name.size(); ++i)
        if (at[i] != name[i])
            return false;
    return true;
}

// What a byte is to a name: 0 part of it, 1 its end (blanks and delimiters), 2 a colon.
constexpr std::array<std::uint8_t, 256> kPlainNameByte = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (const char c : std::string_view(" \t\r\n<>!?/=", 11))
        kinds[static_cast<unsigned char>(c)] = 1;
    kinds[0] = 1;
    kinds[static_cast<unsigned char>(':')] = 2;
    return kinds;
}();

// The attribute names of the element being read, for the check that none comes twice (in any
// ASCII case): a few compared one by one, more through a hash set of their places in the text,
// so that an element with very many attributes is read in time linear in them.
class TAttributeNames {
public:
    TAttributeNames(std::string_view text, TReadMeter& meter) : text_(text), meter_(meter) {}

    // A new element.
    void Clear() {
        if (count_ > few_.size())
            ClearSet();
        count_ = 0;
    }
    // False when the element has the name already.
    bool Add(std::string_view name) {
        if (count_ < few_.size()) {
            for (std::size_t i = 0; i < count_; ++i)
                if (SameNameAnyCase(few_[i], name))
                    return false;
            few_[count_++] = name;
            return true;
        }
        return AddBeyondFew(name);
    }

private:
    [[gnu::noinline]] void ClearSet() {
        // A large set is given back: the next element that needs one grows its own.
        if (slots_.size() > kKeptSlots)
            std::vector<std::uint32_t>().swap(slots_);
        else
            std::fill(slots_.begin(), slots_.end(), 0);
    }
    [[gnu::noinline]] bool AddBeyondFew(std::string_view name) {
        meter_.Step(); // the reader counts an element's first few with the element
        if (count_ == few_.size()) {
            Grow(4 * few_.size());
            for (const std::string_view n : few_)
                Insert(n);
        } else if ((count_ + 1) * 2 > slots_.size()) {
            Grow(slots_.size() * 2);
        }
        if (!Insert(name))
            return false;
        ++count_;
        return true;
    }

    // Slots kept from one element to the next; a larger set is given back.
    static constexpr std::size_t kKeptSlots = 1024;

    // The name whose place (its offset + 1) a slot holds.
    std::string_view NameAt(std::uint32_t slot) const {
        const std::size_t start = slot - 1;
        std::size_t end = start;
        while (kPlainNameByte[static_cast<unsigned char>(text_.data()[end])] != 1)
            ++end; // the text's closing zero ends the last name
        return text_.substr(start, end - start);
    }
    bool Insert(std::string_view name) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = CaseBlindHash(name) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == 0) {
                slots_[i] = static_cast<std::uint32_t>(name.data() - text_.data() + 1);
                return true;
            }
            if (SameNameAnyCase(NameAt(slots_[i]), name))
                return false;
        }
    }
    void Grow(std::size_t size) {
        size = std::max(size, slots_.size());
        if (size > charged_) {
            meter_.Charge(size * sizeof(std::uint32_t));
            charged_ = size;
        }
        std::vector<std::uint32_t> old(size, 0);
        old.swap(slots_);
        for (const std::uint32_t slot : old)
            if (slot != 0)
                Insert(NameAt(slot));
    }

    std::string_view text_;
    TReadMeter& meter_;
    std::array<std::string_view, 8> few_{};
    std::size_t count_ = 0;
    std::vector<std::uint32_t> slots_; // a power of two of them, at most half full; 0: empty
    std::size_t charged_ = 0;          // the most slots charged so far
};

class PlainReader {
public:
    // A string's text: its closing zero ends the last name without a look at the length.
    PlainReader(const std::string& text, PlainTree& tree, TReadMeter& meter)
        : t_(text), tree_(tree), meter_(meter), names_(t_, meter) {}

    bool Read() {
        if (t_.size() > MaxXMLInputSize)
            return false;
        const TPlainBytes bytes = LookOverPlainBytes(t_);
        if (bytes.NotAscii && !IsPlainUtf8(t_))
            return false;
        // A text without line breaks has none in its values: no value is looked at for them.
        lineBreaks_ = bytes.LineBreaks;
        SkipSpace();
        if (AtTag('?') && !Declaration())
            return false;
        SkipSpace();
        RoomForOne(tree_.Elements, meter_);
        tree_.Elements.emplace_back();
        if (!Element(0, 0))
            return false;
        SkipSpace();
        return p_ == t_.size();
    }

private:
    // "<" and then `c` at the reading place.
    bool AtTag(char c) const { return p_ + 1 < t_.size() && t_[p_] == '<' && t_[p_ + 1] == c; }
    bool AtChar(char c) const { return p_ < t_.size() && t_[p_] == c; }
    void SkipSpace() {
        while (p_ < t_.size() && IsPlainSpace(t_[p_]))
            ++p_;
    }
    bool HasBreak(std::string_view text) const { return lineBreaks_ && HasLineBreak(text); }
    // The text from `from` up to `to`, both within it: without the checks of substr, which keep
    // it from being inlined in the reading loops.
    std::string_view Slice(std::size_t from, std::size_t to) const { return {t_.data() + from, to - from}; }
    // Where `c` comes next from `from` on; npos when nowhere.
    std::size_t Find(char c, std::size_t from) const {
        if (from >= t_.size())
            return std::string_view::npos;
        const void* at = std::memchr(t_.data() + from, c, t_.size() - from);
        return at ? static_cast<std::size_t>(static_cast<const char*>(at) - t_.data()) : std::string_view::npos;
    }

    bool Name(std::string_view& name, std::string_view& local) {
        const std::size_t start = p_;
        if (p_ >= t_.size() || t_[p_] == '"' || t_[p_] == '\'')
            return false;
        std::size_t colon = std::string_view::npos;
        const char* const data = t_.data(); // data[t_.size()] is the zero, a name end
        std::size_t p = p_;
        for (;;) {
            while (kPlainNameByte[static_cast<unsigned char>(data[p])] == 0)
                ++p;
            if (kPlainNameByte[static_cast<unsigned char>(data[p])] == 1)
                break;
            if (colon == std::string_view::npos)
                colon = p;
            ++p;
        }
        p_ = p;
        name = Slice(start, p);
        local = colon == std::string_view::npos ? name : Slice(colon + 1, p);
        return !name.empty();
    }

    // An attribute of the element being read, kept in the list when `keep` (the attributes of
    // the parameters; the others are only checked).
    bool Attribute(bool keep) {
        PlainAttribute a;
        if (!Name(a.Name, a.Local))
            return false;
        SkipSpace();
        if (!AtChar('='))
            return false;
        ++p_;
        SkipSpace();
        if (p_ >= t_.size() || (t_[p_] != '"' && t_[p_] != '\''))
            return false;
        const char quote = t_[p_++];
        const std::size_t close = Find(quote, p_);
        if (close == std::string_view::npos)
            return false;
        a.Raw = Slice(p_, close);
        p_ = close + 1;
        if (HasBreak(a.Raw))
            return false;
        if (!names_.Add(a.Name))
            return false; // refused by the document reader
        if (keep) {
            meter_.Charge(kParamAttributeBytes);
            RoomForOne(tree_.Attributes, meter_);
            tree_.Attributes.push_back(a);
        }
        return true;
    }

    // "<?xml" attributes "?>"; other instructions go to the document reader.
    bool Declaration() {
        p_ += 2;
        std::string_view name, local;
        if (!Name(name, local) || !SameText(name, "xml"))
            return false;
        // Its attributes are only checked.
        names_.Clear();
        for (;;) {
            SkipSpace();
            if (AtChar('?')) {
                ++p_;
                SkipSpace();
                if (!AtChar('>'))
                    return false;
                ++p_;
                return true;
            }
            if (!Attribute(false))
                return false;
        }
    }

    // Text up to the next "<".
    bool Text(std::string_view& text) {
        // Mostly a short value or the blanks between two tags: looked at without a call.
        std::size_t lt = p_;
        const std::size_t inlineEnd = std::min(t_.size(), p_ + 16);
        while (lt < inlineEnd && t_[lt] != '<')
            ++lt;
        if (lt == inlineEnd)
            lt = Find('<', lt);
        if (lt == std::string_view::npos || lt >= t_.size())
            return false;
        text = Slice(p_, lt);
        p_ = lt;
        return true;
    }

    static bool AllSpace(std::string_view text) {
        for (char c : text)
            if (!IsPlainSpace(c))
                return false;
        return true;
    }

    // The element at the reading place into Elements[index]; its children are added after it.
    [[gnu::flatten]] bool Element(std::size_t index, int depth) {
        if (!AtChar('<'))
            return false;
        ++p_;
        std::string_view name, local;
        if (!Name(name, local))
            return false;
        meter_.Step();
        // Only a parameter's attributes are read into the message.
        const bool parameter = depth >= kPlainLeafDepth;
        if (parameter)
            meter_.Charge(kParamBytes);
        names_.Clear();
        const std::size_t firstAttribute = tree_.Attributes.size();
        bool empty = false;
        for (;;) {
            SkipSpace();
            if (AtChar('>')) {
                ++p_;
                break;
            }
            if (AtChar('/')) {
                ++p_;
                SkipSpace();
                if (!AtChar('>'))
                    return false;
                ++p_;
                empty = true;
                break;
            }
            if (!Attribute(parameter))
                return false;
        }
        {
            PlainElement& e = tree_.Elements[index];
            e.Name = name;
            e.Local = local;
            e.FirstAttribute = static_cast<std::uint32_t>(firstAttribute);
            e.AttributeCount = static_cast<std::uint32_t>(tree_.Attributes.size() - firstAttribute);
        }
        if (empty)
            return true;
        std::string_view text;
        if (!Text(text))
            return false;
        if (AtTag('/')) { // a leaf
            if (HasBreak(text))
                return false;
            tree_.Elements[index].Raw = text;
            return EndTag(name);
        }
        if (depth >= kPlainLeafDepth)
            return false;
        std::size_t last = index;
        for (;;) {
            if (!AllSpace(text))
                return false;
            if (AtTag('/'))
                return EndTag(name);
            if (p_ + 1 >= t_.size() || IsPlainSpace(t_[p_ + 1]) || IsPlainDelimiter(t_[p_ + 1]))
                return false; // a comment, an instruction, CDATA
            const std::size_t child = tree_.Elements.size();
            RoomForOne(tree_.Elements, meter_);
            tree_.Elements.emplace_back();
            if (last == index)
                tree_.Elements[index].FirstChild = static_cast<std::int32_t>(child);
            else
                tree_.Elements[last].NextSibling = static_cast<std::int32_t>(child);
            last = child;
            if (!Element(child, depth + 1))
                return false;
            if (!Text(text))
                return false;
        }
    }

    bool EndTag(std::string_view startName) {
        p_ += 2;
        // Mostly the start tag's name as written, up to the next name end.
        const std::size_t after = p_ + startName.size();
        if (after < t_.size() && SameBytes(t_.data() + p_, startName) &&
            kPlainNameByte[static_cast<unsigned char>(t_[after])] == 1) {
            p_ = after;
        } else {
            std::string_view name, local;
            if (!Name(name, local) || !SameNameAnyCase(name, startName))
                return false;
        }
        SkipSpace();
        if (!AtChar('>'))
            return false;
        ++p_;
        return true;
    }

    std::string_view t_;
    PlainTree& tree_;
    TReadMeter& meter_;
    TAttributeNames names_;
    std::size_t p_ = 0;
    bool lineBreaks_ = true;
};

// The element a FirstChild or NextSibling link names, or null at the end.
const PlainElement* PlainLinked(const PlainTree& tree, std::int32_t index) {
    return index < 0 ? nullptr : &tree.Elements[static_cast<std::size_t>(index)];
}

// The first child element of that local name (any case), or null.
const PlainElement* PlainChild(const PlainTree& tree, const PlainElement& parent,
                               std::string_view localName) {
    for (const PlainElement* child = PlainLinked(tree, parent.FirstChild); child;
         child = PlainLinked(tree, child->NextSibling))
        if (SameNameAnyCase(child->Local, localName))
            return child;
    return nullptr;
}

std::string PlainChildValue(const PlainTree& tree, const PlainElement& parent,
                            std::string_view localName) {
    const PlainElement* child = PlainChild(tree, parent, localName);
    return child ? XMLUnescape(child->Raw) : std::string();
}

// The lists of the envelope a thread is reading, kept for its next one.
PlainTree& ThreadPlainTree() {
    thread_local PlainTree tree;
    tree.Elements.clear();
    tree.Attributes.clear();
    return tree;
}

// Gives a large envelope's room back when the reading is over.
struct PlainTreeTrim {
    PlainTree& Tree;
    ~PlainTreeTrim() {
        if (Tree.Elements.capacity() > kPlainKeptEntries)
            std::vector<PlainElement>().swap(Tree.Elements);
        if (Tree.Attributes.capacity() > kPlainKeptEntries)
            std::vector<PlainAttribute>().swap(Tree.Attributes);
    }
};

} // namespace

namespace {

// The lists of the plain form into the message, as the document path below reads its tree.
bool ReadPlainEnvelope(Te3SOAPParser& m, const std::string& text, TReadMeter& meter) {
    PlainTree& tree = ThreadPlainTree();
    const PlainTreeTrim trim{tree};
    if (!PlainReader(text, tree, meter).Read() || tree.Elements[0].Local != "Envelope")
        return false;
    const PlainElement* body = PlainChild(tree, tree.Elements[0], "Body");
    if (body == nullptr)
        return true;
    Te3SOAPParamList::TBatch params(m.Params);
    for (const PlainElement* e = PlainLinked(tree, body->FirstChild); e; e = PlainLinked(tree, e->NextSibling)) {
        const PlainElement& element = *e;
        m.ServerUserID = PlainChildValue(tree, element, "ServerUserID");
        m.RequestID = PlainChildValue(tree, element, "RequestID");
        const std::string_view local = element.Local;
        if (local == "Fault") {
            m.FaultString = PlainChildValue(tree, element, "faultstring");
        } else if (local.size() >= 8 && SameNameAnyCase(local.substr(local.size() - 8), "Response")) {
            m.ReturnValue = PlainChildValue(tree, element, "return"); // SetReturn without a copy
            m.IsResponse = true;
        } else {
            m.MethodName = local;
            for (const PlainElement* c = PlainLinked(tree, element.FirstChild); c;
                 c = PlainLinked(tree, c->NextSibling)) {
                meter.Step();
                const PlainElement& param = *c;
                const std::string_view name = param.Local;
                if (SameNameAnyCase(name, "ServerUserID"))
                    continue;
                params.PutValue(name, XMLUnescape(param.Raw));
                for (std::uint32_t a = 0; a < param.AttributeCount; ++a) {
                    const PlainAttribute& attribute = tree.Attributes[param.FirstAttribute + a];
                    params.SetAttribute(name, attribute.Local, XMLUnescape(attribute.Raw));
                }
            }
        }
    }
    params.Finish();
    return true;
}

// The document of a text within what the meter has left: the reader's copy of the text and its
// lines, and its nodes, are charged before and while it reads.
std::unique_ptr<TXMLSimpleDocument> ReadDocumentWithin(const std::string& text, TReadMeter& meter) {
    // A line of the reader per line break at most, CR LF counted twice.
    const std::size_t breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                               static_cast<std::size_t>(std::count(text.begin(), text.end(), '\r'));
    meter.Charge(text.size() + (breaks + 1) * 2 * sizeof(std::size_t));
    TXMLParseWatch watch;
    std::size_t counted = 0;
    watch.Every = 256;
    watch.Check = [&](std::size_t nodes) {
        meter.Charge((nodes - counted) * kTreeNodeBytes);
        counted = nodes;
        meter.Look();
    };
    return ParseXMLText(text, watch);
}

// The document path for every text, as ReadPlainEnvelope reads the plain form.
void ReadTreeEnvelope(Te3SOAPParser& m, const std::string& text, TReadMeter& meter) {
    const std::unique_ptr<TXMLSimpleDocument> doc = ReadDocumentWithin(text, meter);
    if (!doc->Root || doc->Root->LocalName != "Envelope")
        throw ESOAPError("SOAP error: Wrong XML format in the SOAP response (\"" +
                         TextExcerpt(text) + "\")");
    const TXMLTag* body = doc->Root->FindTag("Body");
    if (body == nullptr)
        return;
    Te3SOAPParamList::TBatch params(m.Params);
    for (TXMLTag* element : ChildElements(*body)) {
        m.ServerUserID = element->GetTagValue("ServerUserID");
        m.RequestID = element->GetTagValue("RequestID");
        const std::string& local = element->LocalName;
        if (local == "Fault") {
            m.FaultString = element->GetTagValue("faultstring");
        } else if (local.size() >= 8 && SameText(local.substr(local.size() - 8), "Response")) {
            m.ReturnValue = element->GetTagValue("return"); // SetReturn without a copy
            m.IsResponse = true;
        } else {
            m.MethodName = local;
            for (const TXMLTag* param : ChildElements(*element)) {
                meter.Step();
                if (SameText(param->LocalName, "ServerUserID"))
                    continue;
                params.PutValue(param->LocalName, param->GetValue());
                for (const auto& attribute : param->Attributes)
                    params.SetAttribute(param->LocalName, attribute->LocalName, attribute->GetValue());
            }
        }
    }
    params.Finish();
}

} // namespace

std::string SessionIdAtStart(std::string_view start) {
    using TKind = TXMLStartPiece::TKind;
    constexpr std::string_view tag = "ServerUserID";
    TXMLStartReader reader(start);
    for (TXMLStartPiece piece = reader.Next(); piece.Kind != TKind::Cut; piece = reader.Next()) {
        if (piece.Kind != TKind::Start || piece.Local.size() != tag.size() ||
            !SameNameAnyCase(piece.Local, tag))
            continue;
        if (piece.SelfClosing)
            return {};
        // Its text, whole up to its own end tag: anything else inside names no id here.
        TXMLStartPiece text = reader.Next();
        if (text.Kind == TKind::End || (text.Kind == TKind::Cut && text.Text.starts_with("</")))
            return {};
        const TXMLStartPiece end = reader.Next();
        if (text.Kind != TKind::Text ||
            !(end.Kind == TKind::End || (end.Kind == TKind::Cut && end.Text.starts_with("</"))))
            return {};
        return XMLUnescape(text.Text);
    }
    return {};
}

bool Te3SOAPParser::ParsePlainEnvelope(const std::string& text) {
    TReadMeter meter(Budget, text.size());
    return ReadPlainEnvelope(*this, text, meter);
}

void Te3SOAPParser::CheckEnvelopeSize(std::size_t size) const {
    // The reader takes no larger text, whatever the path allows.
    const std::size_t bound =
        MaxEnvelopeBytes > 0 ? std::min(MaxEnvelopeBytes, MaxXMLInputSize) : MaxXMLInputSize;
    if (size > bound)
        throw ESOAPError("SOAP error: The envelope is larger than " + std::to_string(bound / 1024) +
                         " KB");
}

void Te3SOAPParser::ParseEnvelope(const std::string& text) {
    CheckEnvelopeSize(text.size());
    TReadMeter meter(Budget, text.size());
    if (ReadPlainEnvelope(*this, text, meter))
        return;
    meter.ReleaseAll(); // the plain reader's lists are given back
    ReadTreeEnvelope(*this, text, meter);
}

void Te3SOAPParser::ParseTreeEnvelope(const std::string& text) {
    CheckEnvelopeSize(text.size());
    TReadMeter meter(Budget, text.size());
    ReadTreeEnvelope(*this, text, meter);
}

std::unique_ptr<TXMLSimpleDocument> Te3SOAPParser::ReadDocument(const std::string& text) const {
    TReadMeter meter(Budget, text.size());
    return ReadDocumentWithin(text, meter);
}

} // namespace eqir
