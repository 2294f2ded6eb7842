/*
 * Runs the database client against a token endpoint and a database that the test rig serves
 * locally, then checks both what the client returned and what the two servers recorded. A fixture
 * test starts with a new rig and a client that holds no token, so grant and request counts begin
 * at zero. The thread running a test is treated as the GUI thread: a direct call gets a short time
 * limit and no retry after a refused token. Tests that need the patient behaviour make the call on
 * another thread. The rig's clock is moved by hand to reach token expiry, and the final test
 * checks service account parsing without any rig.
 */
#include "Authcation/DatabaseTestRig.h"

#include "Core/Jwt.h"
#include "Core/UserActionDeadline.h"
#include "support/EnvGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using nlohmann::json;

namespace {

// Database calls that the application makes on its background threads.
DbResult on_background_thread(const std::function<DbResult()>& call)
{
    DbResult result;
    // The lambda writes through a reference to the local result, so the join must come before the
    // return. An exception thrown by the call would leave the thread function and end the process.
    std::thread thread([&] { result = call(); });
    thread.join();
    return result;
}

// Longer than a call may take on the GUI thread, shorter than the client's own time-out.
constexpr int kSlowAnswerMs = UserActionDeadline::kCallMs + 1500;

// Members are destroyed in reverse order: the fixture's hold on the client goes first, then the
// rig with its servers, then the environment guard.
class RealtimeDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the client is created. A value inherited from the shell would select
        // emulator mode, which asks for no grant, and the token counts below would fail.
        env.unset("FIREBASE_DATABASE_EMULATOR_HOST");
        db = rig.client();
        ASSERT_TRUE(db);
    }

    // Counts requests since the rig started or since the last clear_requests(), including those
    // answered with an error.
    size_t database_requests() { return rig.database.server().requests().size(); }

    EnvGuard env;
    DatabaseTestRig rig;
    std::shared_ptr<RealtimeDatabase> db;
};

// Writes are checked in the server's own tree as well as read back, so a mistake made alike in
// writing and reading cannot cancel itself out.
TEST_F(RealtimeDatabaseTest, SetGetUpdateRemoveRoundTrip)
{
    const json record = {{"email", "ada@example.com"}, {"user_id", "ada"}, {"first_name", "Ada"},
                         {"last_name", "Lovelace"}, {"age", 36}};
    const DbResult written = db->set("users/uid-1", record);
    ASSERT_TRUE(written.ok()) << written.error;
    EXPECT_EQ(rig.database.value_at("users/uid-1"), record);

    const DbResult read = db->get("users/uid-1");
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_TRUE(read.has_value());
    EXPECT_EQ(read.value, record);

    // A merge replaces the named children, removes the null ones and keeps the rest.
    const DbResult merged = db->update("users/uid-1", {{"first_name", "Augusta"}, {"age", nullptr}});
    ASSERT_TRUE(merged.ok()) << merged.error;
    // Of the five members, first_name changes and age disappears, which leaves four; email,
    // user_id and last_name must come through untouched.
    json expected = record;
    expected["first_name"] = "Augusta";
    expected.erase("age");
    EXPECT_EQ(rig.database.value_at("users/uid-1"), expected);

    // A deeper child through a merge path.
    ASSERT_TRUE(db->update("users/uid-1", {{"info/platform", "null"}}).ok());
    // The text "null" is an ordinary string and has to be stored, unlike the nullptr above, which
    // deletes a child.
    EXPECT_EQ(rig.database.value_at("users/uid-1/info/platform"), "null");

    const DbResult removed = db->remove("users/uid-1/info");
    ASSERT_TRUE(removed.ok()) << removed.error;
    // Removing info undoes the path merge exactly, so the earlier expectation holds again and the
    // sibling members are shown to survive.
    EXPECT_EQ(rig.database.value_at("users/uid-1"), expected);

    ASSERT_TRUE(db->remove("users/uid-1").ok());
    const DbResult gone = db->get("users/uid-1");
    // Reading an absent node succeeds. Callers need ok() to detect a failure and has_value() to
    // detect missing data.
    ASSERT_TRUE(gone.ok()) << gone.error;
    EXPECT_TRUE(gone.value.is_null());
    EXPECT_FALSE(gone.has_value());
}

