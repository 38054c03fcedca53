// The line editor's pieces without a terminal: the word that completion
// works on, the candidates, quoting, and the history store.
#include "lineedit.h"
#include "lineedit_internal.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct WordCase {
    const char* line; // the cursor at its end
    le_kind kind;
    const char* word;
    int start;
};

// Position decides the kind: a word after a separator, "{", an open backquote or an open "$(" is a
// command, and a later one is a file, or a directory after exactly "cd". After an open quote,
// start is past the quote: in "ls 'a b" the quote is at 3, so start is 4.
const WordCase word_cases[] = {
    {"ca", LE_COMMAND, "ca", 0},
    {"  ca", LE_COMMAND, "ca", 2},
    {"ls fi", LE_FILE, "fi", 3},
    {"cd us", LE_DIRECTORY, "us", 3},
    {"cdx us", LE_FILE, "us", 4},
    {"ls a\\ b", LE_FILE, "a b", 3},
    {"ls 'a b", LE_FILE, "a b", 4},
    {"ls \"a b", LE_FILE, "a b", 4},
    {"echo x; ca", LE_COMMAND, "ca", 8},
    {"a && b || ca", LE_COMMAND, "ca", 10},
    {"a | ca", LE_COMMAND, "ca", 4},
    {"a ;; ca", LE_COMMAND, "ca", 5},
    {"cat 2>&1 fi", LE_FILE, "fi", 9},
    {"cat >|fi", LE_FILE, "fi", 6},
    {"cat <fi", LE_FILE, "fi", 5},
    {"cat>fi", LE_FILE, "fi", 4},
    {"echo 'a;b' fi", LE_FILE, "fi", 11},
    {"echo \\; fi", LE_FILE, "fi", 8},
    {"echo `ls` fi", LE_FILE, "fi", 10},
    {"echo `ca", LE_COMMAND, "ca", 6},
    {"echo $(ca", LE_COMMAND, "ca", 7},
    {"echo $(ls) ca", LE_COMMAND, "ca", 11}, // the finished "$(...)" is dropped
    {"{ ca", LE_COMMAND, "ca", 2},
    {"ls /usr/l", LE_FILE, "/usr/l", 3},
    {"ls ", LE_FILE, "", 3},
    {"", LE_COMMAND, "", 0},
};

TEST(LineEdit, CompletionWord)
{
    for (const WordCase& c : word_cases) {
        le_word w;
        le_find_word(c.line, (int)strlen(c.line), &w);
        // These checks do not stop the loop, so one run reports each failing row by its line.
        EXPECT_EQ(w.kind, c.kind) << c.line;
        EXPECT_STREQ(w.text, c.word) << c.line;
        EXPECT_EQ(w.start, c.start) << c.line;
    }
}

TEST(LineEdit, QuotingOfReplacements)
{
    char* q = le_quote("a b`\"#$%^&*()=+{}[]:;'|\\<>z-_.,/~!?");
    EXPECT_STREQ(
        q, "a\\ b\\`\\\"\\#\\$\\%\\^\\&\\*\\(\\)\\=\\+\\{\\}\\[\\]\\:\\;\\'\\|\\\\\\<\\>z-_.,/~!?");
    free(q);
}

// The current directory belongs to the whole process, so the fixture enters a fresh tree for
// relative names and must restore the old directory afterwards.
class LineEditFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/lineedit_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(getcwd(old_cwd, sizeof old_cwd), old_cwd);
        ASSERT_EQ(chdir(root.c_str()), 0);
        // Parents come before their children, since mkdir does not create missing ones.
        for (const char* d : {"bin1", "bin2", "sub", "sub/deep", "bin1/dirname"})
            mkdir(d, 0755);
        for (const char* f :
            {"bin1/cat", "bin1/cal", "bin2/cat", "bin2/catx", "sub/file", "top", ".hidden", "tick"})
            close(open(f, O_CREAT | O_WRONLY, 0755));
        EXPECT_EQ(symlink("nowhere", "sub/dangling"), 0);
    }
    void TearDown() override
    {
        // The test directory is left before it is removed.
        EXPECT_EQ(chdir(old_cwd), 0);
        std::string cmd = "rm -rf '" + root + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Runs the editor's two steps in order: le_find_word cuts out the word, then le_collect fills
    // the list from it. The strings are copied before the list is freed.
    std::vector<std::string> collect(const char* line, const char* path)
    {
        le_word w;
        le_find_word(line, (int)strlen(line), &w);
        le_candidates c {};
        le_collect(w, path, &c);
        std::vector<std::string> out(c.items, c.items + c.count);
        le_free_candidates(&c);
        return out;
    }
    std::string root;
    char old_cwd[4096];
};

