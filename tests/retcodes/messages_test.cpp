// The message catalogue: its entries, its formatting, and the places that must agree with it
// (the documentation's table and every raise and log in src/).

#include "retcodes/messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Checks the message catalogue in itself and against the files that must agree with it. The first
// tests walk the entries and try the conversion counter and the formatter. The others read the
// documentation and src/ below this directory and compare them with the catalogue through regular
// expressions, so the source tree must be present when the tests run. They share nothing but this
// path and readFile.
const std::filesystem::path kSourceDir = DOCKEL_SOURCE_DIR;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    // A file that cannot be opened is reported here but does not stop the test; the caller goes on
    // with an empty text.
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MessageCatalogue, NumbersAndNamesAreUniqueAndEveryTextIsUsable) {
    std::set<int> numbers;
    std::set<std::string> names;
    for (const dockelMessageEntry_t& e : dockelMessageCatalogue) {
        SCOPED_TRACE(e.name);
        // insert reports false in second when the value is already in the set, which is how a
        // duplicate shows up.
        EXPECT_TRUE(numbers.insert(e.number).second) << "number " << e.number << " twice";
        EXPECT_TRUE(names.insert(e.name).second) << "name twice";
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test.
        EXPECT_EQ(std::string(e.name).rfind("MSG_", 0), 0u);
        EXPECT_GT(e.number, 0);
        ASSERT_NE(e.text, nullptr);
        EXPECT_STRNE(e.text, "");
        // Zero is valid and means a text without values; -1 marks a conversion that the counter
        // does not accept.
        EXPECT_GE(messageConversions(e.text), 0) << e.text;
        ASSERT_NE(e.inserts, nullptr);
        EXPECT_STRNE(e.inserts, "");
        // The second text and its inserts come as a pair: both null or both set.
        EXPECT_EQ(e.otherText == nullptr, e.otherInserts == nullptr);
        if (e.otherText != nullptr) {
            EXPECT_STRNE(e.otherText, "");
            EXPECT_STRNE(e.otherInserts, "");
            EXPECT_GE(messageConversions(e.otherText), 0) << e.otherText;
        }
        // This compares pointers, not characters: the lookup must return the catalogue's own
        // string.
        EXPECT_EQ(messageText(e.number), e.text);
        EXPECT_EQ(messageOtherText(e.number), e.otherText);
    }
    EXPECT_EQ(messageText(static_cast<dockelMessage_t>(0)), nullptr);
    EXPECT_EQ(messageText(static_cast<dockelMessage_t>(9999)), nullptr);
}