TEST_F(RealtimeDatabaseTest, ReferencesWalkToTheSameNodes)
{
    const DbRef users = db->reference("users");
    ASSERT_TRUE(users.child("uid-2").set({{"email", "b@example.com"}}).ok());
    // The info node does not exist yet; an update creates it and leaves the email beside it alone.
    ASSERT_TRUE(users.child("uid-2").child("info").update({{"termsAccepted", true}}).ok());
    EXPECT_EQ(rig.database.value_at("users/uid-2/info/termsAccepted"), true);
    // One child() call may carry several path segments, and it reaches the same node as a chain of
    // single steps.
    EXPECT_EQ(users.child("uid-2/email").get().value, "b@example.com");

    const DbResult whole = users.get();
    ASSERT_TRUE(whole.ok()) << whole.error;
    // The outer parentheses keep the commas inside the braces from being read as extra macro
    // arguments.
    EXPECT_EQ(whole.value, (json{{"uid-2", {{"email", "b@example.com"}, {"info", {{"termsAccepted", true}}}}}}));

    ASSERT_TRUE(db->root().child("appleTempToken").set({{"token", "t"}, {"expiry", 1700000000}}).ok());
    EXPECT_EQ(rig.database.value_at("appleTempToken/expiry"), 1700000000);
}

TEST_F(RealtimeDatabaseTest, EqualityQueryMatchesExactlyAndEncodesItsValues)
{
    // The two addresses contain a plus, a space, an ampersand and an equals sign, all of which
    // have a meaning of their own in a query string.
    rig.database.set_tree({{"users",
                            {{"u1", {{"email", "a+b@x.com"}, {"user_id", "Alice"}}},
                             {"u2", {{"email", "c d&e=f@x.com"}, {"user_id", "bob"}}}}}});

    const DbResult alice = db->query_equal("users", "user_id", "Alice");
    ASSERT_TRUE(alice.ok()) << alice.error;
    EXPECT_EQ(alice.value, (json{{"u1", {{"email", "a+b@x.com"}, {"user_id", "Alice"}}}}));

    const DbResult lower = db->reference("users").order_by_child_equal_to("user_id", "alice");
    ASSERT_TRUE(lower.ok()) << lower.error;
    // Matching is case-sensitive, so "alice" does not find "Alice". A query without matches gives
    // an empty object, whereas get() on an absent node gives null; has_value() is false for both.
    EXPECT_EQ(lower.value, json::object());
    EXPECT_FALSE(lower.has_value());

    rig.database.server().clear_requests();
    const DbResult odd = db->query_equal("users", "email", "c d&e=f@x.com");
    ASSERT_TRUE(odd.ok()) << odd.error;
    EXPECT_EQ(odd.value.size(), 1u);
    EXPECT_TRUE(odd.value.contains("u2"));
    const auto requests = rig.database.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    // Names and values are first written as JSON strings, then percent-encoded: the quotes become
    // %22, the space %20, & becomes %26, = becomes %3D and @ becomes %40. A bare & would split the
    // value into two parameters.
    EXPECT_EQ(requests[0].query, "orderBy=%22email%22&equalTo=%22c%20d%26e%3Df%40x.com%22");

    rig.database.server().clear_requests();
    ASSERT_TRUE(db->query_equal("users", "email", "a+b@x.com").ok());
    EXPECT_EQ(rig.database.server().requests()[0].query, "orderBy=%22email%22&equalTo=%22a%2Bb%40x.com%22");
}

// The server refuses to order by first_name with status 400, and the client passes on both the
// status and the text that mentions the index rule.
TEST_F(RealtimeDatabaseTest, QueryOnAChildWithoutAnIndexKeepsTheServiceMessage)
{
    const DbResult result = db->query_equal("users", "first_name", "Ada");
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.status, 400);
    EXPECT_NE(result.error.find(".indexOn"), std::string::npos) << result.error;
}

