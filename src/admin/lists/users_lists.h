#pragma once
/// The persons and groups lists of the administration: the password and its verification of
/// a person, and the rows that may never be deleted (the Administrator, the session's own
/// person, the Administrators group).

#include "admin/principals/base_user_data_list.h"

#include <optional>
#include <string>

namespace eqir {

/// Texts of the users and groups lists, translated when the frames are made.
struct TUsersListTexts {
    std::string PasswordsDiffer;
    std::string AdministratorNotDeleted;
    std::string UserNotDeleted; // "%s cannot be deleted."
    std::string AdministratorStaysInGroup;
    std::string AdministratorsNotDeleted;
    std::string AdministratorNotExcluded;
    std::string AttemptToCycle; // "...: %s"
};

/// The texts above in the session's language.
TUsersListTexts TranslateUsersListTexts(TUser& session);

/// The persons ("sgdUsers").
class TUserDataList : public TBaseUserDataList {
public:
    explicit TUserDataList(TAdmin& admin);

    /// The verification password typed in this edit (outer blanks dropped).
    void SetVerification(const std::string& text);
    const std::optional<std::string>& TypedVerification() const { return verification_; }

    /// The name checks, then the password rule: with P and V the texts typed in this edit and
    /// S the stored value, the save passes when neither is typed, when both are and are equal,
    /// or when only one is and it matches S. Otherwise the save is refused: a new row's pair is
    /// emptied, a stored row's pair forgotten so that S stays.
    void OnBeforePost() override;
    /// The person's forms and owned folders pass to the Administrator and the person's links
    /// go, in the same transaction.
    void OnBeforeDelete() override;
    void OnAfterEdit() override;
    void OnAfterPost() override;
    void OnAfterCancel() override;
    /// Refuses the Administrator and the session's own person.
    bool CheckDeletePermit() override;
    /// First name, a blank, last name.
    std::string GetDisplayName(std::int32_t row) override;

    TUsersListTexts Texts;

private:
    std::optional<std::string> verification_;
};

/// The groups ("sgdGroups").
class TGroupsDataList : public TBaseUserDataList {
public:
    explicit TGroupsDataList(TAdmin& admin);

    /// The group's links go with it, in both directions.
    void OnBeforeDelete() override;
    /// Refuses the Administrators group.
    bool CheckDeletePermit() override;

    TUsersListTexts Texts;
};

} // namespace eqir