using V = std::vector<std::string>;

TEST_F(LineEditFiles, CommandNamesFromEveryDirectoryOfThePath)
{
    EXPECT_EQ(collect("ca", "bin1:bin2"), (V {"cal", "cat", "catx"})); // sorted, one each
    EXPECT_EQ(collect("d", "bin1"), (V {"dirname/"}));
    EXPECT_EQ(collect("ca", "nowhere:bin2"), (V {"cat", "catx"}));
    // the current directory only where the path names it, by an empty entry
    EXPECT_EQ(collect("t", "bin1"), (V {}));
    EXPECT_EQ(collect("t", "bin1:"), (V {"tick", "top"}));
    EXPECT_EQ(collect("t", ""), (V {"tick", "top"}));
    EXPECT_EQ(collect("t", nullptr), (V {"tick", "top"}));
}

TEST_F(LineEditFiles, FilesAndDirectories)
{
    // An empty word matches names without a leading dot, so ".hidden" needs the dot typed.
    EXPECT_EQ(collect("ls ", nullptr), (V {"bin1/", "bin2/", "sub/", "tick", "top"}));
    EXPECT_EQ(collect("ls .h", nullptr), (V {".hidden"}));
    EXPECT_EQ(collect("ls sub/", nullptr), (V {"sub/deep/", "sub/file"})); // no dangling link
    EXPECT_EQ(collect("cd sub/", nullptr), (V {"sub/deep/"}));
    EXPECT_EQ(collect("cd ", nullptr), (V {"bin1/", "bin2/", "sub/"}));
    EXPECT_EQ(collect("./t", nullptr), (V {"./tick", "./top"}));
    std::string abs = "ls " + root + "/su";
    EXPECT_EQ(collect(abs.c_str(), nullptr), (V {root + "/sub/"}));
    EXPECT_EQ(collect("ls nodir/x", nullptr), (V {}));
}

// Twenty stores into fifteen places drop "0" to "4", which leaves "5" first and "19" last. The
// scratch slot is the one after the newest entry, index 15 when the history is full.
TEST(LineEdit, HistoryKeepsFifteenAndFreesTheScratchSlot)
{
    line_input_t* st = new_line_input_t(LI_HISTORY);
    for (int i = 0; i < 20; i++) {
        // a browsed line left in the scratch slot is freed on the store
        st->history[st->cnt_history] = strdup("scratch");
        le_history_store(st, std::to_string(i).c_str());
        EXPECT_EQ(st->cur_history, st->cnt_history);
        EXPECT_EQ(st->history[st->cnt_history], nullptr);
    }
    EXPECT_EQ(st->cnt_history, LI_MAX_HISTORY);
    EXPECT_STREQ(st->history[0], "5");
    EXPECT_STREQ(st->history[LI_MAX_HISTORY - 1], "19");
    free_line_input_t(st);
}

TEST(LineEdit, PlainModeReadsLinesWithoutATerminal)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "one\ntwo", 7), 7);
    // With no writer left, the reader meets end of file after "two" and does not block.
    close(p[1]);
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    char buf[16];
    testing::internal::CaptureStdout();
    int a = read_line_input("> ", buf, sizeof buf, nullptr);
    std::string first(buf);
    int b = read_line_input("> ", buf, sizeof buf, nullptr);
    std::string second(buf);
    // A planted value shows that end of file sets errno to 0.
    errno = 99;
    int c = read_line_input("> ", buf, sizeof buf, nullptr);
    int err = errno;
    std::string out = testing::internal::GetCapturedStdout();
    dup2(saved, 0);
    close(saved);
    // The end-of-file mark would otherwise stay on stdin for later tests.
    clearerr(stdin);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(first, "one\n");
    EXPECT_EQ(b, 3);
    EXPECT_EQ(second, "two");
    EXPECT_EQ(c, -1);
    EXPECT_EQ(err, 0);
    // The prompt is also printed for the read that finds end of file.
    EXPECT_EQ(out, "> > > ");
}

} // namespace