TEST_F(RealtimeDatabaseTest, KeysWithUnusualCharactersTravelEncoded)
{
    // The key already contains the characters %20. Its percent sign must itself be encoded, as
    // %2520, or decoding would turn it into a space and address another key. An unencoded ? would
    // end the path early.
    const std::string key = "Zoë & friends?=%20";
    ASSERT_TRUE(db->set("users/" + key, "value").ok());
    EXPECT_EQ(rig.database.value_at("users/" + key), "value");
    EXPECT_EQ(db->get("users/" + key).value, "value");
}

TEST_F(RealtimeDatabaseTest, InvalidKeysAreRefusedBeforeAnythingIsSent)
{
    // Covers the forbidden characters . # $ [ ], the empty segments made by a doubled, leading or
    // trailing slash, and control characters, 0x7f included.
    const std::string bad_paths[] = {"users/a.b", "users/a#b", "users/a$b", "users/a[b", "users/a]b",
                                     "users//x", "users/", "/users", "users/x/", "users/a\x01b",
                                     "users/a\x7f", "users/\nforged line"};
    for (const std::string& path : bad_paths) {
        SCOPED_TRACE(path);
        // Each of the five operations has to check the path for itself, so a check missing from
        // one of them shows up here.
        EXPECT_FALSE(db->get(path).ok());
        EXPECT_FALSE(db->set(path, 1).ok());
        EXPECT_FALSE(db->update(path, {{"a", 1}}).ok());
        EXPECT_FALSE(db->remove(path).ok());
        EXPECT_FALSE(db->query_equal(path, "email", "x").ok());
    }
    // The keys of a merge follow the same rules as a path, although a slash is allowed between
    // segments, as in "info/platform".
    EXPECT_FALSE(db->update("users/u1", {{"bad.child", 1}}).ok());
    EXPECT_FALSE(db->update("users/u1", {{"", 1}}).ok());
    EXPECT_FALSE(db->update("users/u1", {{"bad\x1f", 1}}).ok());
    // The child name of a query is checked too, even though it travels in the query string and not
    // in the path.
    EXPECT_FALSE(db->query_equal("users", "e$mail", "x").ok());
    EXPECT_FALSE(db->query_equal("users", "e\x7fmail", "x").ok());
    EXPECT_FALSE(db->query_equal("users", "", "x").ok());
    // An empty child must be an error and not fall back to its parent; from the root, that
    // fallback would read or overwrite the whole database.
    EXPECT_FALSE(db->reference("users").child("").get().ok());
    EXPECT_FALSE(db->root().child("").get().ok());
    EXPECT_FALSE(db->reference("users").child("x.y").set(1).ok());

    EXPECT_EQ(database_requests(), 0u);
    // The check also comes before the token is fetched: a bad path does not even cost a grant.
    EXPECT_EQ(rig.tokens.server().requests().size(), 0u);

    // The refusal names the path without its control characters.
    const std::string refusal = db->get("users/a\nb").error;
    EXPECT_EQ(refusal.find('\n'), std::string::npos) << refusal;
    // The newline is shown as the four visible characters \x0a between a and b, which keeps the
    // message on one line.
    EXPECT_NE(refusal.find("a\\x0ab"), std::string::npos) << refusal;
}

