// Mount-table lines and type filters (shared by mount and umount).
#include "sysutils/mounts.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

TEST(SysctlMounts, Lines)
{
    struct {
        const char* line;
        bool ok;
        const char *fsname, *dir, *type, *opts;
    } cases[] = {
        {"/dev/sda1 /mnt/usb vfat rw,noatime 0 0\n", true, "/dev/sda1", "/mnt/usb", "vfat",
            "rw,noatime"},
        {"  none\t/a\\040b  tmpfs defaults\n", true, "none", "/a b", "tmpfs", "defaults"},
        {"x /y\n", true, "x", "/y", "", ""},
        {"a\\134b /c\\011d t o", true, "a\\b", "/c\td", "t", "o"},
        {"a\\9 b c d", true, "a\\9", "b", "c", "d"},
        {"# /dev/sda1 /mnt vfat\n", false, "", "", "", ""},
        {"   #x\n", false, "", "", "", ""},
        {"\n", false, "", "", "", ""},
        {"", false, "", "", "", ""},
    };
    for (auto& c : cases) {
        char buf[256];
        snprintf(buf, sizeof buf, "%s", c.line);
        MountEntry e;
        bool ok = parse_mount_line(buf, &e);
        ASSERT_EQ(ok, c.ok) << c.line;
        if (!ok)
            continue;
        EXPECT_STREQ(e.fsname, c.fsname);
        EXPECT_STREQ(e.dir, c.dir);
        EXPECT_STREQ(e.type, c.type);
        EXPECT_STREQ(e.opts, c.opts);
    }
}

TEST(SysctlMounts, LinesOfAnyLength)
{
    char path[] = "/tmp/ob-mounts-XXXXXX";
    FILE* f = fdopen(mkstemp(path), "w");
    std::string opts(10000, 'o');
    fprintf(f, "dev /m tmpfs %s 0 0\nsecond /n t x\n", opts.c_str());
    fclose(f);
    MountReader r;
    ASSERT_TRUE(r.open(path));
    MountEntry e;
    ASSERT_TRUE(r.next(&e));
    EXPECT_EQ(std::string(e.opts), opts);
    ASSERT_TRUE(r.next(&e));
    EXPECT_STREQ(e.fsname, "second");
    EXPECT_FALSE(r.next(&e));
    unlink(path);
}

TEST(SysctlMounts, TypeFilter)
{
    struct {
        const char *type, *filter;
        bool match;
    } cases[] = {
        {"tmpfs", nullptr, true},
        {"tmpfs", "tmpfs", true},
        {"tmpfs", "ext2,tmpfs", true},
        {"tmpfs", "ext2,vfat", false},
        {"tmpfs", "notmpfs", false},
        {"tmpfs", "noext2,tmpfs", false},
        {"ext2", "noext2x,tmpfs", true},
        {"tmp", "tmpfs", false},
        {"tmpfs", "tmp", false},
        {"", "", true},
    };
    for (auto& c : cases)
        EXPECT_EQ(match_fstype(c.type, c.filter), c.match) << c.type << " " << c.filter;
}

} // namespace
