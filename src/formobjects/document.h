#pragma once
/// The documents attached to an application and the panels that describe how they are picked:
/// a document knows its file (in the application's work folder), the file's type by extension,
/// its page count and whether the PDF is encrypted or signed. File entities are the items of a
/// document collection, each holding one attached file.

#include "formobjects/collection.h"
#include "platform/string_list.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class To3FileCollectionItem;

/// Whether a PDF property of a document is known yet.
enum class TPdfState { No, Yes, Unknown };

/// The type of a file from its extension (any case): "xml", "txt", "tif", "zip", "jpg", or
/// "pdf" for ".pdf" and every other extension.
std::string FileTypeOf(std::string_view fileName);
/// The file whose pages count for a document or file entity of that name: "application-body.pdf"
/// for a ".pxml" name or the name "application-body.xml", else the name itself.
std::string PageCountFileName(const std::string& fileName);
/// A file name that may be joined to the work folder: letters A-Z and a-z, digits, "." and
/// "-" only, and not "." or "..".
bool IsSafeDocumentFileName(std::string_view fileName);
/// The message of a file name with another character.
extern const char* const FileNameCharactersMessage;

/// The template documents are made from; the application creates it under the name "document".
class To3DocumentTemplate : public To3CustomTemplate {
public:
    To3DocumentTemplate();
    static const TClassInfo& StaticClass();
    const TClassInfo& GetInstanceClass() const override;
    /// A document; its direct validations take the name of the page it lies on.
    To3Object* Clone(To3Object* newParent, To3Object* itemRoot) override;
};

/// One attached document.
class To3Document : public To3Object {
public:
    To3Document();
    ~To3Document() override;
    static const TClassInfo& StaticClass();

    const std::string& GetDocumentCode() const { return DocumentCode; }
    const std::string& GetDocDetail() const { return DocDetail; }
    int GetFromPage() const { return FromPage; }
    int GetToPage() const { return ToPage; }
    bool GetOtherDoc() const { return OtherDoc; }
    const std::string& GetFileName() const { return FileName; }
    const std::string& GetSourceFileName() const { return SourceFileName; }
    int GetPageCount() const { return PageCount; }
    const std::string& GetFileType() const { return FileType; }
    TPdfState GetEncryptedState() const { return EncryptedState; }
    TPdfState GetSignedState() const { return SignedState; }
    /// The stored name, or the one the panels of the file entity's template give.
    std::string GetDocumentName();
    /// Whether the PDF file is signed; inspects the file once and remembers the answer.
    bool GetIsPDFDigitallySigned();
    /// Whether the PDF file is encrypted; inspects the file once and remembers the answer.
    bool GetIsPDFEncrypted();

    void SetDocumentCode(const std::string& text);
    void SetDocDetail(const std::string& text);
    void SetFromPage(int value);
    void SetToPage(int value);
    void SetOtherDoc(bool flag) { OtherDoc = flag; }
    /// Takes the file name, its type and its page count from the work folder.
    void SetFileName(const std::string& text);
    void SetSourceFileName(const std::string& text) { SourceFileName = text; }
    void SetPageCount(int value) { PageCount = value; }
    void SetFileType(const std::string& text) { FileType = text; }
    void SetDocumentName(const std::string& text) { DocumentName = text; }

    /// An element "document" makes a new document from the application's template.
    To3Object* GetObjectForTag(const TXMLTag& element) override;
    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    /// Raises FileNameCharactersMessage for a file name with another character.
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    std::string DocumentCode;
    std::string DocDetail;
    int FromPage = 0;
    int ToPage = 0;
    bool OtherDoc = false;
    std::string DocumentName;
    std::string FileName;
    std::string SourceFileName;
    int PageCount = 0;
    std::string FileType;
    TPdfState EncryptedState = TPdfState::Unknown;
    TPdfState SignedState = TPdfState::Unknown;
};

/// A panel that lets the user pick documents of a code.
class To3DocumentCollectionPanel : public To3ControlPanel {
public:
    To3DocumentCollectionPanel();
    static const TClassInfo& StaticClass();

