/*
 * Opens the UserProfile dialog on records in a test database and checks what it shows, what its
 * save and reset buttons change, and which message boxes follow. seed() sets the database content,
 * type() fills the input fields, and a click finishes its action before it returns, so assertions
 * can follow directly. DialogRecorder collects the titles and texts of the boxes. Scripted or
 * delayed database answers bring about failures, and password resets go to the authentication
 * emulator.
 */
#include "Authcation/UserProfile.h"

#include "Core/DialogRecorder.h"
#include "Core/UserActionDeadline.h"
#include "support/AccountsRig.h"
#include "support/QtPrinters.h"
#include "support/ScopedRunLog.h"

#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>

using nlohmann::json;

// GoogleTest takes ownership of the environment and deletes it, so nothing here may. Registration
// happens during static initialisation because it has to come before the tests are run.
static auto* const kEmulator =
    ::testing::AddGlobalTestEnvironment(new AuthEmulatorEnvironment(AuthEmulatorEnvironment::Sharing::Shared));

namespace {

// Holds email and info besides the four keys the dialog edits, so a save that overwrote the whole
// record would show up as a difference.
const json kRecord = {{"email", "kim@example.com"},
                      {"user_id", "kim"},
                      {"first_name", "Kim"},
                      {"last_name", "Lee"},
                      {"age", 30},
                      {"info", {{"platform", "null"}, {"termsAccepted", true}}}};

class UserProfileTest : public ::testing::Test {
protected:
    void seed(const json& record) { rig.database.set_tree({{"users", {{"uid-k", record}}}}); }

    void type(UserProfile& dialog, const char* first, const char* last, const char* user, const char* age)
    {
        dialog.first_name_input->setText(first);
        dialog.last_name_input->setText(last);
        dialog.username_input->setText(user);
        dialog.age_input->setText(age);
    }

    // Gives an empty text when no box was recorded, so a missing box fails the comparison instead
    // of calling back() on an empty list.
    QString last_text() const { return dialogs.messages().empty() ? QString() : dialogs.messages().back().text; }

    AccountsRig rig;
    DialogRecorder dialogs;
};

} // namespace

TEST_F(UserProfileTest, FillsTheFieldsFromTheRecord)
{
    seed(kRecord);
    UserProfile dialog("uid-k");
    EXPECT_EQ(dialog.windowTitle(), "User Profile");
    EXPECT_GE(dialog.minimumWidth(), 400);
    EXPECT_EQ(dialog.first_name_input->placeholderText(), "First Name");
    EXPECT_EQ(dialog.last_name_input->placeholderText(), "Last Name");
    EXPECT_EQ(dialog.username_input->placeholderText(), "Username");
    EXPECT_EQ(dialog.age_input->placeholderText(), "Age");
    EXPECT_EQ(dialog.save_button->text(), "Save Changes");
    EXPECT_EQ(dialog.save_button->property("class").toString(), "primary-btn");
    EXPECT_EQ(dialog.reset_password_button->text(), "Reset Password");
    EXPECT_EQ(dialog.reset_password_button->property("class").toString(), "danger");

    EXPECT_EQ(dialog.first_name_input->text(), "Kim");
    EXPECT_EQ(dialog.last_name_input->text(), "Lee");
    EXPECT_EQ(dialog.username_input->text(), "kim");
    EXPECT_EQ(dialog.age_input->text(), "30");

    // Keys missing from the record leave their fields empty; a missing age must not turn into a
    // text such as "0".
    seed({{"email", "kim@example.com"}, {"first_name", "Kim"}});
    UserProfile sparse("uid-k");
    EXPECT_EQ(sparse.first_name_input->text(), "Kim");
    EXPECT_EQ(sparse.username_input->text(), "");
    EXPECT_EQ(sparse.age_input->text(), "");

    // A user without a record gets an empty dialog, whereas a failed read, scripted below, makes
    // the constructor throw. The two cases must stay distinct.
    UserProfile nobody("uid-none");
    EXPECT_EQ(nobody.first_name_input->text(), "");

    // script() takes the path as a pattern, hence the escaped dot.
    rig.database.server().script("GET", "/users/uid-k\\.json", StubAnswer::dropped());
    EXPECT_THROW(UserProfile("uid-k"), std::runtime_error);
}

TEST_F(UserProfileTest, SavingMergesTheFourKeys)
{
    seed(kRecord);
    UserProfile dialog("uid-k");

    // The surrounding blanks must be gone from the saved values, and " 31 " must still be read as
    // 31. The emptied last name is stored as an empty text, not skipped.
    type(dialog, " Kimberly ", "", " someone_else ", " 31 ");
    dialog.save_button->click();
    EXPECT_EQ(dialogs.titles(), QStringList{"Success"});
    EXPECT_EQ(last_text(), "Profile updated successfully.");
    json expected = kRecord;
    expected["first_name"] = "Kimberly";
    expected["last_name"] = "";
    expected["user_id"] = "someone_else";
    expected["age"] = 31;
    EXPECT_EQ(rig.record("uid-k"), expected);
    // The JSON comparison above treats 31 and 31.0 as equal, so the integer type needs a check of
    // its own.
    EXPECT_TRUE(rig.record("uid-k")["age"].is_number_integer());

    // Saving again writes the same values and says so again.
    dialog.save_button->click();
    // The recorder was not cleared, so both boxes are listed. The extra parentheses stop the macro
    // from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(dialogs.titles(), (QStringList{"Success", "Success"}));
    EXPECT_EQ(rig.record("uid-k"), expected);
    EXPECT_EQ(rig.database.server().count("PATCH", "/users/uid-k.json"), 2u);

    // Every field empty: empty texts, and the age is removed.
    type(dialog, "", "", "", "");
    dialog.save_button->click();
    expected["first_name"] = "";
    expected["user_id"] = "";
    expected.erase("age");
    EXPECT_EQ(rig.record("uid-k"), expected);
}