TEST_F(RealtimeDatabaseTest, AccessTokenIsReusedAndSentAsBearer)
{
    ASSERT_TRUE(db->set("a", 1).ok());
    ASSERT_TRUE(db->get("a").ok());
    ASSERT_TRUE(db->remove("a").ok());
    // Three different operations share the token that the first of them obtained.
    EXPECT_EQ(rig.tokens.grants_issued(), 1);
    for (const auto& request : rig.database.server().requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer ya29.stand-in-1");
}

TEST_F(RealtimeDatabaseTest, TokenIsRenewedShortlyBeforeItLapses)
{
    // Has to be set before the first call, since the lifetime is delivered with the grant.
    rig.tokens.set_expires_in(3600);
    ASSERT_TRUE(db->get("a").ok());
    // After 3299 s the token has 301 s left, just outside the 300 s margin, so it is reused. Two
    // seconds later 299 s are left and the next call renews it.
    rig.clock->advance(3600 - 301);
    ASSERT_TRUE(db->get("a").ok());
    EXPECT_EQ(rig.tokens.grants_issued(), 1);

    rig.clock->advance(2); // inside the renewal margin, before the token lapses
    ASSERT_TRUE(db->get("a").ok());
    EXPECT_EQ(rig.tokens.grants_issued(), 2);
    EXPECT_TRUE(rig.tokens.is_valid("ya29.stand-in-1")); // renewed early, not after a refusal
    // One request for each of the three reads; a refusal followed by a retry would have made a
    // fourth.
    EXPECT_EQ(rig.database.server().count("GET", "/a.json"), 3u);
}

TEST_F(RealtimeDatabaseTest, ShortLivedTokensAreRenewedAtHalfTheirLifetime)
{
    // With a 300 s margin a 60 s token would be due for renewal from the start and each call would
    // ask for a new one. Half the lifetime is used instead: at 29 s the token is kept, at 31 s it
    // is replaced.
    rig.tokens.set_expires_in(60);
    ASSERT_TRUE(db->get("a").ok());
    rig.clock->advance(29);
    ASSERT_TRUE(db->get("a").ok());
    EXPECT_EQ(rig.tokens.grants_issued(), 1);
    rig.clock->advance(2);
    ASSERT_TRUE(db->get("a").ok());
    EXPECT_EQ(rig.tokens.grants_issued(), 2);
}

TEST_F(RealtimeDatabaseTest, RefusedTokenIsRenewedOnceAndTheCallRetried)
{
    ASSERT_TRUE(db->set("a", 1).ok());
    rig.tokens.revoke_all();
    // The client still believes its token is good, so it learns of the revocation only from the
    // refusal. It then obtains a second grant and repeats the request, which it does only away
    // from the GUI thread.
    const DbResult result = on_background_thread([this] { return db->get("a"); });
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value, 1);
    EXPECT_EQ(rig.tokens.grants_issued(), 2);
}

TEST_F(RealtimeDatabaseTest, PersistentRefusalReportsPermissionDenied)
{
    // Rejects fresh tokens as well, so a client that retried for as long as it was refused would
    // never return.
    rig.database.set_token_validator([](const std::string&) { return false; });
    const DbResult result = on_background_thread([this] { return db->get("users"); });
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.status, 401);
    EXPECT_EQ(result.error, "Permission denied");
    EXPECT_EQ(database_requests(), 2u); // the first try and one retry with a fresh token
}

TEST_F(RealtimeDatabaseTest, OnTheGuiThreadARefusedTokenEndsTheCallAndTheNextCallGetsANewOne)
{
    ASSERT_TRUE(db->set("a", 1).ok());
    rig.tokens.revoke_all();
    rig.database.server().clear_requests();

    const DbResult refused = db->get("a");
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error, "Permission denied");
    // The refused call makes neither a new grant nor a second request, but it does discard the
    // token. That is why the next call asks for a new one and succeeds.
    EXPECT_EQ(rig.tokens.grants_issued(), 1);
    EXPECT_EQ(database_requests(), 1u);

    const DbResult next = db->get("a");
    ASSERT_TRUE(next.ok()) << next.error;
    EXPECT_EQ(next.value, 1);
    EXPECT_EQ(rig.tokens.grants_issued(), 2);
}

TEST_F(RealtimeDatabaseTest, ASlowDatabaseIsGivenUpOnTheGuiThreadAndAwaitedElsewhere)
{
    // Obtains the token while the server is still fast, so the delay set next falls on the
    // database request alone.
    ASSERT_TRUE(db->set("a", 1).ok());
    rig.database.server().set_latency_ms(kSlowAnswerMs);
    DbResult background;
    std::thread worker([&] { background = db->get("a"); });
    const DbResult on_gui = db->get("a");
    worker.join();

    EXPECT_FALSE(on_gui.ok());
    // Status 0 means that no HTTP answer arrived, which tells a time-out from a refusal by the
    // service.
    EXPECT_EQ(on_gui.status, 0);
    ASSERT_TRUE(background.ok()) << background.error;
    EXPECT_EQ(background.value, 1);
}