    const std::string& GetDocumentCode() const { return DocumentCode; }
    const std::string& GetSelectControl() const { return SelectControl; }
    const std::string& GetDetailControl() const { return DetailControl; }
    const std::string& GetFromControl() const { return FromControl; }
    const std::string& GetToControl() const { return ToControl; }
    const std::string& GetNameControl() const { return NameControl; }
    const std::string& GetRenameFileName() const { return RenameFileName; }
    const TStringList& GetDisableCodesList() const { return DisableCodesList; }
    const std::string& GetDocumentName() const { return DocumentName; }
    bool GetMultiple() const { return Multiple; }
    int GetGroupIndex() const { return GroupIndex; }
    const std::string& GetAdmissibleFileExtension() const { return AdmissibleFileExtension; }
    void SetDocumentCode(const std::string& text) { DocumentCode = text; }
    void SetSelectControl(const std::string& text) { SelectControl = text; }
    void SetDetailControl(const std::string& text) { DetailControl = text; }
    void SetFromControl(const std::string& text) { FromControl = text; }
    void SetToControl(const std::string& text) { ToControl = text; }
    void SetNameControl(const std::string& text) { NameControl = text; }
    void SetRenameFileName(const std::string& text) { RenameFileName = text; }
    /// Copies the list.
    void SetDisableCodesList(const TStringList& list) { DisableCodesList = list; }
    void SetDocumentName(const std::string& text) { DocumentName = text; }
    void SetMultiple(bool flag) { Multiple = flag; }
    void SetGroupIndex(int value) { GroupIndex = value; }
    void SetAdmissibleFileExtension(const std::string& text) { AdmissibleFileExtension = text; }

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    explicit To3DocumentCollectionPanel(const TClassInfo& cls);

    std::string DocumentCode;
    std::string SelectControl;
    std::string DetailControl;
    std::string FromControl;
    std::string ToControl;
    std::string NameControl;
    std::string RenameFileName;
    TStringList DisableCodesList;
    std::string DocumentName;
    bool Multiple = false;
    int GroupIndex = 0;
    std::string AdmissibleFileExtension;
};

/// A document collection panel of a structured (XML) application body.
class To3DocumentCollectionPatXML : public To3DocumentCollectionPanel {
public:
    To3DocumentCollectionPatXML();
    static const TClassInfo& StaticClass();

    const std::string& GetClaimsDetailControl() const { return ClaimsDetailControl; }
    const std::string& GetAbstractDetailControl() const { return AbstractDetailControl; }
    const std::string& GetDrawingsDetailControl() const { return DrawingsDetailControl; }
    void SetClaimsDetailControl(const std::string& text) { ClaimsDetailControl = text; }
    void SetAbstractDetailControl(const std::string& text) { AbstractDetailControl = text; }
    void SetDrawingsDetailControl(const std::string& text) { DrawingsDetailControl = text; }

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    std::string ClaimsDetailControl;
    std::string AbstractDetailControl;
    std::string DrawingsDetailControl;
};

/// One choice of a combo document panel; not a form object.
class To3DocumentCollectionComboItem : public TComponent {
public:
    To3DocumentCollectionComboItem();
    static const TClassInfo& StaticClass();

    std::string DocumentCode;
    std::string DocumentName;
    std::string RenameFileName;
    std::string AdmissibleFileExtension;
    bool Multiple = false;
    bool OtherDoc = false;
    TStringList DisableCodesList;
};

/// A document collection panel whose documents are chosen from a list of codes.
class To3DocumentCollectionCombo : public To3DocumentCollectionPanel {
public:
    To3DocumentCollectionCombo();
    ~To3DocumentCollectionCombo() override;
    static const TClassInfo& StaticClass();

    /// Lines DocumentCode with the item; the panel owns the items.
    const TStringList& GetComboItems() const { return ComboItems; }
    /// The item registered under `documentCode`, or nullptr.
    To3DocumentCollectionComboItem* FindComboItem(std::string_view documentCode) const;
    /// Registers a new item under its DocumentCode and owns it.
    To3DocumentCollectionComboItem*
    AddComboItem(std::unique_ptr<To3DocumentCollectionComboItem> item);

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    TStringList ComboItems;
    std::vector<std::unique_ptr<To3DocumentCollectionComboItem>> ownedItems_;
};

/// A button that previews a document from a page.
class To3DocumentPreviewButton : public To3ControlPanel {
public:
    To3DocumentPreviewButton();
    static const TClassInfo& StaticClass();

    const std::string& GetFromPageControl() const { return FromPageControl; }
    void SetFromPageControl(const std::string& text) { FromPageControl = text; }

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    std::string FromPageControl;
};

/// The template of the attached files of a document collection; its items are file entities
/// named after it with "_entity".
class To3FileCollectionItem : public To3CollectionItem {
public:
    To3FileCollectionItem();
    static const TClassInfo& StaticClass();

