#pragma once
/// What the signing dialogs do with the signatories tree: read a signature from the controls,
/// check and add it, remove one, give the records their capacities and save the tree into
/// "internal.xml".

#include "filing/package/sign_person.h"

#include <functional>
#include <string>

namespace eqir {

class TSignTree;
class Te3_TreeNodeServer;

/// True when the text holds a character other than blanks and "/": what a typed signature
/// needs between its slashes.
bool HasSignatureText(const std::string& text);
/// Reads the dialog's controls (INPUT) into the record; the others entry is legal when it
/// names a company.
void ReadPersonFromControls(TSignTree& tree, TSignPerson& person, Te3_TreeNodeServer& node);
/// True when the record may be added. A smart card or soft certificate takes the executor's
/// certificate result and holder and closes the dialog; a refused typed text or facsimile
/// shows its warning.
bool ValidateSignatory(TSignTree& tree, TSignPerson& person);
/// Adds a signature with the controls' values under the selected person (the first group's
/// first person when none is selected) and selects it; nothing when it is not valid.
void AddSignatory(TSignTree& tree);
/// Removes the selected signature and its record; other nodes are never removed here.
void RemoveSelectedSignatory(TSignTree& tree);
/// The capacity text of a person node: "(Applicant)", "(Representative 2)", "(Unknown)" in the
/// application's filing language.
std::string CapacityText(TSignTree& tree, Te3_TreeNodeServer& person);
/// Sets the capacity of every record in the node's subtree from its parent.
void FillCapacities(TSignTree& tree, Te3_TreeNodeServer& node);
/// Hands the saved "internal.xml" on (the executor's signing sequence).
using TSignatoriesHandOver = std::function<void(const std::string& internalFile)>;
/// When the tree was changed: capacities, the file, "localize", the file stored with the
/// application, then the hand-over. False when the file or the store failed (logged; the
/// hand-over is not called).
bool SaveSignatories(TSignTree& tree, const TSignatoriesHandOver& handOver);
/// Sets the busy flag and disables the dialog while it is set.
void SetSigningBusy(TSignTree& tree, bool busy);

} // namespace eqir