TEST_F(RealtimeDatabaseTest, OnTheGuiThreadTheGrantAndTheRequestShareOneCallsTime)
{
    // Each of the two is quick enough alone; together they take too long.
    const int each_ms = UserActionDeadline::kCallMs / 2 + 500;
    // The client holds no token yet, so the call needs both steps. Together they take kCallMs +
    // 1000 ms, 1000 ms over the limit; with a separate limit for each step, both would pass.
    rig.tokens.server().set_latency_ms(each_ms);
    rig.database.server().set_latency_ms(each_ms);
    const auto started = std::chrono::steady_clock::now();
    const DbResult on_gui = db->get("a");
    const auto spent = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(on_gui.ok());
    // The extra 1500 ms allow for scheduling and clean-up; the call has to end near its limit and
    // not run on to the client's own time-out.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), UserActionDeadline::kCallMs + 1500);

    const DbResult background = on_background_thread([this] { return db->get("a"); });
    EXPECT_TRUE(background.ok()) << background.error;
}

TEST_F(RealtimeDatabaseTest, TheGuiThreadDoesNotWaitLongForAGrantAnotherThreadIsMaking)
{
    rig.tokens.server().set_latency_ms(kSlowAnswerMs);
    DbResult background;
    std::thread worker([&] { background = db->get("a"); });
    // Waits until the worker's grant request has reached the server. Without this, the main thread
    // could get in first and make the grant itself, and the test would measure something else.
    while (rig.tokens.server().requests().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const DbResult on_gui = db->get("a");
    // The exact text shows that the time ran out while waiting for the other thread's grant, not
    // during a request of its own.
    EXPECT_EQ(on_gui.error, "Timed out waiting for the database access token");
    worker.join();
    EXPECT_TRUE(background.ok()) << background.error;
    // Giving up the wait neither cancels the worker's grant nor starts a second one.
    EXPECT_EQ(rig.tokens.grants_issued(), 1);
}

TEST_F(RealtimeDatabaseTest, TheAccessTokenIsNeverSentInTheClear)
{
    auto remote_http = rig.client("http://lumetto-test.firebaseio.com");
    const DbResult refused = remote_http->get("users");
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.error.find("https"), std::string::npos) << refused.error;

    // Nor is the grant's signed assertion.
    json account = rig.service_account_json(DatabaseTestRig::kClientEmail);
    // The database address used with this account is https, so the refusal can only be about the
    // token address.
    account["token_uri"] = "http://oauth2.example.com/token";
    RealtimeDatabase plain_grant(rig.credentials(account), "https://lumetto-test.firebaseio.com");
    const DbResult no_grant = plain_grant.get("users");
    EXPECT_FALSE(no_grant.ok());
    EXPECT_NE(no_grant.error.find("token_uri must use https"), std::string::npos) << no_grant.error;

    // The client with the plain http database address is refused before it asks for a token, not
    // merely before it sends one.
    EXPECT_EQ(rig.tokens.server().requests().size(), 0u);
    EXPECT_EQ(database_requests(), 0u);
}

TEST_F(RealtimeDatabaseTest, AnOrderedReadKeepsTheMembersInTheOrderOfTheAnswer)
{
    rig.database.server().script("GET", "/users\\.json", StubAnswer::json(R"({"zeta":{"n":1},"alpha":{"n":2},"mid":3})"));
    const DbOrderedResult read = db->reference("users").get_ordered();
    ASSERT_TRUE(read.ok()) << read.error;
    std::vector<std::string> keys;
    for (const auto& item : read.value.items())
        keys.push_back(item.key());
    // A plain nlohmann::json object sorts its keys and would give alpha, mid, zeta; the ordered
    // result must keep the sequence in which the answer listed them.
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));

    rig.database.server().script("GET", "/users\\.json", StubAnswer::text("not json"));
    EXPECT_FALSE(db->reference("users").get_ordered().ok());
    // A default-constructed reference has no client behind it, and reading through it has to
    // report an error.
    EXPECT_FALSE(DbRef().get_ordered().ok());
}

