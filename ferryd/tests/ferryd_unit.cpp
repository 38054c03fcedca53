// Unit tables for ferryd's parsers and path helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ferryd.h"

namespace {

// The stream is opened for reading, so the cast does not lead to a write into the literal. The
// parsed options outlive the call, and the test that loaded them has to end with config_free.
void load_config(const char* text)
{
    FILE* f = fmemopen(const_cast<char*>(text), strlen(text), "r");
    ASSERT_NE(f, nullptr);
    config_parse(f);
    fclose(f);
}

// Shared by the tests below, so a test that sets the user, the home or the current directory puts
// it back before it ends.
ferryd_session sess;

} // namespace

TEST(FerrydNumbers, Parse32FollowsTheTarget)
{
    // The large values follow 32-bit unsigned arithmetic: 4294967295 has all bits set and reads as
    // -1, larger numbers stop at that same value, and -4294967295 wraps to 4294967296 - 4294967295
    // = 1.
    struct {
        const char* in;
        int32_t out;
    } rows[] = {{"", 0}, {"0", 0}, {"0x100", 256}, {"010", 8}, {"1000000", 1000000}, {"-1", -1},
        {"4294967295", -1}, {"4294967296", -1}, {"99999999999", -1}, {"12abc", 12},
        {"-4294967295", 1}};
    for (auto& r : rows)
        EXPECT_EQ(parse_num32(r.in), r.out) << r.in;
}

TEST(FerrydNumbers, TransferBufferSize)
{
    // The two columns differ for negative values alone. "4294967295" belongs to them, because it
    // parses to -1.
    struct {
        const char* in;
        int start, reload;
    } rows[] = {{"", 64000, 64000}, {"0", 64000, 64000}, {"0x100", 256, 256},
        {"1000000", 1000000, 1000000}, {"2000000", 64000, 64000}, {"-1", 9, 64000},
        {"4294967295", 9, 64000}, {"1", 1, 1}};
    for (auto& r : rows) {
        EXPECT_EQ(xfer_bufsize_from(r.in, false), r.start) << r.in;
        EXPECT_EQ(xfer_bufsize_from(r.in, true), r.reload) << r.in;
    }
    EXPECT_EQ(timeout_from("", 300, false), 300);
    EXPECT_EQ(timeout_from("-5", 300, false), 300);
    EXPECT_EQ(timeout_from("0x10", 300, false), 16);
    EXPECT_EQ(timeout_from("010", 100, true), 10);
}

TEST(FerrydStrings, ReplaceDoesNotRescanInsertedText)
{
    // The inserted text contains the pattern itself; a replace that looked at its own output again
    // would not come to an end. The count is 2, one for each original "%h".
    char buf[64] = "a %h b %h";
    EXPECT_EQ(replace(buf, "%h", "x%hx", sizeof buf), 2);
    EXPECT_STREQ(buf, "a x%hx b x%hx");
    // Three times 6 characters make 18, more than the 15 that fit beside the terminator. How the
    // text is cut is left open; the test just demands that it stays inside the buffer.
    char small[16] = "%h%h%h";
    replace(small, "%h", "abcdef", 16);
    EXPECT_LT(strlen(small), 16u);
    char c[16] = "abcdef";
    cutto(c, 2);
    EXPECT_STREQ(c, "cdef");
    cutto(c, 10);
    EXPECT_STREQ(c, "");
    char d[4];
    // The count excludes the terminator, so 3 characters fill the array of 4. Callers therefore
    // pass the size less one.
    mystrncpy(d, "abcdef", 3);
    EXPECT_STREQ(d, "abc");
}

TEST(FerrydPaths, MapPath)
{
    ASSERT_EQ(chdir("/"), 0);
    ferryd_cwd_init(sess);
    struct {
        const char *cwd, *in, *out;
    } rows[] = {
        {"/", "", "/"},
        {"/", "/", "/"},
        {"/", "..", "/"},
        {"/", "/x/./y/..", "/x"},
        {"/", "a/", "/a/"},
        {"/", "../../etc", "/etc"},
    };
    for (auto& r : rows) {
        // The result is allocated for the caller, who frees it. Steps above the root stay at the
        // root, and a trailing slash in the input is kept.
        char* m = ferryd_cwd_mappath(sess, r.in);
        EXPECT_STREQ(m, r.out) << r.in;
        free(m);
    }
    // with the current directory /tmp (a real directory, so chdir works)
    ASSERT_EQ(ferryd_cwd_chdir(sess, "/tmp"), 0);
    // An empty argument maps to the directory with a slash, "/tmp/", while "." maps to "/tmp".
    struct {
        const char *in, *out;
    } rel[] = {{"", "/tmp/"}, {".", "/tmp"}, {"..", "/"}, {"../../..", "/"}, {"b//c", "/tmp/b/c"},
        {"b/", "/tmp/b/"}, {"/x/./y/..", "/x"}, {"./b/../c", "/tmp/c"}};
    for (auto& r : rel) {
        char* m = ferryd_cwd_mappath(sess, r.in);
        EXPECT_STREQ(m, r.out) << r.in;
        free(m);
    }
    ASSERT_EQ(ferryd_cwd_chdir(sess, "/"), 0);
    ferryd_cwd_end(sess);
}

