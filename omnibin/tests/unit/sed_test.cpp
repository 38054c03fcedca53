// sed's pattern compiler: which patterns are matched as plain text, and the
// text every match must contain (lines without it skip the matcher, so a
// wrong one loses matches).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fileutils/sed.h"

namespace {

struct compiled {
    bool plain;
    std::string must;
};

compiled compile(const char* script, bool ere = false)
{
    sed_init(ere ? REG_EXTENDED : 0);
    sed_add_script_text(script);
    sed_finish_script();
    const sed_regex* r = sed_G->first->sub;
    compiled c {r->literal != nullptr, r->must ? std::string(r->must, r->must_len) : std::string()};
    sed_free_all();
    return c;
}

TEST(SedPattern, PlainText)
{
    EXPECT_TRUE(compile("s/foo/x/").plain);
    EXPECT_TRUE(compile("s/a+b/x/").plain); // + is plain in basic patterns
    EXPECT_FALSE(compile("s/a+b/x/", true).plain);
    EXPECT_FALSE(compile("s/a.b/x/").plain);
    EXPECT_FALSE(compile("s/foo/x/I").plain); // case folding needs the matcher
    EXPECT_TRUE(compile("s|a\\|b|x|").plain); // the escaped delimiter is plain
}

TEST(SedPattern, RequiredText)
{
    struct row {
        const char* script;
        bool ere;
        const char* must;
    } rows[] = {
        {"s/needle1[0-9]*7/x/", false, "needle1"},
        {"s/ab*c/x/", false, "a"},
        {"s/\\(abc\\)*de/x/", false, "de"},
        {"s/abc\\|xyz/x/", false, ""},
        {"s/abc|xyz/x/", true, ""},
        {"s/(abc)?de/x/", true, "de"},
        {"s/xa\\{0\\}bc/x/", false, "bc"},
        {"s/ab{2,}cd/x/", true, "cd"},
        {"s/fo\\?od/x/", false, "od"},
        {"s/[abc]xyz[^]d]/x/", false, "xyz"},
        {"s/[[:alpha:]]word/x/", false, "word"},
        {"s/^start.*end$/x/", false, "start"},
        {"s/\\.conf/x/", false, "conf"},
        {"s/\\(a\\)\\1bb/x/", false, "bb"},
    };
    for (const row& r : rows)
        EXPECT_EQ(compile(r.script, r.ere).must, r.must) << r.script;
}

} // namespace
