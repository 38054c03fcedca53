// The common library: number parsers, escapes, paths, signals, chown specs
// and the option parser.
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_numbers.h"
#include "ob_signals.h"
#include "ob_strings.h"
#include "ob_ugid.h"
#include "ob_xfuncs.h"
#include "sockaddr.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using ::testing::ExitedWithCode;

int omnibin_main(int argc, char** argv);
// The stream starts with a bzip2 header, and usage_unpacked_len is the length of the unpacked
// texts with their ending NULs counted, which UsageStreamDecodes relies on.
extern const unsigned char usage_stream[];
extern const int usage_unpacked_len;

namespace {

// Builds a writable argv from a list of words.
struct Argv {
    // words owns the characters and ptrs points into them, so a copied Argv would still point into
    // the words of the first one.
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(std::initializer_list<const char*> w)
    {
        for (const char* s : w)
            words.emplace_back(s);
        // The pointers are taken in a second loop, after words has stopped growing. Growth moves
        // the strings, and a short string keeps its characters inside the object, so earlier
        // pointers would dangle.
        for (auto& s : words)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    char** get() { return ptrs.data(); }
};

// The exact text of a message, as a regular expression.
std::string exactly(const std::string& text)
{
    // Anchors at both ends make extra output a failure. The dots of "0..65535" become "\.\.", so
    // they match dots and not just any character.
    std::string re = "^";
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c))
            re += '\\';
        re += c;
    }
    return re + "\n$";
}

struct ParseCase {
    const char* text;
    uint32_t lower, upper;
    const char* message; // nullptr: accepted
    // Compared when message is null; in a rejected case the call does not return.
    uint32_t value;
};

TEST(Numbers, UnsignedRangeParse)
{
    applet_name = "t";
    const ParseCase cases[] = {
        {"65535", 0, 65535, nullptr, 65535},
        {"0", 0, 65535, nullptr, 0},
        {"65536", 0, 65535, "t: number 65536 is not in 0..65535 range", 0},
        {"12x", 0, 65535, "t: invalid number '12x'", 0},
        {" 1", 0, 65535, "t: invalid number ' 1'", 0},
        {"+1", 0, 65535, "t: invalid number '+1'", 0},
        {"-1", 0, 65535, "t: invalid number '-1'", 0},
        {"", 0, 65535, "t: invalid number ''", 0},
        // overflow of the 32-bit conversion, on every host
        {"4294967296", 0, 65535, "t: invalid number '4294967296'", 0},
        {"4294967296", 0, 0xFFFFFFFFu, "t: invalid number '4294967296'", 0},
        {"4294967295", 0, 0xFFFFFFFFu, nullptr, 0xFFFFFFFFu},
        {"5", 10, 20, "t: number 5 is not in 10..20 range", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.message) {
            // A rejected number ends the process, so the call runs in a child process, where both
            // the exit status and the text on standard error are checked.
            EXPECT_EXIT(
                xatoul_range(c.text, c.lower, c.upper), ExitedWithCode(1), exactly(c.message));
        } else {
            EXPECT_EQ(xatoul_range(c.text, c.lower, c.upper), c.value);
        }
    }
    // These patterns have no anchors and match part of the message. They pin the built-in upper
    // bounds: 65535 for xatou16 and 2147483647 for xatoi_u.
    EXPECT_EXIT(xatou16("65536"), ExitedWithCode(1), "number 65536 is not in 0..65535 range");
    EXPECT_EXIT(xatoi_u("2147483648"), ExitedWithCode(1),
        "number 2147483648 is not in 0..2147483647 range");
}

TEST(Numbers, ParserKeepsCallersErrno)
{
    // A nonzero start value is needed: with 0, a parser that cleared errno on success would pass
    // unnoticed.
    errno = EPERM;
    EXPECT_EQ(xatoul("42"), 42u);
    EXPECT_EQ(errno, EPERM);
}

TEST(Numbers, SignedRangeParse)
{
    applet_name = "t";
    // The magnitude 2147483648 does not fit a signed 32-bit value, so it has to be converted
    // unsigned before the sign is applied.
    EXPECT_EQ(xstrtol_range("-2147483648", 10, INT32_MIN, INT32_MAX), INT32_MIN);
    EXPECT_EQ(xstrtol_range("+17", 10, 0, 100), 17);
    // Base 0 takes the base from the prefix, so "0x10" is read as hexadecimal and gives 16.
    EXPECT_EQ(xstrtol_range("0x10", 0, 0, 100), 16);
    // The magnitude 5 converts, and the signed value then fails the caller's own bounds, so this
    // message shows the sign and 1..2147483647.
    EXPECT_EXIT(xstrtol_range("-5", 10, 1, 2147483647), ExitedWithCode(1),
        "^t: number -5 is not in 1..2147483647 range\n$");
    // the unsigned step names the text after the sign, with its own bounds
    EXPECT_EXIT(xstrtol_range("2147483648", 10, INT32_MIN, INT32_MAX), ExitedWithCode(1),
        "^t: number 2147483648 is not in 0..2147483647 range\n$");
    // A negative number may have a magnitude one larger than a positive one, hence the bound
    // 2147483648 here and 2147483647 above.
    EXPECT_EXIT(xstrtol_range("-2147483649", 10, INT32_MIN, INT32_MAX), ExitedWithCode(1),
        "^t: number 2147483649 is not in 0..2147483648 range\n$");
    EXPECT_EXIT(xstrtol_range("-x", 10, 0, 1), ExitedWithCode(1), "^t: invalid number 'x'\n$");
}