TEST(FerrydPaths, TrimLastComponent)
{
    // Blanks around the last component go, while those inside it and in earlier components stay:
    // "/ a/" keeps its space and "c d" remains whole.
    struct {
        const char *in, *out;
    } rows[] = {{"/a/  b  ", "/a/b"}, {"/ a/\tb", "/ a/b"}, {"x ", "x"}, {"/a b/c d", "/a b/c d"}};
    for (auto& r : rows) {
        char buf[64];
        strcpy(buf, r.in);
        trim_last_component(buf);
        EXPECT_STREQ(buf, r.out) << r.in;
    }
}

TEST(FerrydPaths, UsbStorageRule)
{
    struct {
        const char *home, *path;
        bool out;
    } rows[] = {
        {"/mnt/usb1_1", "/x", true}, // home longer than 5 characters
        {"/srv/r", "/usb1_1/x", false}, // the "usb" lies past the second "/"
        {"/srv/r", "/x", false},
        {"/mnt", "/nousb/x", false},
        {"/", "/other/x", false},
    };
    for (auto& r : rows) {
        // In the first row the home alone decides, as the path "/x" says nothing of USB.
        strcpy(sess.userinfo.home, r.home);
        EXPECT_EQ(is_usb_storage_path(sess, r.path), r.out) << r.home << " " << r.path;
    }
    sess.userinfo.home[0] = 0;
}

TEST(FerrydConfig, SectionsAndPrecedence)
{
    // KEY stands outside a section and is not found. A "#" inside quotes is text, a missing
    // closing quote is tolerated, and option names ignore case, so "dup" does not replace the
    // earlier DUP.
    load_config("# comment line\n"
                "KEY=\"outside\"\n"
                "global {\n"
                "HELLO_STRING=\"hi # there\"   # trailing comment\n"
                "QUIT_MSG=\"bye\n"
                "MALFORMED\n"
                "DUP=\"first\"\n"
                "dup=\"second\"\n"
                "directory \"/tmp\" {\n"
                "ALLOWCOMMAND_DELE=\"no\"\n"
                "}\n"
                "}\n"
                "user ftpu {\n"
                "QUIT_MSG=\"user bye\"\n"
                "}\n"
                "group @0 {\n"
                "UMASK=\"077\"\n"
                "}\n"
                "strange {\n"
                "HELLO_STRING=\"never\"\n");
    userinfo_set = 0;
    config_bind_user(sess.user, &sess.userinfo);
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_STREQ(config_getoption("hello_string"), "hi # there");
    EXPECT_STREQ(config_getoption("QUIT_MSG"), "bye");
    EXPECT_STREQ(config_getoption("MALFORMED"), "");
    EXPECT_STREQ(config_getoption("DUP"), "first");
    EXPECT_STREQ(config_getoption("KEY"), "");
    EXPECT_STREQ(config_getoption("ALLOWCOMMAND_DELE"), "");
    ASSERT_EQ(chdir("/tmp"), 0);
    EXPECT_STREQ(config_getoption("ALLOWCOMMAND_DELE"), "no");
    ASSERT_EQ(chdir("/"), 0);
    strcpy(sess.user, "ftpu");
    // User sections count only once userinfo_set is 1; before that QUIT_MSG came from the global
    // section although the user section was loaded.
    userinfo_set = 1;
    EXPECT_STREQ(config_getoption("QUIT_MSG"), "user bye");
    strcpy(sess.user, "other");
    EXPECT_STREQ(config_getoption("QUIT_MSG"), "bye");
    sess.userinfo.gid = 0;
    expand_groups();
    EXPECT_STREQ(config_getoption("UMASK"), "077");
    // The group is compared at the time of the lookup, so the changed gid takes effect without
    // another expand_groups.
    sess.userinfo.gid = 1;
    EXPECT_STREQ(config_getoption("UMASK"), "");
    userinfo_set = 0;
    sess.user[0] = 0;
    config_free();
}

TEST(FerrydConfig, LongestDirectoryWinsAndBraceEndsBody)
{
    // In /tmp both directory sections match and the longer path wins. The brace inside Y's quotes
    // still ends the global body, so neither Y nor the Z after it is found.
    load_config("global{\n"
                "directory \"/\" {\n"
                "X=\"root\"\n"
                "}\n"
                "directory \"/tmp\" {\n"
                "X=\"tmp\"\n"
                "}\n"
                "Y=\"a}b\"\n"
                "Z=\"after\"\n"
                "}\n");
    ASSERT_EQ(chdir("/tmp"), 0);
    EXPECT_STREQ(config_getoption("X"), "tmp");
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_STREQ(config_getoption("X"), "root");
    EXPECT_STREQ(config_getoption("Y"), "");
    EXPECT_STREQ(config_getoption("Z"), "");
    config_free();
    load_config("user x {\nA=\"1\"\n}\n");
    EXPECT_STREQ(config_getoption("A"), "");
    config_free();
}

TEST(FerrydRegister, RecordLayout)
{
    // Pins the layout of the record: host starts 65 bytes after user. A field added, resized or
    // moved ahead of these offsets makes the test fail.
    EXPECT_EQ(offsetof(session_record, pid), 4u);
    EXPECT_EQ(offsetof(session_record, user), 8u);
    EXPECT_EQ(offsetof(session_record, host), 73u);
    EXPECT_EQ(offsetof(session_record, time), 332u);
}
