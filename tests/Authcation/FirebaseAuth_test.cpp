#include "Authcation/FirebaseAuth.h"

#include "Core/UserActionDeadline.h"
#include "support/AccountsRig.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using nlohmann::json;
using Fault = BackendStandIn::AssignmentFault;

static auto* const kEmulator = ::testing::AddGlobalTestEnvironment(new AuthEmulatorEnvironment(AuthEmulatorEnvironment::Sharing::Shared));

namespace {

bool printed_starting_with(const LogCapture& log, const std::string& prefix)
{
    for (const std::string& line : log.stdout_lines())
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

class FirebaseAuthTest : public ::testing::Test {
protected:
    AccountsRig rig;
    LogCapture log;
};

} // namespace

TEST_F(FirebaseAuthTest, UniquenessComparesExactly)
{
    rig.database.set_tree({{"users", {{"u1", {{"email", "alice@example.com"}, {"user_id", "Alice"}}}}}});
    FirebaseAuth store;
    EXPECT_FALSE(store.is_value_unique("user_id", "Alice"));
    EXPECT_TRUE(store.is_value_unique("user_id", "alice"));
    EXPECT_FALSE(store.is_value_unique("email", "alice@example.com"));
    EXPECT_TRUE(store.is_value_unique("email", "bob@example.com"));
}

TEST_F(FirebaseAuthTest, FailedUniquenessQueryCountsAsTaken)
{
    // No index on first_name: the database refuses the query.
    FirebaseAuth store;
    EXPECT_FALSE(store.is_value_unique("first_name", "Ann"));
    EXPECT_TRUE(printed_starting_with(log, "Error checking uniqueness for first_name: "));

    rig.database.server().script("GET", "/users\\.json", StubAnswer::dropped());
    EXPECT_FALSE(store.is_value_unique("email", "new@example.com"));
}

TEST_F(FirebaseAuthTest, AssignServerSendsTheUidAndTakesAPlace)
{
    FirebaseAuth store;
    const auto [server_id, key_slot] = store.assign_server("uid-42");
    EXPECT_EQ(server_id, std::optional<std::string>("server-a"));
    EXPECT_EQ(key_slot, std::optional<std::string>("STABLE_DIFF_KEY_A"));
    const auto requests = rig.backend.server().requests("POST", "/assignServer");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0].body), json({{"userId", "uid-42"}}));
    EXPECT_EQ(rig.backend.user_count("server-a"), 1);
}

TEST_F(FirebaseAuthTest, AssignServerAcceptsANumericServerId)
{
    rig.backend.server().script("POST", "/assignServer", StubAnswer::json(R"({"server_id": 7, "api_key": "KEY_B"})"));
    FirebaseAuth store;
    const auto [server_id, key_slot] = store.assign_server("uid-1");
    EXPECT_EQ(server_id, std::optional<std::string>("7"));
    EXPECT_EQ(key_slot, std::optional<std::string>("KEY_B"));
}

TEST_F(FirebaseAuthTest, AssignServerFailuresGiveNothing)
{
    struct Case {
        Fault fault;
        std::string printed;
    };
    const Case cases[] = {
        {Fault::MissingServerId, "Error calling assignServer: "},
        {Fault::MissingApiKey, "Error calling assignServer: "},
        {Fault::NotJson, "Server responded with non-JSON content: <html><body>Bad Gateway</body></html>"},
        {Fault::ServerError, std::string("Failed to assign server: ") + BackendStandIn::kServerErrorText},
        {Fault::NoAnswer, "Error calling assignServer: "},
    };
    FirebaseAuth store;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        log.clear();
        rig.backend.fail_assignments(c.fault);
        const auto [server_id, key_slot] = store.assign_server("uid-7");
        EXPECT_FALSE(server_id);
        EXPECT_FALSE(key_slot);
        EXPECT_TRUE(printed_starting_with(log, c.printed));
    }
    EXPECT_EQ(rig.backend.user_count("server-a"), 0);
}

TEST_F(FirebaseAuthTest, AssignServerWithoutABackendGivesNothing)
{
    std::string closed_base;
    {
        StubServer gone;
        closed_base = gone.base_url();
    }
    rig.env.set("SERVER_ASSIGNMENT_URL", closed_base);
    const auto [server_id, key_slot] = FirebaseAuth().assign_server("uid-7");
    EXPECT_FALSE(server_id);
    EXPECT_FALSE(key_slot);
    EXPECT_TRUE(printed_starting_with(log, "Error calling assignServer: "));
}

