#include "Core/EnvFile.h"

#include "Core/Env.h"

#include "support/EnvGuard.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

using Entries = EnvFile::Entries;

TEST(EnvFile, ParsesTheUsualSyntax)
{
    struct Case {
        const char* name;
        std::string text;
        Entries expected;
    };
    const Case cases[] = {
        {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
        {"comments and blanks", "# header\n\n  \nA=1 # trailing\n#B=2\n", {{"A", "1"}}},
        {"hash without a blank before it is text", "A=a#b\nB=c\t# comment\n", {{"A", "a#b"}, {"B", "c"}}},
        {"export prefix", "export A=1\nexport  B = 2\n", {{"A", "1"}, {"B", "2"}}},
        {"single quotes are literal", "A='x \\n # y'\n", {{"A", "x \\n # y"}}},
        {"double quotes with escapes", "A=\"line1\\nline2 \\\"q\\\" \\\\\"\n", {{"A", "line1\nline2 \"q\" \\"}}},
        {"hash inside quotes stays", "A=\"a # b\"\n", {{"A", "a # b"}}},
        {"equals inside values", "URL=https://x.example/?a=b&c=d\n", {{"URL", "https://x.example/?a=b&c=d"}}},
        {"CRLF line ends", "A=1\r\nB='2'\r\nC=\"3\"\r\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        {"byte-order mark", "\xEF\xBB\xBF" "A=1\n", {{"A", "1"}}},
        {"empty value", "A=\nB=''\n", {{"A", ""}, {"B", ""}}},
        {"no final line break", "A=1", {{"A", "1"}}},
        {"lines without a name are skipped", "=x\njunk\nA=1\n", {{"A", "1"}}},
        {"multi-line double quotes", "KEY=\"-----BEGIN\nabc\n-----END\"\nB=2\n",
         {{"KEY", "-----BEGIN\nabc\n-----END"}, {"B", "2"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EnvFile::parse(c.text), c.expected) << c.name;
}

// A file of nothing but "export " words (found by fuzzing) once took the
// reader one call deeper per word, and out of stack.
TEST(EnvFile, AnyNumberOfExportWordsEndsWithoutRunningOutOfStack)
{
    std::string text;
    for (int i = 0; i < 300000; ++i)
        text += "export ";
    text += "A=1\nexport export B=2\n";
    EXPECT_EQ(EnvFile::parse(text), (EnvFile::Entries{{"A", "1"}, {"B", "2"}}));
}

TEST(EnvFile, LoadingNeverOverwritesAVariableThatIsSet)
{
    TempDir dir;
    EnvGuard env;
    env.set("LUMETTO_T_SET", "from process");
    env.set("LUMETTO_T_EMPTY", "");
    env.unset("LUMETTO_T_NEW");
    const std::string path = dir.write("envorment.env", "LUMETTO_T_SET=file\nLUMETTO_T_EMPTY=file\nLUMETTO_T_NEW=file\n");

    ASSERT_TRUE(EnvFile::load_without_override(path));
    EXPECT_EQ(Env::value("LUMETTO_T_SET"), "from process");
    EXPECT_EQ(Env::value("LUMETTO_T_EMPTY"), "");
    EXPECT_EQ(Env::value("LUMETTO_T_NEW"), "file");
    EXPECT_FALSE(EnvFile::load_without_override(dir.file("missing.env")));
}

TEST(EnvFile, LaterLineOfANameWinsButNotOverTheProcess)
{
    TempDir dir;
    EnvGuard env;
    env.unset("LUMETTO_T_TWICE");
    env.set("LUMETTO_T_SET", "from process");
    const std::string path = dir.write("envorment.env", "LUMETTO_T_TWICE=first\nLUMETTO_T_SET=first\n"
                                                        "LUMETTO_T_TWICE=second\nLUMETTO_T_SET=second\n");
    ASSERT_TRUE(EnvFile::load_without_override(path));
    EXPECT_EQ(Env::value("LUMETTO_T_TWICE"), "second");
    EXPECT_EQ(Env::value("LUMETTO_T_SET"), "from process");

    // A later load keeps what the first one set.
    dir.write("envorment.env", "LUMETTO_T_TWICE=third\n");
    ASSERT_TRUE(EnvFile::load_without_override(path));
    EXPECT_EQ(Env::value("LUMETTO_T_TWICE"), "second");
}

} // namespace
