// Text helpers: splitting at a separator, finding a word in either case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/text.h"

namespace corvanta {
namespace {

struct SplitCase {
    const char* name;
    std::string text;
    char separator;
    std::vector<std::string> pieces;
};
// GoogleTest finds this overload through the argument's namespace and prints the case by its name,
// not as raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, GivesEveryPieceBetweenSeparators) {
    const SplitCase& c = GetParam();
    const auto pieces = text::split(c.text, c.separator);
    // The pieces are copied into strings for this comparison only; the loop below looks at the
    // views themselves.
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces);
    // Every piece views the text itself, in order, one separator apart.
    std::size_t at = 0;
    for (auto piece : pieces) {
        EXPECT_EQ(piece.data(), c.text.data() + at);
        at += piece.size() + 1;
    }
    // The loop adds a separator after the last piece too, which the text does not have, hence the
    // extra one. For "1.2.3" the position goes 2, 4, 6, and the size is 5; for the empty text, its
    // single empty piece gives 1.
    EXPECT_EQ(at, c.text.size() + 1);
}

// The "nul" text is built with an explicit length of 4, since a plain literal would end at its
// first zero byte.
INSTANTIATE_TEST_SUITE_P(Cases, SplitTest,
                         ::testing::Values(SplitCase{"empty", "", '.', {""}},
                                           SplitCase{"no_separator", "abc", '.', {"abc"}},
                                           SplitCase{"only_separator", ".", '.', {"", ""}},
                                           SplitCase{"inner", "1.2.3", '.', {"1", "2", "3"}},
                                           SplitCase{"empty_inner", "a..b", '.', {"a", "", "b"}},
                                           SplitCase{"leading_and_trailing", ".a.", '.', {"", "a", ""}},
                                           SplitCase{"other_separators_kept", "a.b:c", ':', {"a.b", "c"}},
                                           SplitCase{"nul", std::string("x\0y\0", 4), '\0', {"x", "y", ""}},
                                           SplitCase{"lines", "one\r\ntwo\n", '\n', {"one\r", "two", ""}}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(TextContainsIgnoringCase, FindsAsciiLettersOfEitherCase) {
    struct Case {
        std::string_view text, needle;
        bool found;
    };
    // The pairs "@" and "`", and the two-byte pair of bytes past ASCII, differ by 0x20 just as
    // upper and lower case letters do, so folding by that bit without a range check would match
    // them. In "bearBEARER" the first four letters start a match that fails, and the search has to
    // find the one that starts at index 4.
    for (const Case& c :
         {Case{"Authorization: Bearer abc", "bearer", true}, Case{"BEARER", "bearer", true},
          Case{"xbEaReRx", "BEARER", true}, Case{"beare", "bearer", false}, Case{"bear er", "bearer", false},
          Case{"", "", true}, Case{"abc", "", true}, Case{"", "a", false}, Case{"b\\u0065arer", "bearer", false},
          // only ASCII letters fold: a byte past them stays itself
          Case{"\xC3\x89", "\xE3\xA9", false}, Case{"[ab]", "[AB]", true}, Case{"@", "`", false},
          // first letters of both cases before the match, and a match that ends the text
          Case{"bbbBbBEARER", "bearer", true}, Case{"BbBbBbeare", "bearer", false}, Case{"xyz bearer", "bearer", true},
          Case{"Bbearer", "bearer", true}, Case{"bearBEARER", "bearer", true}})
        EXPECT_EQ(text::contains_ignoring_case(c.text, c.needle), c.found) << c.text << " / " << c.needle;
}

}  // namespace
}  // namespace corvanta