TEST(MessageCatalogue, ConversionsAreCountedAsTheFormatterReadsThem) {
    // "%%" takes no value, and flags, widths and length modifiers belong to their conversion, so
    // "%-5s|" counts as one. An unknown letter or a lone "%" at the end makes the whole result -1.
    const std::tuple<const char*, int> cases[] = {
        {"no values", 0},
        {"100%% sure", 0},
        {"%s and %S", 2},
        {"rc=%d, %ld, %lld, %u", 4},
        {"key 0x%08x mode %03o", 2},
        {"%-5s|", 1},
        {"%q is unknown", -1},
        {"%f is not used", -1},
        {"trailing %", -1},
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(messageConversions(text), count) << text;
}

TEST(MessageCatalogue, FormatMessageFillsTheCataloguesText) {
    char text[128];
    formatMessage<MSG_PROPAGATION_FAILED>(std::snprintf, text, sizeof text, 2);
    EXPECT_STREQ(text, "Failed to propagate message (rc=2)");
    formatMessage<MSG_IDENTIFIER_MISSING>(std::snprintf, text, sizeof text, "CorrelId");
    EXPECT_STREQ(text, "CorrelId field missing in input message");
    // The second template argument selects the entry's other text. The key 0x1234 is padded to
    // eight digits, and the octal mode 0644 is printed as 644.
    formatMessage<MSG_ATTACH_FAILED, true>(std::snprintf, text, sizeof text, "segment", 0x1234u,
                                           7LL, 8LL, 0644u);
    EXPECT_STREQ(text,
                 "Shared memory segment with key 0x00001234 is not this user's (owner uid 7, "
                 "creator uid 8, mode 644); not attached");
}

// docs/messages.md: one row per text, "| number | when | `text` | inserts |".
TEST(MessageCatalogue, TheDocumentedTableIsTheCatalogue) {
    using row_t = std::tuple<int, std::string, std::string>;
    std::vector<row_t> expected;
    // The order matters, because whole vectors are compared: rows must follow the catalogue, with
    // an entry's other text directly after its main one.
    for (const dockelMessageEntry_t& e : dockelMessageCatalogue) {
        expected.emplace_back(e.number, e.text, e.inserts);
        if (e.otherText != nullptr)
            expected.emplace_back(e.number, e.otherText, e.otherInserts);
    }
    std::vector<row_t> documented;
    std::istringstream lines(readFile(kSourceDir / "docs" / "messages.md"));
    // Captures the number, the text between backquotes and the inserts. The "when" column must be
    // there but is not compared, and lines of another shape, such as the table's heading, are
    // skipped.
    const std::regex row(R"(^\| (\d+) \| [^|]+ \| `([^`]*)` \| ([^|]+) \|$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row))
            documented.emplace_back(std::stoi(m[1]), m[2], m[3]);
    }
    EXPECT_EQ(documented, expected);
}

// Every message number the documentation names is one of the catalogue's.
TEST(MessageCatalogue, DocumentationNamesOnlyCatalogueNumbers) {
    std::set<int> numbers;
    for (const dockelMessageEntry_t& e : dockelMessageCatalogue) numbers.insert(e.number);
    // A pair written as FLOWV2_dockel:12`/`13 gives 12 in group 1 and 13 in group 3; "message 12"
    // gives group 4. Group 2 only wraps the optional second half, so it is not read below.
    const std::regex mention(R"(FLOWV2_dockel:(\d+)(`/`(\d+))?|[Mm]essage (\d+))");
    std::vector<std::filesystem::path> files = {kSourceDir / "README.md"};
    for (const auto& entry : std::filesystem::directory_iterator(kSourceDir / "docs"))
        if (entry.path().extension() == ".md")
            files.push_back(entry.path());
    int found = 0;
    for (const auto& file : files) {
        // Kept in a variable because the iterator below points into it and needs it to live
        // through the whole loop.
        const std::string text = readFile(file);
        for (std::sregex_iterator it(text.begin(), text.end(), mention), end; it != end; ++it) {
            for (int group : {1, 3, 4}) {
                if (!(*it)[group].matched)
                    continue;
                ++found;
                EXPECT_TRUE(numbers.count(std::stoi((*it)[group])))
                    << file.filename() << " names message " << (*it)[group];
            }
        }
    }
    // Without this the test would pass if the pattern stopped matching anything.
    EXPECT_GT(found, 0);
}

// A raise or log in src/ names its message number from the catalogue: after the message
// source comes a name, never a bare number, and no file defines a number of its own.
TEST(MessageCatalogue, EveryRaiseAndLogUsesACatalogueName) {
    // A digit after the comma is refused, so "dockelMessageSource, 12" fails and
    // "dockelMessageSource, MSG_X" passes. The pattern also matches when the number is on the next
    // line.
    const std::regex bareNumber(R"((dockelMessageSource|MESSAGE_CATALOGUE_VAL)\s*,\s*[0-9])");
    const std::regex ownDefinition(R"((#\s*define|constexpr\s+int)\s+MSG_[A-Z_]+)");
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceDir / "src")) {
        const std::string extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".h")
            continue;
        ++files;
        const std::string text = readFile(entry.path());
        EXPECT_FALSE(std::regex_search(text, bareNumber)) << entry.path();
        // Only messages.h directly inside a retcodes directory may define the numbers; a file of
        // that name elsewhere is still checked.
        if (entry.path().filename() != "messages.h" ||
            entry.path().parent_path().filename() != "retcodes") {
            EXPECT_FALSE(std::regex_search(text, ownDefinition)) << entry.path();
        }
    }
    // Fails if the walk found no source files, when the checks above would have passed without
    // looking at anything.
    EXPECT_GT(files, 0);
}

}  // namespace
