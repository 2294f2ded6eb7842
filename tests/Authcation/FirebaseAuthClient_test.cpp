#include "Authcation/FirebaseAuthClient.h"

#include "support/AuthEmulator.h"

#include <gtest/gtest.h>


namespace {

::testing::Environment* const kEmulator = ::testing::AddGlobalTestEnvironment(new AuthEmulatorEnvironment(AuthEmulatorEnvironment::Sharing::Shared));

std::string fresh_email() { return AuthEmulator::unique_email("listener"); }

class FirebaseAuthClientTest : public ::testing::Test {
protected:
    FirebaseAuthClient client{{{"apiKey", "fake-web-api-key"}, {"projectId", AuthEmulator::kProject}}};
    AuthEmulator& emulator = AuthEmulatorEnvironment::emulator();
};

TEST_F(FirebaseAuthClientTest, SignUpSignInAndRefusalsWithTheServiceMessage)
{
    const std::string email = fresh_email();
    const AuthResult created = client.sign_up(email, "correct-horse");
    ASSERT_TRUE(created.ok()) << created.error;
    EXPECT_EQ(created.status, 200);
    EXPECT_FALSE(created.text("idToken").empty());
    EXPECT_FALSE(created.text("refreshToken").empty());
    EXPECT_FALSE(created.text("localId").empty());
    EXPECT_EQ(created.text("email"), email);

    const AuthResult signed_in = client.sign_in(email, "correct-horse");
    ASSERT_TRUE(signed_in.ok()) << signed_in.error;
    EXPECT_EQ(signed_in.text("localId"), created.text("localId"));
    EXPECT_FALSE(signed_in.text("idToken").empty());

    // Refusals keep the service's own message.
    const AuthResult again = client.sign_up(email, "another-one");
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.error, "EMAIL_EXISTS");

    const AuthResult wrong = client.sign_in(email, "wrong-password");
    EXPECT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error, "INVALID_PASSWORD");

    EXPECT_EQ(client.sign_in(fresh_email(), "whatever1").error, "EMAIL_NOT_FOUND");
    EXPECT_EQ(client.sign_up(fresh_email(), "12345").error.rfind("WEAK_PASSWORD", 0), 0u);
    EXPECT_EQ(client.get_account_info("not-a-token").error.rfind("INVALID_ID_TOKEN", 0), 0u);
    EXPECT_FALSE(client.refresh("not-a-refresh-token").ok());
}

TEST_F(FirebaseAuthClientTest, VerificationRefreshAndPasswordResetMails)
{
    const std::string email = fresh_email();
    const AuthResult created = client.sign_up(email, "correct-horse");
    ASSERT_TRUE(created.ok()) << created.error;

    const AuthResult before = client.get_account_info(created.text("idToken"));
    ASSERT_TRUE(before.ok()) << before.error;
    EXPECT_FALSE(FirebaseAuthClient::email_verified(before));

    const AuthResult sent = client.send_email_verification(created.text("idToken"));
    ASSERT_TRUE(sent.ok()) << sent.error;
    EXPECT_EQ(sent.status, 200);
    const std::string code = emulator.oob_code(email, "VERIFY_EMAIL");
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(emulator.apply_oob_code(code));

    // As the account window does it: a fresh ID token, then the lookup.
    const AuthResult refreshed = client.refresh(created.text("refreshToken"));
    ASSERT_TRUE(refreshed.ok()) << refreshed.error;
    EXPECT_FALSE(refreshed.text("idToken").empty());
    EXPECT_EQ(refreshed.text("idToken"), refreshed.text("id_token"));
    EXPECT_FALSE(refreshed.text("refreshToken").empty());
    EXPECT_EQ(refreshed.text("userId"), created.text("localId"));

    const AuthResult after = client.get_account_info(refreshed.text("idToken"));
    ASSERT_TRUE(after.ok()) << after.error;
    EXPECT_TRUE(FirebaseAuthClient::email_verified(after));

    const AuthResult reset_sent = client.send_password_reset_email(email);
    ASSERT_TRUE(reset_sent.ok()) << reset_sent.error;
    EXPECT_FALSE(emulator.oob_code(email, "PASSWORD_RESET").empty());

    EXPECT_EQ(client.send_password_reset_email(fresh_email()).error, "EMAIL_NOT_FOUND");
}

} // namespace