TEST_F(RealtimeDatabaseTest, BadAnswersBecomeErrors)
{
    struct Case {
        const char* name;
        StubAnswer answer;
    };
    // The cases fail at different layers: an error status with an unreadable body, a good status
    // with an unreadable body, no answer at all, and an error the service explains itself.
    const Case cases[] = {
        {"server error without JSON", StubAnswer::text("<html>oops</html>", 500)},
        {"success that is not JSON", StubAnswer::text("not json", 200)},
        {"dropped connection", StubAnswer::dropped()},
        {"service error with message", StubAnswer::json(R"({"error":"Invalid data"})", 400)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.database.server().script("GET", "/users.json", c.answer);
        const DbResult result = db->get("users");
        EXPECT_FALSE(result.ok());
        EXPECT_FALSE(result.error.empty());
    }
    rig.database.server().script("GET", "/users.json", StubAnswer::json(R"({"error":"Invalid data"})", 400));
    // When the body carries an error member, its text becomes the message unchanged, with no
    // prefix or status added.
    EXPECT_EQ(db->get("users").error, "Invalid data");
}

TEST_F(RealtimeDatabaseTest, UnreachableDatabaseIsAnError)
{
    // Port 1 on the local machine normally has no listener, so the connection fails without an
    // HTTP status.
    auto unreachable = rig.client("http://127.0.0.1:1");
    const DbResult result = unreachable->get("users");
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.status, 0);
}

