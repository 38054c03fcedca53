// The shell's builtin table, variable store, options, number parser and job
// table, driven in-process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shell/base.h"
#include "shell/builtins.h"
#include "shell/state.h"

namespace {

struct ShellBack : ::testing::Test {
    ScratchMark mark {};
    void SetUp() override
    {
        static bool ready = false;
        if (!ready) {
            if (!shell_vars) {
                shell_state_init();
                shell_base_init();
            }
            vars_init(false);
            memset(shell_vars->options, 0, option_count);
            ready = true;
        }
        scratch_set_mark(&mark);
    }
    void TearDown() override { scratch_release_mark(&mark); }
};

// The builtin table as it must stand: flag digit and name.
constexpr const char* expected_table[] = {"3.", "3:", "6alias", "2bg", "3break", "2cd", "0chdir",
    "2command", "3continue", "3eval", "3exec", "3exit", "7export", "2false", "2fg", "2getopts",
    "0hash", "0help", "2jobs", "2kill", "0let", "4local", "0pwd", "2read", "7readonly", "3return",
    "3set", "3shift", "3source", "3times", "3trap", "2true", "0type", "0ulimit", "2umask",
    "2unalias", "3unset", "2wait"};

TEST(ShellBuiltins, TableIsTheSortedThirtyEight)
{
    ASSERT_EQ(sizeof expected_table / sizeof *expected_table, size_t(builtin_count));
    for (int i = 0; i < builtin_count; i++) {
        EXPECT_STREQ(builtin_table[i].name, expected_table[i]);
        if (i) {
            EXPECT_LT(strcmp(builtin_table[i - 1].name + 1, builtin_table[i].name + 1), 0);
        }
        EXPECT_EQ(find_builtin(builtin_table[i].name + 1), &builtin_table[i]);
    }
    EXPECT_EQ(find_builtin("echo"), nullptr);
    EXPECT_EQ(find_builtin("test"), nullptr);
    EXPECT_EQ(find_builtin(""), nullptr);
    EXPECT_TRUE(is_special_builtin("export"));
    EXPECT_FALSE(is_special_builtin("cd"));
}

TEST_F(ShellBack, VariablesAssignLookupRemove)
{
    assign_var("ut_a", "1", 0);
    EXPECT_STREQ(lookup_value("ut_a"), "1");
    assign_var_text("ut_a=two", 0);
    EXPECT_STREQ(lookup_value("ut_a"), "two");
    EXPECT_EQ(remove_var("ut_a"), 0);
    EXPECT_EQ(lookup_value("ut_a"), nullptr);
    EXPECT_EQ(remove_var("ut_a"), 2);
    assign_var("ut_r", "x", vf_readonly);
    EXPECT_EQ(remove_var("ut_r"), 1);
    EXPECT_EQ(assign_var_safe("ut_r", "y", 0), 1);
    EXPECT_EQ(assign_var_safe("1bad", "y", 0), 1);
    EXPECT_STREQ(lookup_value("ut_r"), "x");
    // fixed start-up records become unset and keep their record
    EXPECT_STREQ(lookup_value("PS2"), "> ");
    EXPECT_EQ(remove_var("PS2"), 0);
    EXPECT_EQ(lookup_value("PS2"), nullptr);
    EXPECT_NE(lookup_var("PS2"), nullptr);
    interrupt_hold = 0;
}

TEST_F(ShellBack, LocalsAreRestored)
{
    assign_var("ut_l", "outer", vf_exported);
    LocalSave* frame = shell_vars->locals;
    make_local("ut_l=inner");
    make_local("ut_new");
    EXPECT_STREQ(lookup_value("ut_l"), "inner");
    EXPECT_EQ(lookup_value("ut_new"), nullptr);
    restore_locals(frame);
    EXPECT_STREQ(lookup_value("ut_l"), "outer");
    EXPECT_EQ(lookup_var("ut_new"), nullptr);
    EXPECT_TRUE(lookup_var("ut_l")->flags & vf_exported);
}

TEST_F(ShellBack, NumberParserIsThirtyTwoBit)
{
    EXPECT_EQ(parse_number("0"), 0);
    EXPECT_EQ(parse_number("2147483647"), 2147483647);
    for (const char* bad : {"2147483648", "4294967297", "", "1x", "-1", " 1"}) {
        bool raised = false;
        try {
            parse_number(bad);
        } catch (ShellUnwind& u) {
            raised = u.kind == unwind_error;
        }
        EXPECT_TRUE(raised) << bad;
        interrupt_hold = 0;
    }
}

TEST_F(ShellBack, OptionLettersInReverseTableOrder)
{
    char buf[option_count + 1];
    shell_vars->options[opt_errexit] = 1;
    shell_vars->options[opt_nounset] = 1;
    shell_vars->options[opt_xtrace] = 1;
    shell_vars->options[opt_vi] = 1;
    EXPECT_STREQ(option_letters(buf), "uxe");
    memset(shell_vars->options, 0, option_count);
    EXPECT_STREQ(option_letters(buf), "");
}

TEST_F(ShellBack, JobTableGrowsByFourAndKeepsNumbers)
{
    JobRecord* jobs[6];
    for (int i = 0; i < 6; i++) {
        jobs[i] = make_job(i % 2 ? 2 : 1);
        EXPECT_EQ(job_number(jobs[i]), i + 1);
        jobs[i] = &shell_jobs->table[i];
    }
    EXPECT_EQ(shell_jobs->table_size, 8);
    // the newest job is the current one, the one before it the previous
    EXPECT_EQ(shell_jobs->current, 5);
    EXPECT_EQ(shell_jobs->table[5].prev, 4);
    EXPECT_EQ(shell_jobs->table[0].procs, &shell_jobs->table[0].first);
    free_job(&shell_jobs->table[2]);
    JobRecord* again = make_job(1);
    EXPECT_EQ(job_number(again), 3);
    free_all_jobs();
    EXPECT_EQ(shell_jobs->current, -1);
    interrupt_hold = 0;
}

TEST(ShellJobs, StatusTexts)
{
    char buf[128];
    EXPECT_STREQ(status_text(0, false, buf, sizeof buf), "Done");
    EXPECT_STREQ(status_text(3 << 8, false, buf, sizeof buf), "Done(3)");
    EXPECT_STREQ(status_text(3 << 8, true, buf, sizeof buf), "");
    EXPECT_STREQ(status_text(SIGINT, true, buf, sizeof buf), "");
    EXPECT_STREQ(status_text(SIGPIPE, true, buf, sizeof buf), "");
    EXPECT_STREQ(status_text(SIGKILL, true, buf, sizeof buf), strsignal(SIGKILL));
    EXPECT_EQ(std::string(status_text(SIGSEGV | 0x80, false, buf, sizeof buf)),
        std::string(strsignal(SIGSEGV)) + " (core dumped)");
}

} // namespace
