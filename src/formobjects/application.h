#pragma once
/// The root of every form-object tree: the identity of the form, the server folder of its
/// files, quick references to the pages, the fee sheet and the document template. It loads a
/// tree from an XML file, resolves object paths (validation messages point at objects by path)
/// and lists the validations of a page.

#include "formobjects/form_object.h"
#include "platform/datetime.h"

#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class To3DocumentTemplate;
class To3Validation;

/// How a tree is being loaded.
enum TLoadMode { lmImport, lmNew, lmTemplate, lmDraft };

/// The application at the top of a form's tree; it refers to itself as Root.
class To3Application : public To3Object, public ITreeCounter {
public:
    /// A free-standing application; its first child is the "document" template.
    To3Application();
    ~To3Application() override;
    static const TClassInfo& StaticClass();

    const std::string& GetWorkDir() const { return WorkDir; }
    const std::string& GetFormType() const { return FormType; }
    const std::string& GetFormVersion() const { return FormVersion; }
    const std::string& GetSoftwareName() const { return SoftwareName; }
    const std::string& GetSoftwareVersion() const { return SoftwareVersion; }
    const std::string& GetReferenceNumber() const { return ReferenceNumber; }
    const std::string& GetLanguage() const { return Language; }
    const std::string& GetProceedingsLanguage() const { return ProceedingsLanguage; }
    const std::string& GetLocalize() const { return Localize; }
    const std::string& GetFormBuild() const { return FormBuild; }
    const std::string& GetFormTypeInt() const { return FormTypeInt; }
    const std::string& GetFormCode() const { return FormCode; }
    const std::string& GetCountryOfInstallation() const { return CountryOfInstallation; }
    TDateTime GetDateProduced() const { return DateProduced; }
    const std::string& GetFirstApplicant() const { return FirstApplicant; }
    bool GetDemoVersion() const { return DemoVersion; }
    To3Object* GetActivePage() const { return ActivePage.Get(); }
    To3Application* GetCurrentApplication() const;
    To3DocumentTemplate* GetDocumentTemplate() const;
    const std::string& GetCustomerId() const { return CustomerId; }
    const std::string& GetDTDFileName() const { return DTDFileName; }
    TLoadMode GetLoadMode() const { return LoadMode; }
    int GetTreeCounter() const { return TreeCounter; }
    bool GetDestroyTree() const { return DestroyTree; }
    To3Object* GetPages() const { return Pages.Get(); }
    To3Object* GetFees() const { return Fees.Get(); }
    To3Object* GetSubSets() const { return SubSets.Get(); }

    /// The folder of the form's files on the server, ending in "/".
    void SetWorkDir(const std::string& text) { WorkDir = text; }
    void SetFormType(const std::string& text) { FormType = text; }
    void SetFormVersion(const std::string& text) { FormVersion = text; }
    void SetSoftwareName(const std::string& text) { SoftwareName = text; }
    void SetSoftwareVersion(const std::string& text) { SoftwareVersion = text; }
    void SetReferenceNumber(const std::string& text) { ReferenceNumber = text; }
    void SetLanguage(const std::string& text) { Language = text; }
    void SetProceedingsLanguage(const std::string& text) { ProceedingsLanguage = text; }
    void SetLocalize(const std::string& text) { Localize = text; }
    void SetFormBuild(const std::string& text) { FormBuild = text; }
    void SetFormTypeInt(const std::string& text) { FormTypeInt = text; }
    void SetFormCode(const std::string& text) { FormCode = text; }
    void SetCountryOfInstallation(const std::string& text) { CountryOfInstallation = text; }
    void SetDateProduced(TDateTime value) { DateProduced = value; }
    /// Reports "first_applicant" when the text changes.
    void SetFirstApplicant(const std::string& text);
    void SetDemoVersion(bool flag) { DemoVersion = flag; }
    void SetCustomerId(const std::string& text) { CustomerId = text; }
    void SetDTDFileName(const std::string& text) { DTDFileName = text; }
    void SetLoadMode(TLoadMode mode) { LoadMode = mode; }
    /// Stores the page shown first when it differs.
    virtual void SetActivePage(To3Object* page);
    /// Stores the application paths are resolved from when their start object fails.
    void SetCurrentApplication(To3Application* application);

    /// Reads a tree file into the application. A file that does not parse raises; an error
    /// while the tree is read ends the reading with its message in `errorText`, keeping what
    /// was read so far.
    void LoadFromXmlFile(const std::string& fileName, bool valuesOnly, std::string& errorText);

    /// The object `path` designates from `start`, or nullptr; never raises. Uses no state of
    /// the application.
    static To3Object* ResolvePath(To3Object* start, std::string_view path, bool withTemplates);
    /// ResolvePath from `start`, then from the current application, then from this one.
    To3Object* FindObjectByPath(To3Object* start, std::string_view path, bool withTemplates);
    /// Every validation of the tree whose PageName is `pageName`, in pre-order. The objects
    /// stay in the tree.
    std::vector<To3Validation*> GetPageValidations(std::string_view pageName);
    /// Appends the validations for `pageName` of `object`'s subtree, in pre-order.
    static void CollectPageValidations(To3Object* object, std::string_view pageName,
                                       std::vector<To3Validation*>& list);

    int TakeTreeCounter() override { return TreeCounter++; }
    void Notify(To3Object* object, int code) override;
    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    std::string WorkDir;
    std::string FormType;
    std::string FormVersion;
    std::string SoftwareName;
    std::string SoftwareVersion;
    std::string ReferenceNumber;
    std::string Language;
    std::string ProceedingsLanguage;
    std::string Localize;
    std::string FormBuild;
    std::string FormTypeInt;
    std::string FormCode;
    std::string CountryOfInstallation;
    TDateTime DateProduced = 0;
    std::string FirstApplicant;
    bool DemoVersion = false;
    TObjectRef ActivePage;
    TObjectRef CurrentApplication;
    TObjectRef DocumentTemplate;
    std::string CustomerId;
    std::string DTDFileName;
    TLoadMode LoadMode = lmImport;
    int TreeCounter = 0;
    bool DestroyTree = false;
    TObjectRef Pages;
    TObjectRef Fees;
    TObjectRef SubSets;
};

/// The application at the root of `object`'s tree, or nullptr.
To3Application* RootApplication(const To3Object* object);
/// True while the application at the root of `object`'s tree is being destroyed: objects that
/// go with it tell nobody.
bool TreeIsGoing(const To3Object* object);

} // namespace eqir