TEST_F(RealtimeDatabaseTest, GrantCarriesTheServiceAccountClaims)
{
    ASSERT_TRUE(db->get("a").ok());
    const auto grants = rig.tokens.server().requests("POST", "/token");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].param("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
    const std::string assertion = grants[0].param("assertion");
    // Checks the signature over the assertion exactly as it was sent, before its parts are decoded
    // below.
    EXPECT_TRUE(Jwt::verify_rs256(assertion, test_rsa_key().public_pem));

    // A JWT is header.claims.signature. The text before the first dot is the header, and the
    // claims are the second - first - 1 characters between the two dots.
    const auto first = assertion.find('.');
    const auto second = assertion.find('.', first + 1);
    const json header = json::parse(Jwt::base64url_decode(assertion.substr(0, first)));
    const json claims = json::parse(Jwt::base64url_decode(assertion.substr(first + 1, second - first - 1)));
    EXPECT_EQ(header, (json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", DatabaseTestRig::kKeyId}}));
    EXPECT_EQ(claims["iss"], DatabaseTestRig::kClientEmail);
    // The audience has to be the very address the grant is posted to, so it is compared with the
    // rig's own token address.
    EXPECT_EQ(claims["aud"], rig.tokens.token_uri());
    EXPECT_EQ(claims["scope"],
              "https://www.googleapis.com/auth/firebase.database https://www.googleapis.com/auth/userinfo.email");
    EXPECT_EQ(claims["exp"].get<long long>() - claims["iat"].get<long long>(), 3600);
    // The issue time must come from the rig's clock and not the system's. The tolerance of one
    // second leaves room for whole-second timestamps.
    EXPECT_NEAR(claims["iat"].get<double>(), rig.clock->now(), 1.0);
}

TEST_F(RealtimeDatabaseTest, RefusedGrantsFailTheCallWithTheEndpointsReason)
{
    // A valid key that the endpoint does not know: the assertion is well formed and only its
    // signature fails to match.
    const Jwt::KeyPair other_key = Jwt::generate_rsa();
    struct Case {
        const char* name;
        json account;
        const char* reason;
    };
    const Case cases[] = {
        {"signed with another key", rig.service_account_json(DatabaseTestRig::kClientEmail, other_key.private_pem),
         "Invalid JWT Signature."},
        {"another issuer", rig.service_account_json("intruder@demo-lumetto.iam.gserviceaccount.com"),
         "Invalid JWT: iss"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto credentials = rig.credentials(c.account);
        ASSERT_TRUE(credentials);
        // A new client for each case holds no token, so its call has to go through the grant that
        // is being refused.
        RealtimeDatabase client(credentials, rig.database.base_url());
        const DbResult result = client.get("users");
        EXPECT_FALSE(result.ok());
        // The message must keep both the OAuth error code and the endpoint's description, since
        // the code is the same in both cases.
        EXPECT_NE(result.error.find("invalid_grant"), std::string::npos) << result.error;
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
    }
    EXPECT_EQ(database_requests(), 0u);

    // A client clock two hours ahead of the endpoint issues a grant from the future.
    rig.tokens.set_clock([c = rig.clock] { return c->now() - 7200; });
    // The fixture's client has not been used in this test and so must ask for a grant. By the
    // endpoint's clock that grant was issued 7200 s in the future.
    EXPECT_FALSE(db->get("users").ok());
}

TEST_F(RealtimeDatabaseTest, EmulatorModeUsesNamespaceAndOwnerWithoutAGrant)
{
    DatabaseTestRig emulator_rig(DatabaseStandIn::Mode::Emulator);
    // Set before the clients are created, because the variable is what directs them to the
    // emulator.
    env.set("FIREBASE_DATABASE_EMULATOR_HOST", emulator_rig.database.host());
    auto client = emulator_rig.client("https://lumetto-test-default-rtdb.firebaseio.com/");
    // The namespace is the first label of the host name; the slash at the end of the address does
    // not become part of it.
    EXPECT_EQ(client->namespace_name(), "lumetto-test-default-rtdb");
    auto emulated = emulator_rig.client("https://lumetto-test.firebaseio.com");
    ASSERT_TRUE(emulated->set("users/u1", {{"email", "e@x.com"}}).ok());
    ASSERT_TRUE(emulated->update("users/u1", {{"user_id", "eve"}}).ok());
    const DbResult found = emulated->query_equal("users", "email", "e@x.com");
    ASSERT_TRUE(found.ok()) << found.error;
    EXPECT_EQ(found.value, (json{{"u1", {{"email", "e@x.com"}, {"user_id", "eve"}}}}));
    ASSERT_TRUE(emulated->remove("users/u1").ok());

    for (const auto& request : emulator_rig.database.server().requests()) {
        EXPECT_EQ(request.header("Authorization"), "Bearer owner");
        EXPECT_EQ(request.param("ns"), "lumetto-test");
    }
    // Set, update, query and remove make one request each. The client with the other namespace has
    // sent nothing up to here.
    EXPECT_EQ(emulator_rig.database.server().requests().size(), 4u);
    EXPECT_EQ(emulator_rig.tokens.server().requests().size(), 0u);

    // A wrong namespace does not reach the data.
    EXPECT_FALSE(client->get("users").ok());
}

TEST(ServiceAccountFile, MalformedFilesAreRefusedWithoutTheKeyInTheMessage)
{
    // A real key is used so that the search for it in the error messages means something.
    const std::string key = test_rsa_key().private_pem;
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"not JSON", "{ nope"},
        {"an array", "[]"},
        {"wrong type", json{{"type", "authorized_user"}, {"private_key", key}, {"client_email", "a"}, {"token_uri", "b"}}.dump()},
        {"no key", json{{"type", "service_account"}, {"client_email", "a"}, {"token_uri", "b"}}.dump()},
        {"no e-mail", json{{"type", "service_account"}, {"private_key", key}, {"token_uri", "b"}}.dump()},
        {"no token address", json{{"type", "service_account"}, {"private_key", key}, {"client_email", "a"}}.dump()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(ServiceAccount::from_json_text(c.text, &error));
        EXPECT_FALSE(error.empty());
        // A PEM private key has these words in its header line, so finding them would mean that
        // the file's content was copied into the message.
        EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos);
    }
    std::string error;
    // A file that cannot be opened is reported in the same way as one that cannot be parsed: a
    // false result and a reason in error.
    EXPECT_FALSE(ServiceAccount::from_file("/nonexistent/service-account.json", &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