TEST(Numbers, ErrnoStyleConversions)
{
    // What follows the digits decides the error. A letter, as in "12ab", gives ERANGE and all
    // ones, while the blank in "12 " gives EINVAL and keeps the 12. "4294967305" is 2^32 + 9 and
    // must not wrap round to 9.
    struct Case {
        const char* text;
        int err;
        uint32_t value;
    } cases[] = {
        {"123", 0, 123},
        {"KILL", ERANGE, 0xFFFFFFFFu},
        {"-1", ERANGE, 0xFFFFFFFFu},
        {"12ab", ERANGE, 0xFFFFFFFFu},
        {"12 ", EINVAL, 12},
        {"", ERANGE, 0xFFFFFFFFu},
        {"4294967296", ERANGE, 0xFFFFFFFFu},
        {"4294967305", ERANGE, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t v = ob_strtoul(c.text, nullptr, 10);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(v, c.value);
    }
    // The last row of the table left ERANGE in errno, so the 0 expected next shows that a
    // successful conversion clears it, unlike xatoul, which keeps the caller's value.
    EXPECT_EQ(ob_strtol("-42", nullptr, 10), -42);
    EXPECT_EQ(errno, 0);
    ob_strtol("2147483648", nullptr, 10);
    EXPECT_EQ(errno, ERANGE);
    // nothing converted: no look behind the start of the text
    char text[] = "-";
    char* end;
    ob_strtol(text, &end, 10);
    EXPECT_NE(errno, 0);
    // The end pointer goes back to the start of the text, so a lone sign does not count as
    // consumed.
    EXPECT_EQ(end, text);
}

TEST(Signals, NamesFromThePlatform)
{
    // A name matches in either case, with or without SIG, and -1 means unknown. "" and "SIG" both
    // leave an empty name, which must not match the empty slot of the name table. "4294967305"
    // must not wrap round to signal 9.
    const struct {
        const char* text;
        int num;
    } cases[] = {
        {"9", 9},
        {"KILL", SIGKILL},
        {"kill", SIGKILL},
        {"SIGKILL", SIGKILL},
        {"sigkill", SIGKILL},
        {"SIGFOO", -1},
        {"99", 99},
        {"USR1", SIGUSR1},
        {"CHLD", SIGCHLD},
        {"POLL", SIGPOLL},
        {"EXIT", 0},
        {"", -1},
        {"SIG", -1},
        {"sig", -1},
        {"4294967305", -1},
        {"9x", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(get_signum(c.text), c.num);
    }
    EXPECT_STREQ(get_signame(SIGTERM), "TERM");
    EXPECT_STREQ(get_signame(SIGUSR1), "USR1");
    // A number without a name comes back as its decimal text.
    EXPECT_STREQ(get_signame(40), "40");
    // exactly one of the 31 slots is empty (7 on MIPS, 16 on x86) and prints as a number
    int empty = 0;
    for (int i = 1; i < 32; i++)
        if (strcmp(get_signame(i), itoa(i)) == 0)
            empty++;
    EXPECT_EQ(empty, 1);
}

TEST(Strings, EscapeSequences)
{
    // The text starts just behind the backslash, and used counts the characters taken from there.
    // Octal stops before the value outgrows a byte: "400" would be 256, so "40" gives 32 and the
    // last 0 stays. Hex takes at most two digits: "xFF1" uses three characters, the x included.
    const struct {
        const char* in;
        char out;
        int used;
    } cases[] = {
        {"101", 'A', 3},
        {"x41", 'A', 3},
        {"x", '\\', 0},
        {"q", '\\', 0},
        {"400", 32, 2},
        {"n", '\n', 1},
        {"t", '\t', 1},
        {"\\", '\\', 1},
        {"", '\\', 0},
        {"0", 0, 1},
        {"x4g", 4, 2},
        {"xFF1", '\xff', 3},
        {"777", 63, 2},
        {"8", '\\', 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const char* p = c.in;
        EXPECT_EQ(ob_process_escape_sequence(&p), c.out);
        // An unknown escape returns the backslash itself and leaves the pointer where it was, so
        // the caller goes on with the following character as plain text.
        EXPECT_EQ(p - c.in, c.used);
    }
}

TEST(Strings, Paths)
{
    // The parts are joined by a single slash whatever slashes they bring: "a/" and "//b" give
    // "a/b". A null or empty directory still gives a leading slash.
    const struct {
        const char* path;
        const char* name;
        const char* joined;
    } joins[] = {
        {"/", "/etc", "/etc"},
        {"dir", "f", "dir/f"},
        {nullptr, "f", "/f"},
        {"a/", "//b", "a/b"},
        {"", "linuxrc", "/linuxrc"},
    };
    for (const auto& j : joins) {
        char* s = concat_path_file(j.path, j.name);
        EXPECT_STREQ(s, j.joined);
        free(s);
    }
    // Null for "." and ".." lets a walk over directory entries skip them instead of descending
    // into itself or its parent.
    EXPECT_EQ(concat_subpath_file("d", ".."), nullptr);
    EXPECT_EQ(concat_subpath_file("d", "."), nullptr);

    // In "/a//b/./c/../d/" the empty parts and the "." vanish, ".." takes c away and the last
    // slash is dropped, leaving "/a/b/d". At the root ".." has nothing to remove, and "..x" is an
    // ordinary name.
    const struct {
        const char* in;
        const char* out;
    } simple[] = {
        {"/a//b/./c/../d/", "/a/b/d"},
        {"/../x", "/x"},
        {"//", "/"},
        {"/..x/./", "/..x"},
        {"/a/b/../..", "/"},
        {"/.", "/"},
    };
    for (const auto& c : simple) {
        char* s = ob_simplify_path(c.in);
        EXPECT_STREQ(s, c.out) << c.in;
        free(s);
    }

    EXPECT_STREQ(ob_get_last_path_component_nostrip("/"), "/");
    // Without stripping, the component is whatever follows the last slash, here nothing; the path
    // "/" above is the exception and is returned whole.
    EXPECT_STREQ(ob_get_last_path_component_nostrip("a/b/"), "");
    EXPECT_STREQ(ob_get_last_path_component_nostrip("a/b"), "b");
    // An array and not a literal, because the trailing slashes are cut off in the text itself.
    char p1[] = "a/b//";
    EXPECT_STREQ(ob_get_last_path_component_strip(p1), "b");
    char p2[] = "///";
    EXPECT_STREQ(ob_get_last_path_component_strip(p2), "/");
    EXPECT_STREQ(ob_basename("x/y"), "y");
    EXPECT_STREQ(ob_basename("y"), "y");
    EXPECT_EQ(last_char_is("", 'a'), nullptr);
    // The list is a run of NUL-terminated words closed by an empty one; the literal's own ending
    // NUL supplies that last terminator. Positions count from 0.
    EXPECT_EQ(index_in_strings("ab\0cd\0", "cd"), 1);
    EXPECT_EQ(index_in_strings("ab\0cd\0", "x"), -1);
    // Room for three characters and the NUL, so "abcdef" is cut to "abc" and still terminated.
    char buf[4];
    EXPECT_STREQ(safe_strncpy(buf, "abcdef", sizeof(buf)), "abc");
}

TEST(Strings, MakedevMatchesTheCLibrary)
{
    EXPECT_EQ(ob_makedev(8, 1), (uint64_t)makedev(8, 1));
    // Both numbers are too wide for the old layout of 8 bits each, so this fails if the high parts
    // are not spread over the 64-bit device number.
    EXPECT_EQ(ob_makedev(0x12345, 0xabcdef), (uint64_t)makedev(0x12345, 0xabcdef));
}

TEST(Strings, Crc32TableIsTheBzip2Form)
{
    // A null table asks for a new one, which the caller frees. The true selects the form that
    // shifts from the top bit, where entry 1 is the polynomial itself.
    uint32_t* t = crc32_filltable(nullptr, true);
    EXPECT_EQ(t[1], 0x04C11DB7u);
    // CRC-32/BZIP2 of "123456789" is 0xFC891918
    uint32_t crc = 0xFFFFFFFFu;
    // The top byte of the register, mixed with the next input byte, picks the entry while the rest
    // shifts left. The register starts as all ones and is inverted at the end.
    for (const char* p = "123456789"; *p; p++)
        crc = (crc << 8) ^ t[(crc >> 24) ^ (unsigned char)*p];
    EXPECT_EQ(~crc, 0xFC891918u);
    free(t);
}

TEST(Lists, AddAndPopKeepOrder)
{
    llist_t* l = nullptr;
    llist_add_to_end(&l, (void*)"a");
    llist_add_to_end(&l, (void*)"b");
    EXPECT_STREQ((char*)llist_pop(&l), "a");
    EXPECT_STREQ((char*)llist_pop(&l), "b");
    // Both nodes are gone and l is null by now; popping an empty list gives null instead of
    // failing.
    EXPECT_EQ(llist_pop(&l), nullptr);
}

TEST(Owners, ChownSpecs)
{
    applet_name = "chown";
    // An id of -1 means the spec did not name it. A colon with nothing behind it asks for the
    // user's own group: "root:" gives 0. 54321 is expected to have no account, so "54321:" falls
    // back to the same number for the group. A dot separates as well as a colon.
    const struct {
        const char* spec;
        long uid, gid;
    } cases[] = {
        {"0.0", 0, 0},
        {"root", 0, -1},
        {":0", -1, 0},
        {"root:", 0, 0},
        {"0:", 0, 0},
        {"1234", 1234, -1},
        {"54321:", 54321, 54321},
        {"root:5", 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        // A fresh writable copy for each row, since the parser takes non-const text.
        std::string s = c.spec;
        ob_ugid u;
        parse_chown_usergroup_or_die(&u, s.data());
        EXPECT_EQ(u.uid, c.uid);
        EXPECT_EQ(u.gid, c.gid);
    }
    std::string bad = "nosuchuser:0";
    ob_ugid u;
    // With both parts present the message quotes the whole spec; a spec with just one part, as in
    // the next two checks, names that part alone.
    EXPECT_EXIT(parse_chown_usergroup_or_die(&u, bad.data()), ExitedWithCode(1),
        "^chown: unknown user/group nosuchuser:0\n$");
    std::string bad_user = "nosuchuser";
    EXPECT_EXIT(parse_chown_usergroup_or_die(&u, bad_user.data()), ExitedWithCode(1),
        "^chown: unknown user name: nosuchuser\n$");
    std::string bad_group = ":nosuchgroup";
    EXPECT_EXIT(parse_chown_usergroup_or_die(&u, bad_group.data()), ExitedWithCode(1),
        "^chown: unknown group name: nosuchgroup\n$");
}

TEST(Frame, NotBuiltMessage)
{
    // the answer of an applet that a build leaves out
    applet_name = "vconfig";
    // ob_not_built returns the exit status instead of leaving, so exit is called here.
    EXPECT_EXIT(exit(ob_not_built()), ExitedWithCode(1), "^vconfig: not built yet\n$");
}

TEST(Messages, Format)
{
    applet_name = "msg";
    // errno is set inside the tested expression, so that the work of starting the child process
    // cannot change it before the message is built.
    EXPECT_EXIT((errno = ENOENT, ob_perror_nomsg_and_die()), ExitedWithCode(1),
        "^msg: No such file or directory\n$");
    // With errno 0 there is no error text to add, and the colon before it goes too.
    EXPECT_EXIT((errno = 0, ob_perror_msg("x %d", 1), exit(3)), ExitedWithCode(3), "^msg: x 1\n$");
    EXPECT_EXIT((errno = EACCES, ob_perror_msg_and_die("open %s", "f")), ExitedWithCode(1),
        "^msg: open f: Permission denied\n$");
    // The status of the dying functions comes from this global. It is changed in the child, so
    // later tests still see the old value.
    EXPECT_EXIT(
        (xfunc_error_retval = 7, ob_error_msg_and_die("bye")), ExitedWithCode(7), "^msg: bye\n$");
}

TEST(Messages, OneWriteAfterStandardOutput)
{
    // Each write to a packet socket is one packet: the pending standard output
    // goes first, then the whole message line in a single write.
    applet_name = "msg";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    // Output already buffered by the test runner must go to the real standard output, or it would
    // turn up in the first packet.
    fflush(stdout);
    int saved_out = dup(1), saved_err = dup(2);
    // Both descriptors lead to the same socket, so the order of the packets shows the order of the
    // writes.
    dup2(sv[0], 1);
    dup2(sv[0], 2);
    // There is no newline, so the text stays in the buffer until something flushes it, even if the
    // stream is line buffered.
    fputs("pending", stdout);
    // Set after fputs, which may change errno itself.
    errno = ENOENT;
    ob_perror_msg("open %s", "f");
    // The real descriptors come back before the check below, so a failure report reaches the
    // terminal and not the socket.
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(sv[0]);
    std::vector<std::string> packets;
    char buf[256];
    ssize_t n;
    // Each recv takes one packet, which keeps the write boundaries visible. Packets already queued
    // outlive the closing of the sending end, and MSG_DONTWAIT keeps the loop from hanging.
    while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        packets.emplace_back(buf, (size_t)n);
    close(sv[1]);
    EXPECT_EQ(packets,
        (std::vector<std::string> {"pending", "msg: open f: No such file or directory\n"}));
}

void die_on_alarm(int)
{
    // The text is complete, with prefix and newline, since formatting through stdio is not allowed
    // in a signal handler.
    xfunc_die_from_signal("t: Transfer timeout!\n", 242);
}

void said_at_exit()
{
    // If exit handlers ran, this line would follow the message and break the anchored match.
    fputs("atexit handler ran\n", stderr);
}

TEST(Messages, FailureExitFromASignalHandler)
{
    // the fixed text, the given status, and neither exit handlers nor stdio
    EXPECT_EXIT(({
        atexit(said_at_exit);
        signal(SIGALRM, die_on_alarm);
        raise(SIGALRM);
    }),
        ExitedWithCode(242), "^t: Transfer timeout!\n$");
}

TEST(Clock, MonotonicUs)
{
    // This rounds down to whole microseconds. The upper check below therefore fails if
    // monotonic_us rounds up past the second reading.
    auto us = [](const timespec& t) {
        return (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
    };
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    uint64_t m = monotonic_us();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_LE(us(before), m);
    EXPECT_LE(m, us(after));
}

TEST(Files, WholeFileReader)
{
    // /proc files tell no size: at most 1023 bytes, the file's first ones
    char* s = xmalloc_open_read_close("/proc/kallsyms", nullptr);
    ASSERT_NE(s, nullptr);
    // Zeroed and one byte larger than the read, so the 1023 bytes end in a NUL and can be compared
    // as a string.
    char head[1024] = {};
    EXPECT_EQ(open_read_close("/proc/kallsyms", head, 1023), 1023);
    EXPECT_STREQ(s, head);
    free(s);

    char path[] = "/tmp/ob_whole_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // More than the 1023 bytes used for files without a size, so this shows that the size of an
    // ordinary file is honoured.
    std::string data(3000, 'z');
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    // On entry n is the most that may be read, on return the number of bytes that were: 100000
    // becomes 3000.
    size_t n = 100000;
    s = xmalloc_open_read_close(path, &n);
    EXPECT_EQ(n, 3000u);
    EXPECT_EQ(std::string(s), data);
    free(s);
    n = 100; // the size in/out parameter is also the limit
    s = xmalloc_open_read_close(path, &n);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(strlen(s), 100u);
    free(s);
    unlink(path);
    applet_name = "t";
    EXPECT_EXIT(xmalloc_open_read_close("/nonexistent/f", nullptr), ExitedWithCode(1),
        "^t: can't open '/nonexistent/f': No such file or directory\n$");
}

TEST(Files, LineReaders)
{
    std::string long_line(200, 'L');
    // The NUL is added as its own string, because inside a literal it would end the text there.
    // The pieces are then read in order by different readers sharing one file position.
    std::string data = "ab\ncd" + std::string(1, '\0') + "ef\n" + long_line + "\ngh\nij";
    FILE* f = fmemopen(data.data(), data.size(), "r");
    ASSERT_NE(f, nullptr);
    // xmalloc_fgets keeps the newline, while xmalloc_getline drops it.
    char* s = xmalloc_fgets(f);
    EXPECT_STREQ(s, "ab\n");
    free(s);
    s = xmalloc_getline(f); // a NUL ends the chunk too
    EXPECT_STREQ(s, "cd");
    free(s);
    int n = -1;
    // With an end pointer the chunk stops after the newline, and n counts that newline: "ef\n" is
    // 3.
    s = ob_get_chunk_from_file(f, &n);
    EXPECT_STREQ(s, "ef\n");
    EXPECT_EQ(n, 3);
    free(s);
    s = xmalloc_getline(f);
    EXPECT_EQ(std::string(s), long_line);
    free(s);
    s = ob_get_chunk_from_file(f, nullptr); // without the end pointer newlines do not stop it
    EXPECT_STREQ(s, "gh\nij");
    free(s);
    EXPECT_EQ(xmalloc_getline(f), nullptr);
    fclose(f);
}

TEST(Files, DeviceOpen)
{
    // An ordinary open of a FIFO without a writer waits for one: this open
    // must not, and the descriptor ends up blocking as asked.
    char dir[] = "/tmp/ob_dev_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // If the open waits for a writer, the alarm kills the child after 20 seconds and the test
    // fails instead of hanging. The child also checks that O_NONBLOCK is off again, as the caller
    // did not ask for it.
    EXPECT_EXIT(({
        alarm(20);
        int fd = device_open(fifo.c_str(), O_RDONLY);
        exit(fd >= 0 && !(fcntl(fd, F_GETFL) & O_NONBLOCK) ? 0 : 1);
    }),
        ExitedWithCode(0), "");
    // Here the caller asks for O_NONBLOCK, so it has to survive the open.
    int fd = device_open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    unlink(fifo.c_str());
    rmdir(dir);
    // A failed open is returned as a negative number; it does not end the program.
    EXPECT_LT(device_open("/nonexistent/tty", O_RDWR), 0);
}

volatile sig_atomic_t alarms;

void count_alarm(int)
{
    alarms = alarms + 1;
}

TEST(Files, SafePoll)
{
    // a signal during the wait does not end it early
    struct sigaction sa {
    }, old {};
    sa.sa_handler = count_alarm; // no SA_RESTART: poll returns EINTR
    sigaction(SIGALRM, &sa, &old);
    // One signal after 10000 microseconds, well inside the 200 ms wait, with no repeat. The zeroed
    // off value disarms the timer.
    itimerval once {{0, 0}, {0, 10000}}, off {};
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pollfd pfd {p[0], POLLIN, 0};
    alarms = 0;
    setitimer(ITIMER_REAL, &once, nullptr);
    int r = safe_poll(&pfd, 1, 200);
    // The timer is stopped before the old handler returns; a late SIGALRM would otherwise meet the
    // default action and kill the test process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    // Nothing is written to the pipe, so 0 is the timeout. An interrupted wait handed back to the
    // caller would be negative.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(alarms, 1);
    close(p[0]);
    close(p[1]);

    applet_name = "t";
    // poll refuses more entries than the limit on open files, here 8 against 4. Status 3 shows
    // that safe_poll printed the message and returned, where dying inside it would have given
    // another status.
    EXPECT_EXIT(({
        rlimit rl {4, 4};
        setrlimit(RLIMIT_NOFILE, &rl);
        pollfd many[8] = {};
        for (pollfd& m : many)
            m.fd = -1;
        exit(safe_poll(many, 8, 0) < 0 ? 3 : 0);
    }),
        ExitedWithCode(3), "^t: poll: Invalid argument\n$");
}

void set_env(const char* name, const char* value)
{
    // A null value removes the variable, which is not the same as setting it to an empty string.
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

TEST(Terminal, SizeFromTheDriverElseTheEnvironment)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal side cannot be opened until grantpt and unlockpt have both been called on the
    // master.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    // The driver gives rows first, the results have width first: rows 13 and cols 57 become width
    // 57 and height 13. A value outside 2..29999 counts as missing, and each dimension then falls
    // back by itself to the environment and after that to 80 or 24.
    const struct {
        unsigned short rows, cols;
        const char *lines, *columns;
        int width, height;
    } cases[] = {
        {13, 57, "40", "100", 57, 13}, // the driver's size wins
        {0, 0, "40", "100", 100, 40}, // a size of 0: LINES and COLUMNS
        {13, 0, "40", "100", 100, 13}, // each one on its own
        {0, 0, nullptr, nullptr, 80, 24}, // neither
        {1, 30000, nullptr, nullptr, 80, 24}, // outside 2..29999
        {0, 0, "1", "30000", 80, 24},
        {29999, 2, nullptr, nullptr, 2, 29999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        struct winsize ws { };
        ws.ws_row = c.rows;
        ws.ws_col = c.cols;
        // The size belongs to the terminal pair, so setting it on the master changes what the
        // other side reports.
        ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
        set_env("LINES", c.lines);
        set_env("COLUMNS", c.columns);
        // -1 is no possible size, so a result that was not stored is noticed.
        int w = -1, h = -1;
        EXPECT_EQ(get_terminal_width_height(tty, &w, &h), 0);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
    close(tty);
    close(master);
    // not a terminal: the driver's failure is returned; the environment still
    // counts, and either out-pointer may be null
    set_env("LINES", nullptr);
    set_env("COLUMNS", "132");
    int w = -1;
    EXPECT_LT(get_terminal_width_height(-1, &w, nullptr), 0);
    EXPECT_EQ(w, 132);
    int h = -1;
    EXPECT_LT(get_terminal_width_height(-1, nullptr, &h), 0);
    EXPECT_EQ(h, 24);
    set_env("COLUMNS", nullptr);
}

// ---------------------------------------------------------------- option parser
struct OptCase {
    const char* optstring;
    // Goes into opt_complementary, the rule text that getopt32 reads beside the option string.
    const char* relations;
    std::initializer_list<const char*> argv;
    // True when the words must end in the usage text; the result fields then do not matter.
    bool usage;
    uint32_t mask;
    // The words left from optind on, after the options have been handled.
    int operands;
};

uint32_t bits(const char* optstring, const char* letters)
{
    uint32_t m = 0;
    std::string plain;
    // A leading '+' or '-' is a mode sign and a colon marks an argument; neither takes a bit. In
    // "qvc:W:" the letter c is bit 2, so "cq" gives 4 + 1 = 5. The letters asked for must occur in
    // the option string.
    for (const char* s = optstring + (*optstring == '+' || *optstring == '-'); *s; s++)
        if (*s != ':')
            plain += *s;
    for (const char* l = letters; *l; l++)
        m |= 1u << plain.find(*l);
    return m;
}

class Getopt32 : public ::testing::Test {
protected:
    // The usage text is chosen by this name and not by argv[0], so rows that start with "ping" or
    // "cp" still print the help of sleep.
    void SetUp() override { applet_name = "sleep"; }
};

TEST_F(Getopt32, RelationTable)
{
    const char* ping = "qvc:W:i:ws:I:t:46";
    const char* cp = "pdRfilsarPHL";
    // "=1", "-2" and "?2" want exactly, at least and at most that many operands. "q--v" forbids v
    // together with q, "f-i" lets f clear an earlier i, and "x-x" toggles: twice is off, three
    // times on. "rRd" makes r set R and d too, "a:b" needs one of the two, and "a?b" makes a
    // require b.
    const struct {
        OptCase c;
        // The options expected in the result, in any order; bits() turns them into a mask.
        const char* letters;
    } cases[] = {
        {{ping, "=1:q--v:v--q", {"ping", "host"}, false, 0, 1}, ""},
        {{ping, "=1:q--v:v--q", {"ping"}, true, 0, 0}, ""},
        {{ping, "=1:q--v:v--q", {"ping", "a", "b"}, true, 0, 0}, ""},
        {{ping, "=1:q--v:v--q", {"ping", "-q", "-v", "h"}, true, 0, 0}, ""},
        {{ping, "=1:q--v:v--q", {"ping", "-v", "-q", "h"}, true, 0, 0}, ""},
        {{ping, "=1:q--v:v--q", {"ping", "-q", "-q", "h"}, false, 0, 1}, "q"},
        {{ping, "=1:q--v:v--q", {"ping", "host", "-c3", "-q"}, false, 0, 1}, "cq"},
        {{"fiRr", "f-i:i-f", {"rm", "-f", "-i"}, false, 0, 0}, "i"},
        {{"fiRr", "f-i:i-f", {"rm", "-i", "-f"}, false, 0, 0}, "f"},
        {{cp, "-2:l--s:s--l:Pd:rRd:Rd:apdR", {"cp", "-a", "x", "y"}, false, 0, 2}, "apdR"},
        {{cp, "-2:l--s:s--l:Pd:rRd:Rd:apdR", {"cp", "-r", "x", "y"}, false, 0, 2}, "rRd"},
        {{cp, "-2:l--s:s--l:Pd:rRd:Rd:apdR", {"cp", "-l", "-s", "x", "y"}, true, 0, 0}, ""},
        {{cp, "-2:l--s:s--l:Pd:rRd:Rd:apdR", {"cp", "x"}, true, 0, 0}, ""},
        {{"xt:", "x-x", {"t", "-x", "-x"}, false, 0, 0}, ""},
        {{"xt:", "x-x", {"t", "-x", "-x", "-x"}, false, 0, 0}, "x"},
        {{"d:n:b", "-", {"top", "b"}, false, 0, 1}, "b"},
        {{"d:n:b", "-", {"top", "bz"}, true, 0, 0}, ""},
        {{"ab", "a-", {"t", "-b"}, false, 0, 0}, "ab"},
        {{"ab", "a-", {"t", "-a"}, true, 0, 0}, ""},
        {{"ab", "a:b", {"t"}, true, 0, 0}, ""},
        {{"ab", "a:b", {"t", "-b"}, false, 0, 0}, "b"},
        {{"ab", "a?b", {"t", "-a"}, true, 0, 0}, ""},
        {{"ab", "a?b", {"t", "-a", "-b"}, false, 0, 0}, "ab"},
        {{"ab", "zq:z?a:?2", {"t", "-a", "x", "y"}, false, 0, 2}, "a"},
        {{"ab", "?2", {"t", "x", "y", "z"}, true, 0, 0}, ""},
        {{"ab", "--", {"t", "ab", "x"}, false, 0, 1}, "ab"},
        {{"ab", "", {"t", "-z"}, true, 0, 0}, ""},
        {{"-ab", "", {"t", "x"}, true, 0, 0}, ""},
        {{"+p:", "", {"taskset", "1", "-p", "x"}, false, 0, 3}, ""},
    };
    for (const auto& tc : cases) {
        const OptCase& c = tc.c;
        std::string trace = std::string(c.optstring) + " / " + c.relations + " /";
        for (const char* w : c.argv)
            trace += std::string(" ") + w;
        SCOPED_TRACE(trace);
        // Each run builds its own argv, because option parsing may reorder the words. The spare
        // pointers do no harm: ping, with the most arguments, uses five of the eight.
        auto run = [&]() {
            Argv av(c.argv);
            opt_complementary = c.relations;
            const char* a[8] = {};
            return getopt32(
                av.get(), c.optstring, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7]);
        };
        if (c.usage) {
            EXPECT_EXIT(run(), ExitedWithCode(1), "Usage: sleep");
        } else {
            uint32_t m = run();
            EXPECT_EQ(m, bits(c.optstring, tc.letters));
            // getopt32 leaves the returned mask in this global as well, and the two must agree.
            EXPECT_EQ(m, option_mask32);
            int argc = (int)c.argv.size();
            EXPECT_EQ(argc - optind, c.operands);
        }
    }
}

TEST_F(Getopt32, ArgumentsListsAndCounters)
{
    Argv av({"sed", "-n", "-e", "p", "-n", "-f", "f1", "-e", "d", "file"});
    // "e::" and "f::" collect every argument in a list, and "nn" counts how often n is given.
    opt_complementary = "e::f::nn";
    llist_t* e = nullptr;
    llist_t* f = nullptr;
    int n = 0;
    // The argument pointers come first, in the order of the option string, and the counters
    // follow. The lists must start as null. Colons aside, n, e and f are bits 2, 3 and 4, hence
    // 0x4, 0x8 and 0x10.
    uint32_t m = getopt32(av.get(), "irne:f:", &e, &f, &n);
    EXPECT_EQ(m, 0x4u | 0x8u | 0x10u);
    EXPECT_EQ(n, 2);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->data, "p");
    ASSERT_NE(e->link, nullptr);
    EXPECT_STREQ(e->link->data, "d");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->data, "f1");
    EXPECT_STREQ(av.get()[optind], "file");

    // a later occurrence of a plain argument overwrites the earlier one
    Argv av2({"t", "-c", "1", "-c", "2"});
    opt_complementary = nullptr;
    const char* c = nullptr;
    getopt32(av2.get(), "c:", &c);
    EXPECT_STREQ(c, "2");

    // a counted letter that is not an option still takes its counter pointer
    Argv av3({"t", "-a", "-b"});
    opt_complementary = "zz:bb";
    int cz = 0, cb = 0;
    // The pointers follow the order of the counters in "zz:bb". If z were skipped, the count of b
    // would land in cz.
    getopt32(av3.get(), "ab", &cz, &cb);
    EXPECT_EQ(cz, 0);
    EXPECT_EQ(cb, 1);

    // optional arguments
    Argv av4({"date", "-I", "x"});
    opt_complementary = nullptr;
    const char *s = nullptr, *d = nullptr, *r = nullptr, *i = nullptr, *dd = nullptr;
    // An optional argument must be attached to its letter, so "-I" followed by "x" sets bit 5,
    // leaves i null and keeps x as an operand.
    uint32_t dm = getopt32(av4.get(), "Rs:ud:r:I::D:", &s, &d, &r, &i, &dd);
    EXPECT_EQ(dm, 1u << 5);
    EXPECT_EQ(i, nullptr);
}

TEST_F(Getopt32, UsageErrorLeavesWithThePresetStatus)
{
    // The status is set in the child before parsing, and the usage exit must keep it instead of
    // forcing 1. The complaint about the letter comes ahead of the usage text.
    EXPECT_EXIT(({
        Argv av({"t", "-z"});
        opt_complementary = nullptr;
        xfunc_error_retval = 5;
        getopt32(av.get(), "ab");
    }),
        ExitedWithCode(5), "invalid option -- 'z'\n(.|\n)*Usage: sleep");
}

TEST_F(Getopt32, ThirtyThirdLetterIsNeverRecognised)
{
    const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFG"; // 33 letters
    Argv ok({"t", "-F"});
    opt_complementary = nullptr;
    // The mask has 32 bits. With a to z on bits 0 to 25, F is the 32nd letter and takes bit 31, so
    // G has no bit left and is refused like an unknown letter.
    EXPECT_EQ(getopt32(ok.get(), letters), 1u << 31);
    EXPECT_EXIT(({
        Argv bad({"t", "-G"});
        getopt32(bad.get(), letters);
    }),
        ExitedWithCode(1), "Usage: sleep");
}

} // namespace

namespace {

TEST(Frame, NoArgv0)
{
    // A program may be started with no words at all, so argv[0] can be null and must not be read
    // as a name.
    char* argv[] = {nullptr};
    EXPECT_EXIT(exit(omnibin_main(0, argv)), ExitedWithCode(1), "^omnibin: applet not found\n$");
}

TEST(Frame, UsageStreamDecodes)
{
    EXPECT_EQ(memcmp(usage_stream, "BZh1", 4), 0);
    char* texts = unpack_usage_texts();
    ASSERT_NE(texts, nullptr);
    // 46 texts in table order; exactly the four without help are a lone backspace
    const char* t = texts;
    std::vector<int> none;
    // Each step passes one text and its NUL. Ending exactly at usage_unpacked_len, as checked
    // after the loop, shows that there are 46 texts and nothing behind them.
    for (int i = 0; i < 46; i++, t += strlen(t) + 1) {
        if (strcmp(t, "\b") == 0)
            none.push_back(i);
        EXPECT_NE(*t, '\0');
    }
    EXPECT_EQ(t, texts + usage_unpacked_len);
    // The indexes were gathered in rising order, so the names here must stand in table order too.
    EXPECT_EQ(none,
        (std::vector<int> {applet_lookup("[["), applet_lookup("ash"), applet_lookup("linuxrc"),
            applet_lookup("sh")}));
    free(texts);
    // The first and the last entry of the table. The lookup heeds case, and the program's own name
    // is not an applet.
    EXPECT_EQ(applet_lookup("["), 0);
    EXPECT_EQ(applet_lookup("wget"), 45);
    EXPECT_EQ(applet_lookup("Wget"), -1);
    EXPECT_EQ(applet_lookup("omnibin"), -1);
}

TEST(Frame, BunzipRejectsBadInput)
{
    bunzip_data* bd;
    static const unsigned char junk[] = "BZh1 not really a stream";
    // Descriptor -1 means the input is just the bytes in memory. The header is valid but no block
    // follows, so the error may show at the start or at the first read.
    int r = start_bunzip(&bd, -1, junk, sizeof(junk));
    char out[64];
    EXPECT_TRUE(r < 0 || read_bunzip(bd, out, sizeof(out)) < 0);
    // Called after failures too, so start_bunzip has to set bd even when it returns an error.
    dealloc_bunzip(bd);
    static const unsigned char notbz[] = "GZh1xxxxxxxx";
    // The first letter of the header is wrong here, so the start itself must fail, without any
    // read.
    EXPECT_LT(start_bunzip(&bd, -1, notbz, sizeof(notbz)), 0);
    dealloc_bunzip(bd);
}

} // namespace
