/*
 * Builds the address book's additional tab pages on the client from XML files named in the
 * configuration, and moves their control texts to and from a contact's national data.
 * ShowExtraTabs reads the listed files and calls BuildExtraTab for each one. BuildExtraTab creates
 * a sheet, a scroll box and the controls, and records each accepted control name in the list's
 * ExtraControls. ShowNationalData, CollectNationalData and ExtraControlChange then work over that
 * shared name list, so they see only controls built before them. Every name sent to the client or
 * used as an XML element passes IsControlName first.
 */
#include "reference/address_book/extra_tabs.h"

#include "app/session/user.h"
#include "foundation/config.h"
#include "foundation/xml_simple.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "reference/address_book/addr_data_list.h"
#include "reference/address_book/address_book_state.h"

#include <filesystem>

namespace eqir {

namespace {

constexpr const char* PageControl = "pcRole_Adiitional";

// Wraps a string as a Variant, the form every text output in this file takes.
Variant TabText(std::string value) {
    return Variant(std::move(value));
}

/// The values of the configuration's section, in order.
std::vector<std::string> TabFiles() {
    // Only the value to the right of each entry's "=" is kept and the entry names are ignored; an
    // empty or missing section gives no files.
    std::vector<std::string> files;
    TStringList entries(IniReadSection(GetConfFileName(), ExtraTabsSection));
    for (int i = 0; i < entries.Count(); ++i)
        files.push_back(entries.ValueFromIndex(i));
    return files;
}

/// A relative name is looked for in the configuration folder.
std::string TabFilePath(const std::string& name) {
    // For example "tabs/br.xml" becomes that name under the configuration folder, while an
    // absolute path is returned unchanged.
    const std::filesystem::path path(name);
    return path.is_absolute() ? name : (std::filesystem::path(GetConfigDir()) / path).string();
}

// Shared handler of every non-label control; it does nothing when the session has no address book
// or the book has no list.
void OnExtraChange(TServerUser& session) {
    if (TAddressBookState* book = AddressBookOf(session); book && book->AddrList)
        ExtraControlChange(*book->AddrList);
}

} // namespace

// ASCII only: "_tax1" passes, while "1tax", "" and any name with a space, a dot or a non-ASCII
// byte fail.
bool IsControlName(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

void ShowExtraTabs(TAddrDataList& list) {
    TUser& session = list.Session;
    const std::vector<std::string> files = TabFiles();
    for (const std::string& file : files) {
        const std::string path = TabFilePath(file);
        // A listed file that is missing or not a regular file is skipped quietly, but one that
        // exists and fails to parse raises out of this method through BuildExtraTab.
        if (std::filesystem::is_regular_file(path))
            BuildExtraTab(list, path);
    }
    // One "name.Text" per line for every control built so far, labels included, so each save event
    // brings all these texts back for CollectNationalData.
    std::string texts;
    for (const std::string& name : list.ExtraControls)
        texts += name + ".Text\r\n";
    session.AddOutput("FMFrmAddrBook_spbSaveAll_OnClick", TabText("nat_data_OnChange"));
    for (const char* event :
         {"FMFrmAddrBook_spbSaveAll_OnClick", "FMFrmAddrBook_mniSaveAll_OnClick"})
        session.AddOutput("Client._EventFunction", TabText(std::string(event) + "<|>" + texts));
    // The test is on the listed names, so a section whose files are all missing still leaves the
    // roles tab shown.
    if (files.empty()) {
        // The roles tab is the template's only sheet: no other is there to hide.
        session.AddOutput("tsRole.TabVisible", Variant(false));
        session.AddOutput(std::string(PageControl) + ".ActivePageIndex", TabText("0"));
    }
}

void BuildExtraTab(TAddrDataList& list, const std::string& fileName) {
    TUser& session = list.Session;
    const std::unique_ptr<TXMLSimpleDocument> doc = ParseXMLFile(fileName);
    if (!doc || !doc->Root)
        throw EXMLSimpleException("No tab in " + fileName);
    const TXMLTag& root = *doc->Root;
    const std::string tabName = root.GetAttribute("tabname");
    // Names become client objects and elements of the national data: only plain names do.
    if (!IsControlName(tabName)) {
        session.Log(2, "BuildExtraTab : tab name \"" + tabName + "\" of " + fileName + " refused",
                    {});
        return;
    }
    auto out = [&session](const std::string& name, Variant value) {
        session.AddOutput(name, std::move(value));
    };
    out(std::string(PageControl) + ".ActivePageIndex", TabText("0"));
    const std::string sheet = "ts" + tabName, box = "sb" + tabName;
    // Each object is freed by name before it is created, so building the same tab again replaces
    // the earlier sheet and box instead of adding a second one.
    out(sheet + "._Free", TabText(""));
    out("Client._Create",
        Variant::Array({TabText("Te3_TabSheet"), TabText(PageControl), TabText(sheet)}));
    out(sheet + ".Align", TabText("alClient"));
    out(sheet + ".PageControl", TabText(PageControl));
    out(sheet + ".Caption", TabText(session.TranslateUnitext(root.GetAttribute("tabcaption"))));
    out(box + "._Free", TabText(""));
    out("Client._Create", Variant::Array({TabText("Te3_ScrollBox"), TabText(sheet), TabText(box)}));
    out(box + ".Align", TabText("alClient"));
    out(box + ".BevelInner", TabText("bvNone"));
    out(box + ".BevelOuter", TabText("bvNone"));
    out(box + ".AutoScroll", Variant(true));
    out(box + ".Parent", TabText(sheet));
    // A selected row inside the stored contacts means an existing contact is edited, otherwise a
    // new one is created; the matching right decides whether the controls start enabled.
    const bool stored = list.SelectedRow >= 0 && list.SelectedRow < list.ContactCount;
    const bool editable = HasRight(list, stored ? RightEditContact : RightCreateContact, false);
    for (int i = 0; i < root.GetChildCount(); ++i) {
        // Only element children named "control" count; any other node is passed over.
        const auto* control = dynamic_cast<const TXMLTag*>(root.GetChild(i));
        if (!control || control->GetQName() != "control")
            continue;
        const std::string name = control->GetAttribute("name");
        const std::string type = control->GetAttribute("type");
        if (!IsControlName(name)) {
            session.Log(2, "BuildExtraTab : control name \"" + name + "\" refused", {});
            continue;
        }
        // Recorded before the type test, so labels are also in the list, and their Text is
        // emptied, collected and stored like that of other controls.
        list.ExtraControls.push_back(name);
        out("Client._Create", Variant::Array({TabText(type), TabText(box), TabText(name)}));
        out(name + ".Parent", TabText(box));
        for (const char* place : {"top", "left", "height", "width"}) {
            std::string property = place;
            // Capitalises the tag name for the property: "top" gives "Top", which receives the
            // value of the control's <top> child.
            property[0] = static_cast<char>(property[0] - 'a' + 'A');
            out(name + "." + property, TabText(control->GetTagValue(place)));
        }
        out(name + ".Enabled", Variant(editable));
        // Labels get a translated caption and no change handler.
        if (type == "Te3_Label") {
            out(name + ".Caption",
                TabText(session.TranslateUnitext(control->GetTagValue("caption"))));
            continue;
        }
        const std::string handler = name + "_OnChange";
        // The handler name ties the client's change event to OnExtraChange, and the event function
        // makes the client send this control's Text along with it.
        session.SetUserHandler(handler, &OnExtraChange);
        out(name + ".OnChange", TabText(handler));
        out("Client._EventFunction", Variant::Array({TabText(handler), TabText(name + ".Text")}));
    }
}

void ShowNationalData(TAddrDataList& list) {
    TUser& session = list.Session;
    // Emptied first, so a contact without stored data never shows the previous contact's texts.
    for (const std::string& name : list.ExtraControls)
        session.AddOutput(name + ".Text", TabText(""));
    const std::string& data = list.Edited.NationalData;
    if (data.empty())
        return;
    std::unique_ptr<TXMLSimpleDocument> doc;
    try {
        doc = ParseXMLText(data);
    } catch (const std::exception& e) {
        // Stored text that does not parse leaves the controls empty.
        session.Log(2, "ShowNationalData : " + std::string(e.what()), {});
        return;
    }
    if (!doc || !doc->Root)
        return;
    for (int i = 0; i < doc->Root->GetChildCount(); ++i) {
        const TXMLBaseTag* node = doc->Root->GetChild(i);
        // Element names are checked again because stored data may name anything; a valid name that
        // is not among the built controls is still sent.
        if (node->GetKind() == 4 && IsControlName(node->GetQName()))
            session.AddOutput(node->GetQName() + ".Text", TabText(node->GetValue()));
    }
}

std::string CollectNationalData(TAddrDataList& list) {
    TXMLSimpleDocument doc;
    TXMLTag* root = doc.CreateRoot("controls");
    // One element per control in list order, holding the text the client sent; the root is
    // "controls", the element ShowNationalData reads children from.
    for (const std::string& name : list.ExtraControls)
        root->AddTag(name)->SetValue(list.Session.GetInputStr(name + ".Text"));
    return doc.GetXML();
}

void ExtraControlChange(TAddrDataList& list) {
    if (!list.CanChange)
        return;
    TUser& session = list.Session;
    // Any change to an additional control marks the contact as edited, even when the sender is not
    // reformatted.
    list.SetEditing(true);
    const std::string sender = session.GetInputStr("Sender");
    // Only "CPF" and "CNPJ", in any case, are reduced to digits.
    if (!SameText(sender, "CPF") && !SameText(sender, "CNPJ"))
        return;
    // For example "123.456-78" becomes "12345678", and the caret is then placed at position 8,
    // after the last digit.
    std::string digits;
    for (char c : session.GetInputStr(sender + ".Text"))
        if (c >= '0' && c <= '9')
            digits += c;
    session.AddOutput(sender + ".Text", TabText(digits));
    session.AddOutput(sender + ".SelStart", Variant(static_cast<std::int32_t>(digits.size())));
}

} // namespace eqir
