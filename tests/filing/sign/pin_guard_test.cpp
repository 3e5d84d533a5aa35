/*
 * Tests the process-wide PIN guard. For each slot it remembers the last PIN a token refused, and
 * Check answers CKR_PIN_INCORRECT for that same PIN so a login can be skipped. After a lock it
 * answers CKR_PIN_LOCKED for any PIN on that slot. Tests write answers with Record and probe them
 * with Check. The fixture resets the shared instance after each test because records otherwise
 * carry over.
 */
#include "filing/sign/pin_guard.h"

#include "crypto/pkcs11_module.h"
#include "support/crypto/softhsm_tokens.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

class PinGuardTest : public ::testing::Test {
protected:
    void TearDown() override { guard.Reset(); }
    // Instance hands out one shared object, so every test works on the same records until TearDown
    // clears them.
    TPinGuard& guard = TPinGuard::Instance();
    TSecretText wrong{"1111"}, other{"2222"};
};

TEST_F(PinGuardTest, OnlyTheRefusedPinOnItsSlotIsRefused) {
    for (CK_RV refusal : {CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE}) {
        // All three refusal codes are stored alike and read back as CKR_PIN_INCORRECT, and only
        // for that slot and that PIN.
        guard.Record(5, wrong, refusal);
        EXPECT_EQ(guard.Check(5, wrong), CKR_PIN_INCORRECT) << refusal;
        EXPECT_EQ(guard.Check(5, other), CKR_OK) << refusal;
        EXPECT_EQ(guard.Check(6, wrong), CKR_OK) << refusal;
        guard.Reset();
    }
}

TEST_F(PinGuardTest, OtherAnswersKeepNothing) {
    for (CK_RV answer : {CKR_GENERAL_ERROR, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT}) {
        // Answers that are not PIN refusals leave no record, so the same PIN passes Check straight
        // after.
        guard.Record(5, wrong, answer);
        EXPECT_EQ(guard.Check(5, wrong), CKR_OK) << answer;
    }
}

TEST_F(PinGuardTest, ALaterRefusalReplacesTheEarlierPinAndSuccessForgetsIt) {
    guard.Record(5, wrong, CKR_PIN_INCORRECT);
    guard.Record(5, other, CKR_PIN_INCORRECT);
    EXPECT_EQ(guard.Check(5, wrong), CKR_OK);
    EXPECT_EQ(guard.Check(5, other), CKR_PIN_INCORRECT);
    guard.Record(5, TSecretText("1234"), CKR_OK);
    EXPECT_EQ(guard.Check(5, other), CKR_OK);
}

TEST_F(PinGuardTest, ALockedSlotRefusesEveryPinUntilTheModuleIsLoadedAgain) {
    ShutdownPkcs11();
    ASSERT_TRUE(SetPkcs11ModuleName(test::SoftHsmModule()));
    ASSERT_TRUE(LoadPkcs11Module());
    guard.Record(5, wrong, CKR_PIN_LOCKED);
    EXPECT_EQ(guard.Check(5, wrong), CKR_PIN_LOCKED);
    EXPECT_EQ(guard.Check(5, other), CKR_PIN_LOCKED);
    EXPECT_EQ(guard.Check(6, other), CKR_OK);
    // Unloading alone keeps the lock. Only the following load of the module clears it.
    UnloadPkcs11Module();
    EXPECT_EQ(guard.Check(5, other), CKR_PIN_LOCKED);
    ASSERT_TRUE(LoadPkcs11Module());
    EXPECT_EQ(guard.Check(5, other), CKR_OK);
    ShutdownPkcs11();
}

} // namespace
} // namespace eqir
