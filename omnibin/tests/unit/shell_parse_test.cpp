// The shell's parser, word encoding, command text, scratch stack and
// arithmetic, driven in-process.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "shell/base.h"
#include "shell/expand.h"
#include "shell/nodes.h"
#include "shell/state.h"
#include "shell/vars.h"

namespace {

struct ShellFixture : ::testing::Test {
    ScratchMark mark {};
    void SetUp() override
    {
        static bool ready = false;
        if (!ready) {
            shell_state_init();
            shell_base_init();
            ready = true;
        }
        parser_reset();
        pop_all_inputs();
        scratch_set_mark(&mark);
    }
    void TearDown() override
    {
        pop_all_inputs();
        scratch_release_mark(&mark);
        interrupt_hold = 0;
    }

    // Parses TEXT: the tree of its first command line; sets *error on a
    // syntax error.
    ShellNode* parse(const char* text, bool* error = nullptr)
    {
        push_input_string(text);
        ShellNode* n = nullptr;
        bool failed = false;
        try {
            n = parse_command_line(0);
        } catch (const ShellUnwind& u) {
            EXPECT_EQ(u.kind, unwind_error);
            failed = true;
            interrupt_hold = 0;
            parser_reset();
        }
        pop_input();
        if (error)
            *error = failed;
        else
            EXPECT_FALSE(failed) << text;
        return n;
    }

    std::string render(const char* text)
    {
        ShellNode* n = parse(text);
        if (!n || n == end_of_input_tree)
            return "<none>";
        char* s = render_command(n);
        std::string r(s);
        free(s);
        return r;
    }

