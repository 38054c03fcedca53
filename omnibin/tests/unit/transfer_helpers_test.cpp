// The transfer helpers: the copy loops and their strict form, names to
// addresses without a lookup, the settings' range fields, and the checks of
// values placed on the wire.
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "ob_messages.h"
#include "transfer/transfer.h"

using ::testing::ExitedWithCode;

namespace {

struct Pipe {
    int r, w;
    explicit Pipe(size_t fill)
    {
        int fd[2];
        EXPECT_EQ(pipe(fd), 0);
        r = fd[0];
        w = fd[1];
        std::string data(fill, 'x');
        EXPECT_EQ(write(w, data.data(), data.size()), (ssize_t)data.size());
        close(w);
    }
    ~Pipe() { close(r); }
};

TEST(TransferHelpers, CopyTotals)
{
    applet_name = "ftpget";
    transfer_settings_init();
    {
        Pipe p(50);
        EXPECT_EQ(zpl_copy_fd_with_timeout(p.r, -1, 100), 50); // short source: its total
    }
    {
        Pipe p(9000);
        EXPECT_EQ(zpl_copy_fd_with_timeout(p.r, -1, 100), 100); // stops at the size
    }
    {
        Pipe p(9000);
        EXPECT_EQ(zpl_copy_fd_with_timeout(p.r, -1, 0), 9000); // to the end
    }
    EXPECT_EQ(zpl_copy_fd_with_timeout(-1, -1, 0), -1);
    EXPECT_EQ(zpl_copy_to_zipfile(0, nullptr, 0), -1);
    EXPECT_EQ(int(xfer().timer), XFER_TIMER_OFF); // every wait disarms again
    {
        Pipe p(50);
        xfunc_error_retval = 243;
        EXPECT_EXIT(xfer_copy_exact(p.r, -1, 100), ExitedWithCode(243), "ftpget: read error\n");
    }
    {
        Pipe p(5000);
        xfunc_error_retval = 243;
        EXPECT_EXIT(
            xfer_receive(p.r, -1, 0, 4096), ExitedWithCode(242), "ftpget: File too big\n\n");
    }
}

TEST(TransferHelpers, LiteralsNeedNoLookup)
{
    char out[46];
    int is6 = -1;
    ASSERT_EQ(ZPL_TransHostname2IP("::1", out, sizeof out, &is6), 1);
    EXPECT_STREQ(out, "::1");
    EXPECT_EQ(is6, 1);
    ASSERT_EQ(ZPL_TransHostname2IP("::ffff:1.2.3.4", out, sizeof out, &is6), 1);
    EXPECT_EQ(is6, 1); // makes ftpget use EPSV
    ASSERT_EQ(ZPL_TransHostname2IP("10.0.0.1", out, sizeof out, &is6), 1);
    EXPECT_STREQ(out, "10.0.0.1");
    EXPECT_EQ(is6, 0);
    EXPECT_EQ(ZPL_TransHostname2IP(nullptr, out, sizeof out, &is6), 0);
}

TEST(TransferHelpers, RangeFields)
{
    struct Case {
        const char* start;
        const char* len;
        int64_t end;
    } const cases[] = {
        {"100", "50", 149},
        {nullptr, "50", 50},
        {"7", nullptr, 0},
        {nullptr, nullptr, -1},
        {"3000000000", "1", 3000000000LL},
    };
    for (const Case& c : cases) {
        transfer_settings_init();
        transfer_set_range(c.start, c.len);
        EXPECT_EQ(int64_t(xfer().end_offset), c.end);
    }
}

TEST(TransferHelpers, WireValues)
{
    applet_name = "wget";
    xfunc_error_retval = 243;
    EXPECT_EQ(xfer_decimal_arg("0"), 0);
    EXPECT_EQ(xfer_decimal_arg("12345678901"), 12345678901LL);
    EXPECT_EXIT(xfer_decimal_arg("-1"), ExitedWithCode(243), "Usage: wget");
    EXPECT_EXIT(xfer_decimal_arg("1x"), ExitedWithCode(243), "Usage: wget");
    EXPECT_EXIT(reject_ctl_arg("a\r\nb"), ExitedWithCode(243), "Usage: wget");
    EXPECT_EXIT(reject_ctl_arg("a\x7f"), ExitedWithCode(243), "Usage: wget");
    reject_ctl_arg("/ok path?x=1");
    EXPECT_EQ(peer_text_len("abc\x1b[31m"), 3);
    EXPECT_EQ(peer_text_len("abc\x7f"), 3);
    char secret[] = "pw";
    scrub_arg(secret);
    EXPECT_STREQ(secret, "xx");
}

} // namespace
