#pragma once
/// The profiles list, which stores a profile's privileges from the privilege tree when the
/// profile is saved, and the mapping list: the groups with the profiles each one has.

#include "admin/principals/base_user_data_list.h"

#include <cstdint>
#include <string>

namespace eqir {

/// The profiles ("sgdProfiles").
class TProfilesDataList : public TBaseUserDataList {
public:
    explicit TProfilesDataList(TAdmin& admin);

    /// The stored privileges of the current profile as a comma list.
    std::string GetRightIds();
    /// Replaces the stored privileges of the profile in edit by `ids` (privilege rows only);
    /// the administrators' profile keeps its user-management privileges. All or nothing.
    void SaveRightLinks(const std::string& ids);
    /// The name checks, then the checked leaves of the privilege tree are stored: a failure
    /// refuses the save.
    void OnBeforePost() override;
    /// The profile's links go with it, in both directions.
    void OnBeforeDelete() override;
    /// Refuses the administrators' profile.
    bool CheckDeletePermit() override;

    std::string CannotDeleteText;
};

/// The groups with their profiles ("sgdGroupsMapping" and a check list of the profiles).
class TMappingDataList : public TBaseUserDataList {
public:
    explicit TMappingDataList(TAdmin& admin);

    /// The enabled profiles of the current group as a comma list.
    std::string GetProfileIds();
    /// Links (`on`) or unlinks an enabled profile and the current group at once; another id
    /// is ignored, and the administrators' profile never leaves the Administrators group.
    void SetProfileLink(std::int32_t profile, bool on);
    /// Names the check list and fills it when the name changes.
    void SetProfileListControl(const std::string& name);
    /// Sends the enabled profiles to the check list.
    void FillProfileList();

private:
    std::string control_;
};

} // namespace eqir
