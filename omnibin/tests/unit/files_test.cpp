// File tree helpers: mode texts and letters, directory making, copying and
// removal on a tmpfs (/dev/shm), and the failure of an unreadable link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "filetree.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

namespace {

// Checks the file tree helpers against a real file system, since what matters is what ends up on
// disk: modes, inode numbers, link targets and the files left after a failure. The mode tests are
// tables of input and expected result. The others share a fixture that makes a fresh directory for
// each test, clears the inode table and removes the directory afterwards. The process umask
// affects many results, so it is set through a guard that puts the old value back at the end of
// its scope.
struct umask_guard {
    mode_t old;
    explicit umask_guard(mode_t m)
        : old(umask(m))
    {
    }
    ~umask_guard() { umask(old); }
};

TEST(files_parse_mode, table)
{
    constexpr mode_t D = S_IFDIR, F = S_IFREG;
    // The mask is the umask in force during the call, and the wanted mode is not looked at in rows
    // that must fail.
    struct row {
        const char* text;
        mode_t start, mask;
        bool good;
        mode_t want;
    };
    // Without a "who" letter the umask limits the change: "+w" on 0444 under 022 adds owner write
    // alone and gives 0644, while "a" ignores it. Clauses build on each other: "u=g,o-r" on 0654
    // gives 0554, then 0550. A numeric text replaces the whole value, file type included.
    const row rows[] = {
        {"755", F | 0644, 022, true, 0755},
        {"0", F | 0644, 022, true, 0},
        {"07777", F, 022, true, 07777},
        {"10000", F | 0644, 022, false, 0},
        {"75x", F | 0644, 022, false, 0},
        {"8", F | 0644, 022, false, 0},
        {"u+q", F | 0644, 022, false, 0},
        {"u", F | 0644, 022, false, 0},
        {"u,", F | 0644, 022, false, 0},
        {"x+r", F | 0644, 022, false, 0},
        {"u+x,go-w", F | 0666, 022, true, F | 0744},
        {"+x", F | 0644, 022, true, F | 0755},
        {"+w", F | 0444, 022, true, F | 0644},
        {"-w", F | 0666, 022, true, F | 0466},
        {"+x", F | 0600, 077, true, F | 0700},
        {"a=", F | 0777, 022, true, F},
        {"=r", F | 07777, 022, true, F | 0444},
        {"g=u", F | 0640, 022, true, F | 0660},
        {"u=g,o-r", F | 0654, 022, true, F | 0550},
        {"o+s", F | 0644, 022, true, F | 0644},
        {"+s", F | 0755, 077, true, F | 06755},
        {"+t", F | 0644, 022, true, F | 01644},
        {"a+X", F | 0644, 022, true, F | 0644},
        {"a+X", F | 0744, 022, true, F | 0755},
        {"a+X", D | 0644, 022, true, D | 0755},
        {"u-s,g+s", F | 04755, 022, true, F | 02755},
        {"u+x-w", F | 0644, 022, true, F | 0544},
        {"u=rwx,g=rx,o=", F, 022, true, F | 0750},
        {"ug+rw", F, 022, true, F | 0660},
        {"", F | 0644, 022, true, F | 0644},
        {",,", F | 0644, 022, true, F | 0644},
        {"+", F | 0644, 022, true, F | 0644},
        {"go=", F | 04777, 022, true, F | 04700},
        // copies and "X" read the mode from before the clearing of "="
        {"u=u", F | 04751, 022, true, F | 0751},
        {"a=u", F | 0640, 022, true, F | 0666},
        {"=X", F | 0744, 022, true, F | 0111},
        {"=X", F | 0644, 022, true, F},
    };
    for (const row& r : rows) {
        // Set before parsing, because the mask is read from the process and not passed in.
        umask_guard g(r.mask);
        mode_t m = r.start;
        bool ok = ob_parse_mode(r.text, &m);
        EXPECT_EQ(ok, r.good) << r.text;
        // A rejected text must leave the mode as it was, even if an earlier clause in it was
        // valid.
        EXPECT_EQ(m, r.good ? r.want : r.start) << r.text << std::oct << " got " << m;
    }
}

TEST(files_mode_string, table)
{
    // A special bit shares the place of the execute bit: lower case when execute is set too, as
    // 04755 gives "rws", upper case when it is not, as 06644 gives "rwS". A mode without a known
    // type starts with "?".
    const struct {
        mode_t mode;
        const char* want;
    } rows[] = {
        {S_IFREG | 04755, "-rwsr-xr-x"},
        {S_IFDIR | 01644, "drw-r--r-T"},
        {S_IFDIR | 0755, "drwxr-xr-x"},
        {S_IFLNK | 0777, "lrwxrwxrwx"},
        {S_IFIFO | 0644, "prw-r--r--"},
        {S_IFCHR | 0620, "crw--w----"},
        {S_IFBLK | 0660, "brw-rw----"},
        {S_IFSOCK | 0755, "srwxr-xr-x"},
        {S_IFREG | 06644, "-rwSr-Sr--"},
        {S_IFDIR | 01777, "drwxrwxrwt"},
        {S_IFREG | 02711, "-rwx--s--x"},
        {0, "?---------"},
    };
    for (const auto& r : rows)
        EXPECT_STREQ(ob_mode_string(r.mode), r.want);
}

// A fresh directory on a tmpfs, removed afterwards.
class files_tree : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        applet_name = "cp";
        // Must be an array, since mkdtemp() writes the chosen name into it.
        char tmpl[] = "/dev/shm/obfiles.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The table outlives a single test, so entries from an earlier one could otherwise match
        // here.
        reset_ino_dev_hashtable();
    }
    void TearDown() override
    {
        // The quotes are enough because the path comes from the fixed template and holds no quote
        // itself.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string p(const char* rel) const { return dir + "/" + rel; }
    // Uses lstat(), so a link is judged by itself. The value -1 cannot be a permission mode, and
    // the tests use it to show that nothing exists at a path.
    mode_t mode_of(const char* rel) const
    {
        struct stat st;
        if (lstat(p(rel).c_str(), &st) < 0)
            return (mode_t)-1;
        return st.st_mode & 07777;
    }
    void write_file(const char* rel, const char* text, mode_t mode = 0644) const
    {
        // The mode counts for a new file, less the umask; an existing file keeps its mode and
        // inode and is emptied.
        int fd = open(p(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
        close(fd);
    }
    std::string read_file(const char* rel) const
    {
        // Enough for the short texts used here; longer contents would not fit.
        char buf[256];
        ssize_t n = open_read_close(p(rel).c_str(), buf, sizeof buf);
        return n < 0 ? std::string("<missing>") : std::string(buf, (size_t)n);
    }
};

TEST_F(files_tree, make_directory)
{
    umask_guard g(022);
    // A mode of -1 asks for the default, 0777 less the umask, here 0755.
    EXPECT_EQ(ob_make_directory(p("a/b/c").c_str(), -1, FT_RECURSIVE), 0);
    EXPECT_EQ(mode_of("a"), 0755u);
    EXPECT_EQ(mode_of("a/b/c"), 0755u);
    // an existing directory: fine with parents, its mode left alone
    ASSERT_EQ(chmod(p("a/b").c_str(), 0711), 0);
    EXPECT_EQ(ob_make_directory(p("a/b").c_str(), 0700, FT_RECURSIVE), 0);
    EXPECT_EQ(mode_of("a/b"), 0711u);
    // Without the parents flag an existing directory is an error.
    EXPECT_EQ(ob_make_directory(p("a/b").c_str(), -1, 0), -1);
    // runs of slashes, a trailing slash
    EXPECT_EQ(ob_make_directory(p("x//y///z/").c_str(), -1, FT_RECURSIVE), 0);
    EXPECT_EQ(mode_of("x/y/z"), 0755u);
    // a file in the way
    write_file("f", "");
    EXPECT_EQ(ob_make_directory(p("f/g").c_str(), -1, FT_RECURSIVE), -1);
    // The parents flag forgives an existing directory, but not an existing plain file.
    EXPECT_EQ(ob_make_directory(p("f").c_str(), -1, FT_RECURSIVE), -1);
    // parents stay usable under a tight mask; the final mode is exact
    {
        umask_guard tight(0577);
        EXPECT_EQ(ob_make_directory(p("m/n").c_str(), 01777, FT_RECURSIVE), 0);
    }
    // 0777 less 0577 leaves 0200. The parent gets owner write and search on top, 0300, without
    // which "n" could not be made inside it.
    EXPECT_EQ(mode_of("m"), 0300u);
    // An explicit mode is applied in full, sticky bit included, whatever the umask.
    EXPECT_EQ(mode_of("m/n"), 01777u);
    EXPECT_EQ(ob_make_directory(p("s").c_str(), 0700, 0), 0);
    EXPECT_EQ(mode_of("s"), 0700u);
    // the caller's mask is back
    mode_t now = umask(022);
    // umask() reports the old value only while setting a new one, so this read sets the value it
    // expects to find.
    EXPECT_EQ(now, 022u);
}

TEST_F(files_tree, copy_onto_existing_file)
{
    write_file("a", "new");
    write_file("b", "old contents");
    struct stat before, after;
    ASSERT_EQ(stat(p("b").c_str(), &before), 0);
    // plain copy: truncated and rewritten in place
    EXPECT_EQ(copy_file(p("a").c_str(), p("b").c_str(), 0), 0);
    ASSERT_EQ(stat(p("b").c_str(), &after), 0);
    EXPECT_EQ(read_file("b"), "new");
    // The same inode means that other hard links and open descriptors see the new contents.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // recursive copy: a new file in its place
    write_file("a", "newer");
    // Were the inode freed, its number could be given to the new file and the comparison below
    // would fail by chance.
    int fd = open(p("b").c_str(), O_RDONLY); // keeps the old inode alive
    EXPECT_EQ(copy_file(p("a").c_str(), p("b").c_str(), FT_RECURSIVE), 0);
    ASSERT_EQ(stat(p("b").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file("b"), "newer");
    close(fd);
    // onto itself, also through a hard link
    ASSERT_EQ(link(p("a").c_str(), p("h").c_str()), 0);
    // The two names differ, so the refusal has to come from comparing the files themselves.
    EXPECT_EQ(copy_file(p("a").c_str(), p("h").c_str(), 0), -1);
    // Opening the destination for truncation first would have emptied the source.
    EXPECT_EQ(read_file("a"), "newer");
}

TEST_F(files_tree, copy_replaces_destination_link)
{
    write_file("a", "data");
    write_file("victim", "keep");
    // The target is relative, so it is found next to the link.
    ASSERT_EQ(symlink("victim", p("l").c_str()), 0);
    // Writing through the link would have overwritten the file it points to.
    EXPECT_EQ(copy_file(p("a").c_str(), p("l").c_str(), 0), 0);
    EXPECT_EQ(read_file("victim"), "keep");
    EXPECT_EQ(read_file("l"), "data");
    struct stat st;
    ASSERT_EQ(lstat(p("l").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(files_tree, copy_tree_into_itself)
{
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    write_file("d/f", "x");
    // The destination lies inside the source, so the walk meets its own output. The call reports
    // failure, but what was copied before stays.
    EXPECT_EQ(copy_file(p("d").c_str(), p("d/sub").c_str(), FT_RECURSIVE), -1);
    // the copy stops at its own output: exactly one level was made
    EXPECT_EQ(read_file("d/sub/f"), "x");
    EXPECT_EQ(mode_of("d/sub/sub"), (mode_t)-1);
    EXPECT_EQ(copy_file(p("d").c_str(), p("e").c_str(), 0), -1); // omitting directory
    // The refusal comes before anything is created.
    EXPECT_EQ(mode_of("e"), (mode_t)-1);
}

TEST_F(files_tree, remove)
{
    applet_name = "rm";
    // Force turns a missing file into success.
    EXPECT_EQ(remove_file(p("missing").c_str(), FT_FORCE), 0);
    EXPECT_EQ(remove_file(p("missing").c_str(), 0), -1);
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    EXPECT_EQ(remove_file(p("d").c_str(), 0), -1); // is a directory
    // a link inside the tree points outside: the link goes, the target stays
    ASSERT_EQ(mkdir(p("out").c_str(), 0755), 0);
    write_file("out/keep", "k");
    ASSERT_EQ(mkdir(p("d/e").c_str(), 0755), 0);
    write_file("d/e/f", "f");
    // Both kinds of link are covered, one to a directory and one to a file. Following the first
    // would empty "out".
    ASSERT_EQ(symlink(p("out").c_str(), p("d/e/l").c_str()), 0);
    ASSERT_EQ(symlink(p("out/keep").c_str(), p("d/lf").c_str()), 0);
    EXPECT_EQ(remove_file(p("d").c_str(), FT_RECURSIVE), 0);
    EXPECT_EQ(mode_of("d"), (mode_t)-1);
    EXPECT_EQ(read_file("out/keep"), "k");
}

TEST_F(files_tree, walk)
{
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("d/s").c_str(), 0755), 0);
    write_file("d/s/f", "");
    ASSERT_EQ(symlink("s", p("d/l").c_str()), 0);
    struct log {
        std::string text;
    } lg;
    // Records a letter for the callback, the depth and the base name, so a file two levels down
    // reads "f2:f". The result tells the walk to go on.
    auto file_cb = [](const char* path, struct stat*, void* data, int depth) -> int {
        ((log*)data)->text += "f" + std::to_string(depth) + ":" + ob_basename(path) + " ";
        return true;
    };
    auto dir_cb = [](const char* path, struct stat*, void* data, int depth) -> int {
        ((log*)data)->text += "d" + std::to_string(depth) + ":" + ob_basename(path) + " ";
        // The directory is logged before it asks to be skipped, so it is visited but not entered.
        return strcmp(ob_basename(path), "skip") == 0 ? WALK_SKIP : true;
    };
    auto sorted = [](std::string s) {
        // readdir order is the file system's: compare as sets of words
        std::vector<std::string> w;
        size_t i = 0;
        // Entries end in a space, so the search finds one for each word.
        while (i < s.size()) {
            size_t j = s.find(' ', i);
            w.push_back(s.substr(i, j - i));
            i = j + 1;
        }
        std::sort(w.begin(), w.end());
        std::string r;
        for (auto& x : w)
            r += x + " ";
        return r;
    };
    EXPECT_TRUE(recursive_action(p("d").c_str(), WALK_RECURSE, file_cb, dir_cb, &lg, 0));
    // The link to a directory goes to the file callback when links are not followed.
    EXPECT_EQ(sorted(lg.text), "d0:d d1:s f1:l f2:f ");
    // A directory comes before its contents by default; depth-first turns this round, so the top
    // is checked at the end of the text there.
    EXPECT_EQ(lg.text.substr(0, 5), "d0:d ");
    lg.text.clear();
    EXPECT_TRUE(
        recursive_action(p("d").c_str(), WALK_RECURSE | WALK_DEPTH_FIRST, file_cb, dir_cb, &lg, 0));
    EXPECT_EQ(lg.text.substr(lg.text.size() - 5), "d0:d ");
    lg.text.clear();
    EXPECT_TRUE(recursive_action(
        p("d").c_str(), WALK_RECURSE | WALK_FOLLOW_LINKS, file_cb, dir_cb, &lg, 0));
    // "f" appears twice because its directory is reached under its own name and through the link.
    EXPECT_EQ(sorted(lg.text), "d0:d d1:l d1:s f2:f f2:f ");
    lg.text.clear();
    ASSERT_EQ(mkdir(p("d/skip").c_str(), 0755), 0);
    write_file("d/skip/inner", "");
    EXPECT_TRUE(recursive_action(p("d").c_str(), WALK_RECURSE, file_cb, dir_cb, &lg, 0));
    EXPECT_EQ(lg.text.find("inner"), std::string::npos);
    // a top link: followed only when asked
    lg.text.clear();
    EXPECT_TRUE(recursive_action(p("d/l").c_str(), WALK_RECURSE, file_cb, dir_cb, &lg, 0));
    // The plain recursion flag does not follow the starting link, so it is reported as a file at
    // depth 0.
    EXPECT_EQ(lg.text, "f0:l ");
    lg.text.clear();
    EXPECT_TRUE(recursive_action(
        p("d/l").c_str(), WALK_RECURSE | WALK_FOLLOW_TOP_LINKS, file_cb, dir_cb, &lg, 0));
    // Followed, the link becomes the top directory under its own name, and the contents count from
    // there.
    EXPECT_EQ(lg.text, "d0:l f1:f ");
    EXPECT_FALSE(recursive_action(p("none").c_str(), 0, nullptr, nullptr, nullptr, 0));
    auto refuse = [](const char*, struct stat*, void*, int) -> int { return false; };
    // One refusing callback makes the whole walk report failure.
    EXPECT_FALSE(recursive_action(p("d").c_str(), WALK_RECURSE, refuse, nullptr, nullptr, 0));
}

TEST_F(files_tree, inode_table)
{
    struct stat a, b;
    write_file("a", "");
    write_file("b", "");
    ASSERT_EQ(stat(p("a").c_str(), &a), 0);
    ASSERT_EQ(stat(p("b").c_str(), &b), 0);
    EXPECT_EQ(is_in_ino_dev_hashtable(&a), nullptr);
    add_to_ino_dev_hashtable(&a, "name");
    add_to_ino_dev_hashtable(&b, nullptr);
    EXPECT_STREQ(is_in_ino_dev_hashtable(&a), "name");
    // A null name is stored as an empty string, so a found entry without a name still differs from
    // the null of a missing one.
    EXPECT_STREQ(is_in_ino_dev_hashtable(&b), "");
    struct stat other = a;
    // Inode numbers are unique within one device, so the device has to be compared too.
    other.st_dev ^= 1;
    EXPECT_EQ(is_in_ino_dev_hashtable(&other), nullptr);
    other = a;
    // Sharing a bucket must not count as a match; the full inode number decides.
    other.st_ino += 311; // same bucket
    EXPECT_EQ(is_in_ino_dev_hashtable(&other), nullptr);
}

// A link whose target cannot be read is a failed copy, so that a move
// across file systems keeps its source.  Such a link: the program link of a
// process that has ended but was not yet waited for.
TEST_F(files_tree, unreadable_link_fails)
{
    // The child ends through _exit(), which skips the exit handlers and buffered output inherited
    // from the test program.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(0);
    siginfo_t si;
    // WNOWAIT reports the end without collecting the child, which keeps its /proc entry in place.
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT), 0); // a zombie now
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    struct stat st;
    // lstat() still succeeds and shows a link, so the copy gets past its first look and fails at
    // reading the target.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(copy_file(link.c_str(), p("copy").c_str(), FT_PRESERVE | FT_RECURSIVE), -1);
    // No empty or partial copy may remain.
    EXPECT_EQ(mode_of("copy"), (mode_t)-1);
    // Collects the child, after which its /proc entry goes away.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
}

} // namespace