TEST_F(UserProfileTest, RefusesBadUserNamesAndAges)
{
    seed(kRecord);
    UserProfile dialog("uid-k");
    struct Case {
        const char* user;
        const char* age;
        QString text;
    };
    // Each row spoils one field and keeps the other valid, so the text shows which check refused
    // it. "30.5" and "-3" are numbers, yet they get the same refusal as "thirty".
    const Case cases[] = {
        {"with space", "30", "Username can only contain letters, numbers, and underscores."},
        {"with-hyphen", "30", "Username can only contain letters, numbers, and underscores."},
        {"kim", "thirty", "Age must be a number."},
        {"kim", "30.5", "Age must be a number."},
        {"kim", "-3", "Age must be a number."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.age);
        dialogs.clear();
        type(dialog, "Kim", "Lee", c.user, c.age);
        dialog.save_button->click();
        EXPECT_EQ(dialogs.titles(), QStringList{"Error"});
        EXPECT_EQ(last_text(), c.text);
    }
    // The refusals come before any write. This count has to be taken before the scripted PATCH
    // below, which does reach the server.
    EXPECT_EQ(rig.database.server().count("PATCH", "/users/uid-k.json"), 0u);

    dialogs.clear();
    rig.database.server().script("PATCH", "/users/uid-k\\.json", StubAnswer::json(R"({"error":"Permission denied"})", 401));
    type(dialog, "Kim", "Lee", "kim", "30");
    dialog.save_button->click();
    EXPECT_EQ(dialogs.titles(), QStringList{"Error"});
    // The box shows the value of "error" from the answer's JSON, not the raw body.
    EXPECT_EQ(last_text(), "Failed to update profile: Permission denied");
}

TEST_F(UserProfileTest, ResetPasswordMailsTheRecordsAddress)
{
    const std::string email = AccountsRig::email("kim");
    rig.sign_up(email, "kim-pass");
    json record = kRecord;
    // The address in kRecord is replaced by the one just signed up, since the emulator must know
    // the account for the reset to succeed.
    record["email"] = email;
    seed(record);
    UserProfile dialog("uid-k");

    dialog.reset_password_button->click();
    EXPECT_EQ(dialogs.titles(), QStringList{"Sent"});
    EXPECT_EQ(last_text().toStdString(), "Password reset email sent to " + email + ".");
    EXPECT_FALSE(AuthEmulatorEnvironment::emulator().oob_code(email, "PASSWORD_RESET").empty());

    // An address the service does not know.
    dialogs.clear();
    record["email"] = AccountsRig::email("unknown");
    // The dialog stays open while the record changes. The reset reads the address from the
    // database at each click, so the new one is used, not the one present when the dialog was
    // built.
    seed(record);
    dialog.reset_password_button->click();
    EXPECT_EQ(dialogs.titles(), QStringList{"Error"});
    EXPECT_EQ(last_text(), "Failed to send reset email: EMAIL_NOT_FOUND");

    // No address: nothing happens.
    dialogs.clear();
    record.erase("email");
    seed(record);
    dialog.reset_password_button->click();
    EXPECT_TRUE(dialogs.messages().empty());

    rig.database.server().script("GET", "/users/uid-k/email\\.json", StubAnswer::dropped());
    // Called directly, reset_password() lets the exception reach its caller; the click further
    // down must not, since there it is turned into a box and a log entry.
    EXPECT_THROW(dialog.reset_password(), std::runtime_error);

    // From the button, the failure is reported in the slot.
    ScopedRunLog run_log;
    dialogs.clear();
    rig.database.server().script("GET", "/users/uid-k/email\\.json", StubAnswer::dropped());
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(dialog.reset_password_button->click());
    // Ends the capture and restores stderr; the captured text itself is not needed.
    testing::internal::GetCapturedStderr();
    // Stops the test here on a mismatch, because the next lines index the first message.
    ASSERT_EQ(dialogs.titles(), QStringList{"Lumetto crashed"});
    EXPECT_TRUE(dialogs.messages()[0].detailed_text.startsWith(
        "std::runtime_error: Could not read the account's e-mail address: "));
    EXPECT_TRUE(dialogs.messages()[0].detailed_text.contains("UserProfile::reset_password()"));
    EXPECT_NE(run_log.text().find("[FATAL] std::runtime_error: Could not read the account's e-mail address: "),
              std::string::npos);
}

TEST_F(UserProfileTest, AVerySlowDatabaseEndsTheSaveWithItsFailureBox)
{
    seed(kRecord);
    UserProfile dialog("uid-k");
    // The delay is set after the dialog was built, so it slows the save and not the constructor's
    // read.
    rig.database.server().set_latency_ms(14000);
    type(dialog, "Kim", "Lee", "kim", "31");
    const auto started = std::chrono::steady_clock::now();
    dialog.save_button->click();
    const auto spent = std::chrono::steady_clock::now() - started;
    // The save has to give up by itself once its time is spent; the 2000 ms on top are slack for
    // the work around the call.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), UserActionDeadline::kCallMs + 2000);
    EXPECT_EQ(dialogs.titles(), QStringList{"Error"});
    EXPECT_TRUE(last_text().startsWith("Failed to update profile: ")) << last_text().toStdString();
}