    const std::string& GetFilesFilter() const { return FilesFilter; }
    const std::string& GetOriginalFileNameControl() const { return OriginalFileNameControl; }
    const std::string& GetPageNumberControl() const { return PageNumberControl; }
    const std::string& GetFileExtensionControl() const { return FileExtensionControl; }
    const TStringList& GetDisableFileCollectionItemList() const {
        return DisableFileCollectionItemList;
    }
    void SetFilesFilter(const std::string& text) { FilesFilter = text; }
    void SetOriginalFileNameControl(const std::string& text) { OriginalFileNameControl = text; }
    void SetPageNumberControl(const std::string& text) { PageNumberControl = text; }
    void SetFileExtensionControl(const std::string& text) { FileExtensionControl = text; }
    /// Copies the list.
    void SetDisableFileCollectionItemList(const TStringList& list) {
        DisableFileCollectionItemList = list;
    }

    const TClassInfo& GetInstanceClass() const override;
    To3Object* Clone(To3Object* newParent, To3Object* itemRoot) override;
    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    std::string FilesFilter;
    std::string OriginalFileNameControl;
    std::string PageNumberControl;
    std::string FileExtensionControl;
    TStringList DisableFileCollectionItemList;
};

/// One attached file of a document collection.
class To3FileEntity : public To3Entity {
public:
    To3FileEntity();
    static const TClassInfo& StaticClass();

    To3FileCollectionItem* GetItem() const;
    void SetItem(To3FileCollectionItem* item);
    const std::string& GetFileName() const { return FileName; }
    const std::string& GetDocumentName() const { return DocumentName; }
    const std::string& GetSourceFileName() const { return SourceFileName; }
    int GetPageCount() const { return PageCount; }
    /// The number of direct children that are documents.
    int GetDocumentCount() const;
    /// Takes the file name and its page count from the work folder.
    void SetFileName(const std::string& text);
    void SetDocumentName(const std::string& text) { DocumentName = text; }
    void SetSourceFileName(const std::string& text) { SourceFileName = text; }
    void SetPageCount(int value) { PageCount = value; }

    /// Moves the entity and links it to its collection's template.
    void SetParent(To3Object* newParent) override;
    To3Object* GetObjectForTag(const TXMLTag& element) override;
    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    /// Item := the template of the parent collection named like this entity without "_entity".
    void LinkItem();

    TObjectRef Item;
    std::string FileName;
    std::string DocumentName;
    std::string SourceFileName;
    int PageCount = 0;
};

/// A repeating group of attached files.
class To3DocumentCollection : public To3Collection {
public:
    To3DocumentCollection();
    static const TClassInfo& StaticClass();

    /// The number of documents in the subtree.
    int GetDocumentCount() const;
    bool GetShowOriginalFileName() const { return ShowOriginalFileName; }
    void SetShowOriginalFileName(bool flag) { ShowOriginalFileName = flag; }

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    bool ShowOriginalFileName = false;
};

/// A panel holding one attached document (or several when Multiple).
class To3DocumentPanel : public To3ControlPanel {
public:
    To3DocumentPanel();
    ~To3DocumentPanel() override;
    static const TClassInfo& StaticClass();

    bool GetMultiple() const { return Multiple; }
    const std::string& GetFileCheckControl() const { return FileCheckControl; }
    const std::string& GetDocumentCode() const { return DocumentCode; }
    const std::string& GetFileExtension() const { return FileExtension; }
    const std::string& GetRenameFileName() const { return RenameFileName; }
    const std::string& GetFileNameControl() const { return FileNameControl; }
    const std::string& GetAttachControl() const { return AttachControl; }
    /// 1 when the subtree holds a document, else 0.
    int GetDocumentCount() const;
    void SetMultiple(bool flag) { Multiple = flag; }
    void SetFileCheckControl(const std::string& text) { FileCheckControl = text; }
    void SetDocumentCode(const std::string& text) { DocumentCode = text; }
    void SetFileExtension(const std::string& text) { FileExtension = text; }
    void SetRenameFileName(const std::string& text) { RenameFileName = text; }
    void SetFileNameControl(const std::string& text) { FileNameControl = text; }
    void SetAttachControl(const std::string& text) { AttachControl = text; }

    To3Object* GetObjectForTag(const TXMLTag& element) override;
    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    bool Multiple = false;
    std::string FileCheckControl;
    std::string DocumentCode;
    std::string FileExtension;
    std::string RenameFileName;
    std::string FileNameControl;
    std::string AttachControl;
};

/// The number of documents in `object`'s subtree (the object itself included).
int CountDocuments(const To3Object& object);

} // namespace eqir