    std::string word_of(const char* text)
    {
        ShellNode* n = parse(text);
        if (!n || n->kind != node_simple || !n->simple.args)
            return "<none>";
        ShellNode* w = n->simple.args;
        while (w->word.next)
            w = w->word.next;
        return w->word.text;
    }
};

using ShellParse = ShellFixture;

TEST_F(ShellParse, CommandTexts)
{
    const char* rows[][2] = {
        {"if true; then echo; fi", "if true; then echo; fi"},
        {"if a; then b; elif c; then d; else e; fi",
            "if a; then b; else if c; then d; else e; fi; fi"},
        {"while a; do b; c; done", "while a; do b; c; done"},
        {"until a\ndo b\ndone", "until a; do b; done"},
        {"for i in 1 2; do echo $i; done", "for i in 1 2; do echo ${i}; done"},
        {"for i; do :; done", "for i in \"$@\"; do :; done"},
        {"case $x in a|b) one;; (c) two;; esac", "case ${x} in a) one;; c) two;; esac"},
        {"a | b | c", "a | b | c"},
        {"a && b || ! c", "a && b || !c"},
        {"(a; b) > f", "(a; b)"},
        {"{ a; } 2>&1 < in", "a"},
        {"x=1 cmd arg 2>&- >>log <&3", "cmd arg 2>&- 1>>log 0<&3"},
        {"cat <<E\nbody\nE\n", "cat <<..."},
        {"f() { a; }", "f() { ... }"},
        {"echo \"a $x\" '$y' \"$(cmd)\" `b` $((1+2))",
            "echo \"a ${x}\" \"\\$y\" \"\"$(...)\"\" $(...) $((1+2))"},
        {"echo ${x:-d} ${#y} ${z%%.*} \"${w}\"", "echo ${x:-d} ${#y} ${z%%.*} \"${w}\""},
        {"sleep 1 &", "sleep 1"},
    };
    for (auto& r : rows)
        EXPECT_EQ(render(r[0]), r[1]) << r[0];
}

TEST_F(ShellParse, WordEncoding)
{
    const char* rows[][2] = {
        {"echo $10",
            "\x82\x01"
            "10="},
        {"echo ${10}",
            "\x82\x01"
            "10="},
        {"echo ${x:-a}", "\x82\x12x=a\x83"},
        {"echo \"${x%%.*}\"", "\x88\x82\x87x=.\x81*\x83\x88"},
        {"echo ${#x}", "\x82\x0ax=\x83"},
        {"echo ${#}", "\x82\x01#="},
        {"echo 'a*'",
            "\x88"
            "a\x81*\x88"},
        {"echo a\\ b", "a\x81 b"},
        {"echo \"\\a\\$\"", "\x88\x81\\a$\x88"},
        {"echo $((1+$((2))))", "\x86 1+(2)\x87"},
        {"echo \"$((1))\"", "\x88\x86\"1\x87\x88"},
        {"echo \xd1\x88", "\xd1\x81\x88"},
        {"echo $(true) \"`true`\"", "\x88\x85\x88"},
        {"echo $", "$"},
        {"echo a$-b", "a\x82\x01-=b"},
    };
    for (auto& r : rows)
        EXPECT_EQ(word_of(r[0]), r[1]) << r[0];
}

TEST_F(ShellParse, Structure)
{
    ShellNode* n = parse("a=1 b=2\n");
    ASSERT_EQ(n->kind, node_simple);
    EXPECT_TRUE(n->simple.assigns && n->simple.assigns->word.next);
    EXPECT_EQ(n->simple.args, nullptr);
    n = parse("a=1 echo a=1\n");
    ASSERT_TRUE(n->simple.assigns && n->simple.args);
    EXPECT_EQ(n->simple.assigns->word.next, nullptr);
    EXPECT_STREQ(n->simple.args->word.next->word.text, "a=1");
    // 2> is descriptor 2, 12> is the word 12 and descriptor 1; 2>&- closes.
    n = parse("x 2>f 12>g 2>&- >&$fd\n");
    ShellNode* r = n->simple.redirs;
    EXPECT_EQ(r->kind, node_to_file);
    EXPECT_EQ(r->redir.fd, 2);
    r = r->redir.next;
    EXPECT_EQ(r->redir.fd, 1);
    EXPECT_STREQ(n->simple.args->word.next->word.text, "12");
    r = r->redir.next;
    EXPECT_EQ(r->kind, node_dup_out);
    EXPECT_EQ(r->dup.target_fd, -1);
    r = r->redir.next;
    ASSERT_NE(r->dup.target, nullptr);
    // a; b; c nests to the left.
    n = parse("a; b; c\n");
    ASSERT_EQ(n->kind, node_sequence);
    EXPECT_EQ(n->binary.left->kind, node_sequence);
    // f() echo hi: a simple command as the body.
    n = parse("f() echo hi\n");
    ASSERT_EQ(n->kind, node_function_def);
    EXPECT_EQ(n->function.body->kind, node_simple);
    n = parse("echo() { :; }\n");
    EXPECT_EQ(n->kind, node_function_def);
    n = parse("a &\n");
    EXPECT_EQ(n->kind, node_background);
    n = parse("a | b &\n");
    EXPECT_TRUE(n->kind == node_pipeline && n->pipeline.background);
    EXPECT_EQ(parse(""), end_of_input_tree);
    EXPECT_EQ(parse("\n"), nullptr);
}

TEST_F(ShellParse, HereDocuments)
{
    ShellNode* n = parse("cat <<E; cat <<-'F'\n$x\nE\n\t\tlit $y\n\tF\n");
    ASSERT_EQ(n->kind, node_sequence);
    ShellNode* a = n->binary.left->simple.redirs;
    ShellNode* b = n->binary.right->simple.redirs;
    EXPECT_EQ(a->kind, node_here_expand);
    EXPECT_EQ(b->kind, node_here_literal);
    EXPECT_STREQ(a->here.doc->word.text, "\x82\x81x=\n");
    EXPECT_STREQ(b->here.doc->word.text, "lit $y\n");
    // A delimiter of 79 characters works, 80 do not.
    std::string d79(79, 'd'), d80(80, 'd');
    std::string t = "cat <<" + d79 + "\nx\n" + d79 + "\n";
    n = parse(t.c_str());
    EXPECT_STREQ(n->simple.redirs->here.doc->word.text, "x\n");
    bool err = false;
    t = "cat <<" + d80 + "\nx\n" + d80 + "\n";
    parse(t.c_str(), &err);
    EXPECT_TRUE(err);
    // A delimiter on a last line without a newline does not end the body.
    n = parse("cat <<E\nx\nE");
    EXPECT_STREQ(n->simple.redirs->here.doc->word.text, "x\nE");
}

TEST_F(ShellParse, SyntaxErrors)
{
    const char* bad[] = {
        "if true; fi",
        "! ! true",
        "set() { :; }",
        "for 1 in a; do :; done",
        "echo ${x",
        "echo \"a",
        "echo $((1",
        "echo `a",
        "echo ${x!}",
        "echo ${x/a/b}",
        "cat <<$x\n",
        "(a",
        "a |",
        "case x in x) a;; y",
    };
    for (const char* t : bad) {
        bool err = false;
        parse(t, &err);
        EXPECT_TRUE(err) << t;
    }
    bool err = true;
    parse("! true\n", &err);
    EXPECT_FALSE(err);
    parse("case x in (x) echo y;; esac\n", &err);
    EXPECT_FALSE(err);
    parse("echo ${x:}\n", &err);
    EXPECT_FALSE(err);
}

TEST_F(ShellParse, DeepNestingIsASyntaxError)
{
    const char* rows[][2] = {
        {"", "("}, {"echo ", "$("}, {"echo ", "${x-"}, {"", "{ "}, {"", "if "}};
    for (auto& row : rows) {
        const char* open = row[1];
        std::string t = row[0];
        for (int i = 0; i < 100000; ++i)
            t += open;
        bool err = false;
        parse(t.c_str(), &err);
        EXPECT_TRUE(err) << open;
    }
}

TEST_F(ShellParse, ReservedWordsAndNames)
{
    EXPECT_EQ(reserved_word_lookup("while"), 26);
    EXPECT_EQ(reserved_word_lookup("!"), 13);
    EXPECT_EQ(reserved_word_lookup("}"), 28);
    EXPECT_EQ(reserved_word_lookup("whilex"), -1);
    EXPECT_TRUE(is_valid_name("_a1"));
    EXPECT_FALSE(is_valid_name("1a"));
    EXPECT_TRUE(is_assignment("a_1=x"));
    EXPECT_FALSE(is_assignment("a-1=x"));
}

TEST_F(ShellParse, AliasEndingInBlankAndDeadAlias)
{
    alias_define("p", "echo ");
    alias_define("w", "world");
    ShellNode* n = parse("p w\n");
    ASSERT_EQ(n->kind, node_simple);
    EXPECT_STREQ(n->simple.args->word.next->word.text, "world");
    alias_define("e", "");
    n = parse("e echo x\n");
    EXPECT_STREQ(n->simple.args->word.text, "echo");
    // An alias removed while its value is read goes once the value is read.
    alias_define("r", "echo r");
    push_input_string("r\n");
    int c = read_char();
    ASSERT_EQ(c, 'r');
    AliasEntry* a = alias_lookup("r", false);
    push_string(a->value, static_cast<int>(strlen(a->value)), a);
    EXPECT_EQ(alias_remove("r"), 0);
    EXPECT_NE(alias_chains[alias_hash("r")], nullptr);
    while ((c = read_char()) != '\n' && c != end_of_input) { }
    EXPECT_EQ(alias_lookup("r", false), nullptr);
    pop_input();
    alias_remove_all();
}

TEST_F(ShellParse, ScratchStackGrowsInPlaceAndReleases)
{
    ScratchMark m;
    scratch_set_mark(&m);
    char* p = sb_start();
    for (int i = 0; i < 100000; ++i)
        p = sb_putc(p, 'a' + i % 26);
    p = sb_putc(p, '\0');
    char* s = sb_commit(p);
    EXPECT_EQ(strlen(s), 100000u);
    EXPECT_EQ(s[99999], 'a' + 99999 % 26);
    void* x = scratch_alloc(3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(x) % 8, 0u);
    scratch_release_mark(&m);
    EXPECT_EQ(shell_scratch.free_ptr, m.free_ptr);
}

arith_t eval(const char* e, int* err)
{
    arith_t v = 0;
    *err = arith_evaluate(e, &v);
    return v;
}

TEST_F(ShellParse, Arithmetic)
{
    struct Row {
        const char* expr;
        arith_t value;
    } rows[] = {
        {"", 0},
        {"  ", 0},
        {"1 + 2 * 3", 7},
        {"(1 + 2) * 3", 9},
        {"2 ** 3 ** 2", 512},
        {"1 - 2 - 3", -4},
        {"7 / 2", 3},
        {"-7 % 3", -1},
        {"1 << 33", 2},
        {"010", 8},
        {"0x10", 16},
        {"1 ? 2 : 3", 2},
        {"0 ? 2 : 3", 3},
        {"1?0?5:6:7", 6},
        {"1?2:0?5:6", 2},
        {"2147483647 + 1", INT32_MIN},
        {"(-2147483647 - 1) / -1", INT32_MIN},
        {"(-2147483647 - 1) % -1", 0},
        {"2147483648", INT32_MAX},
        {"-2147483648", -INT32_MAX},
        {"-8 >> 1", -4},
        {"~0", -1},
        {"!5", 0},
        {"3, 4", 4},
        {"1 < 2 == 1", 1},
        {"2 ** 31", INT32_MIN},
        {"3 ** 2147483647", -1431655765},
    };
    for (auto& r : rows) {
        int err;
        arith_t v = eval(r.expr, &err);
        EXPECT_EQ(err, 0) << r.expr;
        EXPECT_EQ(v, r.value) << r.expr;
    }
    struct Bad {
        const char* expr;
        int err;
    } bad[] = {
        {"1 +", arith_syntax},
        {"5 = 3", arith_syntax},
        {"--1", arith_syntax},
        {"1 / 0", arith_div_zero},
        {"2 ** -1", arith_neg_exponent},
        {"a:b", arith_syntax},
        {"(1", arith_syntax},
        {"1)", arith_syntax},
        {"1 2", arith_syntax},
        {"1 !", arith_syntax},
    };
    for (auto& b : bad) {
        int err;
        eval(b.expr, &err);
        EXPECT_EQ(err, b.err) << b.expr;
    }
}

TEST_F(ShellParse, ArithmeticVariables)
{
    int err;
    EXPECT_EQ(eval("x = 5, x += 2, x++", &err), 7);
    EXPECT_STREQ(lookup_value("x"), "8");
    EXPECT_EQ(eval("++x", &err), 9);
    assign_var("y", "5", 0);
    assign_var("x", "y", 0);
    EXPECT_EQ(eval("x * 2", &err), 10);
    EXPECT_EQ(eval("0 && (z = 1)", &err), 0);
    EXPECT_STREQ(lookup_value("z"), "1");
    assign_var("x", "x", 0);
    eval("x", &err);
    EXPECT_EQ(err, arith_recursion);
    // A long chain of variables ends with the recursion error, not a crash.
    char name[16], value[16];
    for (int i = 0; i < 5000; ++i) {
        snprintf(name, sizeof name, "v%d", i);
        snprintf(value, sizeof value, "v%d", i + 1);
        assign_var(name, value, 0);
    }
    eval("v0", &err);
    EXPECT_EQ(err, arith_recursion);
}

} // namespace
