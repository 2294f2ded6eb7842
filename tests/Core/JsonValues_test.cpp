#include "Core/JsonValues.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using json = nlohmann::json;

TEST(JsonValues, WholeNumbersFromNumbersAndDigitTexts)
{
    struct Case {
        json value;
        long long expected;
    };
    const Case cases[] = {
        {json(nullptr), 0},
        {json(0), 0},
        {json(215400), 215400},
        {json(-3), -3},
        {json(9223372036854775807LL), 9223372036854775807LL},
        {json(61999.9), 61999},
        {json(-2.7), -2}, // the fraction goes, towards zero
        {json(" 42 "), 42},
        {json("+7"), 7},
        {json("-15"), -15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(JsonValues::whole_number(json{{"n", c.value}}, "n"), c.expected);
    }
    EXPECT_EQ(JsonValues::whole_number(json::object(), "n"), 0);
}

TEST(JsonValues, AnythingElseFailsNamingTheKeyAndTheValue)
{
    struct Case {
        json value;
        const char* message;
    };
    const Case cases[] = {
        {json(18446744073709551615ULL), "n is out of range: 18446744073709551615"},
        {json(1e19), "n is out of range: 1e+19"},
        {json(-1e19), "n is out of range: -1e+19"},
        {json("99999999999999999999"), "n is out of range: \"99999999999999999999\""},
        {json("12s"), "n is not a whole number: \"12s\""},
        {json("1e3"), "n is not a whole number: \"1e3\""},
        {json("-"), "n is not a whole number: \"-\""},
        {json(""), "n is not a whole number: \"\""},
        {json(true), "n is not a whole number: true"},
        {json::array({1}), "n is not a whole number: [1]"},
        {json{{"ms", 1}}, "n is not a whole number: {\"ms\":1}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        try {
            JsonValues::whole_number(json{{"n", c.value}}, "n");
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(JsonValues, QuotedValuesStayShortAndWholeCharacters)
{
    EXPECT_EQ(JsonValues::shortened(std::string(60, 'a')), std::string(60, 'a'));
    EXPECT_EQ(JsonValues::shortened(std::string(61, 'a')), std::string(57, 'a') + "...");
    // "é" is two bytes; the cut at 57 would fall between them.
    const std::string accents = std::string(56, 'a') + "\xC3\xA9" + std::string(10, 'b');
    EXPECT_EQ(JsonValues::shortened(accents), std::string(56, 'a') + "...");

    EXPECT_EQ(JsonValues::describe(json(std::string(100, 'x'))), "\"" + std::string(56, 'x') + "...");
    // Bytes that are not UTF-8 are replaced, never thrown over.
    EXPECT_EQ(JsonValues::describe(json(std::string("\xFF"))), "\"\xEF\xBF\xBD\"");
}

} // namespace