TEST_F(FirebaseAuthTest, ReleaseGivesThePlaceBack)
{
    FirebaseAuth store;
    ASSERT_TRUE(store.assign_server("uid-9").first);
    release_server_user("uid-9");
    EXPECT_EQ(rig.backend.user_count("server-a"), 0);
    EXPECT_TRUE(printed_starting_with(log, "Server user count decremented"));
    const auto requests = rig.backend.server().requests("POST", "/decrementServerUser");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0].body), json({{"userId", "uid-9"}}));
}

TEST_F(FirebaseAuthTest, ReleaseFailuresArePrintedAndNotRepeated)
{
    // No place held: the backend refuses with 404 and its body is printed.
    release_server_user("uid-nobody");
    EXPECT_TRUE(printed_starting_with(log, "Failed to decrement: {\"error\":\"No server place held by this user\"}"));

    log.clear();
    rig.backend.fail_releases(BackendStandIn::ReleaseFault::ServerError);
    release_server_user("uid-nobody");
    EXPECT_TRUE(printed_starting_with(log, "Failed to decrement: "));

    log.clear();
    rig.backend.fail_releases(BackendStandIn::ReleaseFault::NoAnswer);
    release_server_user("uid-nobody");
    EXPECT_TRUE(printed_starting_with(log, "Error calling decrementServerUser: "));
    EXPECT_EQ(rig.backend.server().count("POST", "/decrementServerUser"), 3u);
}

TEST_F(FirebaseAuthTest, CreateUserReturnsTheSignUpAnswer)
{
    const std::string newcomer = AccountsRig::email("newcomer");
    FirebaseAuth store;
    const auto answer = store.create_user(newcomer, "secret-pass");
    ASSERT_TRUE(answer);
    for (const char* key : {"idToken", "refreshToken", "localId"})
        EXPECT_TRUE((*answer)[key].is_string() && !(*answer)[key].get<std::string>().empty()) << key;

    EXPECT_FALSE(store.create_user(newcomer, "another-pass"));
    EXPECT_TRUE(printed_starting_with(log, "Error creating user: EMAIL_EXISTS"));
}

TEST_F(FirebaseAuthTest, LoginUserWritesTheDefaultRecordOnce)
{
    const std::string dana = AccountsRig::email("dana");
    const std::string uid = rig.make_user(dana, "dana-pass", false, nullptr);
    FirebaseAuth store;
    EXPECT_EQ(store.login_user(dana, "dana-pass"), std::optional<std::string>(uid));
    EXPECT_EQ(rig.record(uid), json({{"email", dana}, {"first_name", ""}, {"last_name", ""},
                                     {"username", ""}}));
    EXPECT_TRUE(printed_starting_with(log, "User " + dana + " synced to DB."));

    // An existing record stays as it is.
    const json kept = {{"email", dana}, {"user_id", "dana"}, {"age", 30}};
    ASSERT_TRUE(rig.db->set("users/" + uid, kept).ok());
    log.clear();
    EXPECT_EQ(store.login_user(dana, "dana-pass"), std::optional<std::string>(uid));
    EXPECT_EQ(rig.record(uid), kept);
    EXPECT_FALSE(printed_starting_with(log, "User "));
}

TEST_F(FirebaseAuthTest, LoginUserFailuresGiveNothing)
{
    const std::string erin = AccountsRig::email("erin");
    const std::string uid = rig.make_user(erin, "erin-pass", false, nullptr);
    FirebaseAuth store;
    EXPECT_FALSE(store.login_user(erin, "wrong-pass"));
    EXPECT_TRUE(printed_starting_with(log, "Error logging in user: "));

    log.clear();
    rig.database.server().script("GET", "/users/.*", StubAnswer::json(R"({"error":"Permission denied"})", 401));
    EXPECT_FALSE(store.login_user(erin, "erin-pass"));
    EXPECT_TRUE(printed_starting_with(log, "Error logging in user: Permission denied"));
    EXPECT_TRUE(rig.record(uid).is_null());
}

TEST_F(FirebaseAuthTest, PlatformIsStoredAsText)
{
    rig.database.set_tree({{"users", {{"u1", {{"email", "p@example.com"}}}}}});
    FirebaseAuth store;
    EXPECT_EQ(store.stored_platform("u1").state, StoredPlatform::State::Absent); // no info at all
    EXPECT_EQ(store.stored_platform("u1").platform_or_null(), "null");

    ASSERT_TRUE(store.store_platform("u1", "spotify").ok());
    EXPECT_EQ(store.stored_platform("u1").platform_or_null(), "spotify");
    ASSERT_TRUE(store.store_platform("u1", "null").ok());
    EXPECT_EQ(rig.record("u1")["info"]["platform"], json("null"));
    EXPECT_EQ(rig.record("u1")["email"], "p@example.com");
    const StoredPlatform null_text = store.stored_platform("u1");
    EXPECT_EQ(null_text.state, StoredPlatform::State::Value);
    EXPECT_EQ(null_text.value, "null");

    EXPECT_FALSE(store.store_platform("u1", "local").ok());
    EXPECT_EQ(rig.record("u1")["info"]["platform"], json("null"));
}

TEST_F(FirebaseAuthTest, StoredPlatformKeepsAbsentValueAndFailureApart)
{
    FirebaseAuth store;
    rig.database.set_tree({{"users", {{"u1", {{"info", {{"termsAccepted", true}}}}}}}});
    EXPECT_EQ(store.stored_platform("u1").state, StoredPlatform::State::Absent);

    // Values that are no platform come back as they are, for the caller to name.
    const std::pair<json, std::string> unknown[] = {{"deezer", "deezer"}, {"", ""}, {7, "7"}, {true, "true"}};
    for (const auto& [stored, text] : unknown) {
        rig.database.set_tree({{"users", {{"u1", {{"info", {{"platform", stored}}}}}}}});
        const StoredPlatform read = store.stored_platform("u1");
        EXPECT_EQ(read.state, StoredPlatform::State::Value) << stored;
        EXPECT_EQ(read.value, text);
        EXPECT_EQ(read.platform_or_null(), text);
    }

    rig.database.server().script("GET", "/users/u1/info/platform\\.json", StubAnswer::dropped());
    const StoredPlatform dropped = store.stored_platform("u1");
    EXPECT_TRUE(dropped.failed());
    EXPECT_FALSE(dropped.error.empty());
    EXPECT_EQ(dropped.platform_or_null(), "null");

    rig.database.server().script("GET", "/users/u1/info/platform\\.json",
                                 StubAnswer::json(R"({"error":"Permission denied"})", 401));
    EXPECT_EQ(store.stored_platform("u1").error, "Permission denied");
}

namespace {

// Anything but a non-empty text is no token; a failed read is never taken
// for "no token", a read the action's budget cut short included.
TEST_F(FirebaseAuthTest, AppleMusicTokenTellsPresentAbsentAndFailedApart)
{
    FirebaseAuth store;
    using State = StoredAppleMusicToken::State;
    struct Case {
        const char* what;
        json record;
        State state;
    };
    const Case cases[] = {
        {"a token", {{"appleMusic", {{"userToken", "music-user-token-Zk4"}}}}, State::Present},
        {"no appleMusic node", {{"email", "p@example.com"}}, State::Absent},
        {"an empty token", {{"appleMusic", {{"userToken", ""}}}}, State::Absent},
        {"a number", {{"appleMusic", {{"userToken", 42}}}}, State::Absent},
        {"an object", {{"appleMusic", {{"userToken", {{"value", "tok"}}}}}}, State::Absent},
        {"only the developer's side", {{"appleMusic", {{"developerToken", "dev"}}}}, State::Absent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.database.set_tree({{"users", {{"u1", c.record}}}});
        const StoredAppleMusicToken token = store.apple_music_token("u1");
        EXPECT_EQ(token.state, c.state);
        EXPECT_EQ(token.present(), c.state == State::Present);
        EXPECT_FALSE(token.failed());
    }

    rig.database.set_tree({{"users", {{"u1", {{"appleMusic", {{"userToken", "music-user-token-Zk4"}}}}}}}});
    rig.database.server().script("GET", "/users/u1/appleMusic/userToken\\.json", StubAnswer::dropped());
    const StoredAppleMusicToken dropped = store.apple_music_token("u1");
    EXPECT_TRUE(dropped.failed());
    EXPECT_FALSE(dropped.present());
    EXPECT_FALSE(dropped.error.empty());

    rig.database.server().script("GET", "/users/u1/appleMusic/userToken\\.json",
                                 StubAnswer::json(R"({"error":"Permission denied"})", 401));
    EXPECT_EQ(store.apple_music_token("u1").error, "Permission denied");

    {
        const UserActionDeadline spent(0);
        const StoredAppleMusicToken cut_short = store.apple_music_token("u1");
        EXPECT_TRUE(cut_short.failed());
        EXPECT_EQ(cut_short.error, UserActionDeadline::kNoTimeLeft);
    }
    EXPECT_TRUE(store.apple_music_token("u1").present());
}

} // namespace
