// date: print or set the system date and time.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

// Prints a moment in time, and sets the clock to it when asked. date_main fills a struct tm from
// the clock or from the -r file, lets parse_date overwrite the fields that the text names, and has
// mktime turn the result back into a time_t before it is formatted. Date fields missing from the
// text therefore keep their starting values, while the time of day restarts at zero. Unreadable
// text ends the program, but a clock that can't be set only gives exit status 1 and the time is
// still printed.
OB_USAGE("date",
    "[OPTIONS] [+FMT] [TIME]\n"
    "\n"
    "Display the time (in the format +FMT), or set the clock to TIME\n"
    "\n"
    "Options:\n"
    "\t[-s] TIME\tSet the clock: hh:mm[:ss], [YYYY.]MM.DD-hh:mm[:ss], MMDDhhmm[[YY]YY][.ss]\n"
    "\t-d TIME\t\tShow TIME instead of now\n"
    "\t-D FMT\t\tRead TIME with the strptime format FMT\n"
    "\t-r FILE\t\tStart from the modification time of FILE\n"
    "\t-u\t\tWork in UTC\n"
    "\t-R\t\tOutput in RFC 2822 form\n"
    "\t-I[SPEC]\tOutput in ISO 8601 form; SPEC: date (default), hours, minutes, seconds")

namespace {

// The bits follow the order of the letters in the getopt32 string, so the two must change
// together.
enum : uint32_t {
    OPT_R = 1 << 0,
    OPT_s = 1 << 1,
    OPT_u = 1 << 2,
    OPT_d = 1 << 3,
    OPT_r = 1 << 4,
    OPT_I = 1 << 5,
    OPT_D = 1 << 6,
};

// For example, 2024 is stored as 124, and 99 is stored as it is and means 1999.
void set_year(struct tm* tm, int year)
{
    // a calendar year, or (below 1900) years since 1900
    tm->tm_year = year >= 1900 ? year - 1900 : year;
}

// Takes a number from 0 to 61 with nothing after it, and writes out only on success. 60 and 61 get
// through here but are refused later by fields_in_range.
bool whole_number(const char* s, int* out)
{
    char* end;
    if (!*s)
        return false;
    long v = strtol(s, &end, 10);
    if (*end || v < 0 || v > 61)
        return false;
    *out = (int)v;
    return true;
}

// The forms without a strptime format.
bool parse_date_forms(const char* text, struct tm* tm)
{
    int y, mo, d, h, mi, s;
    if (!strchr(text, ':')) {
        // Preset because sscanf leaves y alone when the text has only the eight digits of month,
        // day, hour and minute. "03151430" keeps the year of tm, while "031514302024.05" gives 15
        // March 2024, 14:30:05.
        y = tm->tm_year + 1900;
        int n = sscanf(text, "%2d%2d%2d%2d%d", &mo, &d, &h, &mi, &y);
        if (n < 4)
            return false;
        tm->tm_mon = mo - 1;
        tm->tm_mday = d;
        tm->tm_hour = h;
        tm->tm_min = mi;
        set_year(tm, y);
        if (const char* dot = strchr(text, '.')) {
            if (!whole_number(dot + 1, &tm->tm_sec))
                return false;
        }
        return true;
    }
    // sscanf counts the fields it managed to convert and ignores what follows, so each longer form
    // has to be tried before its shorter one: "12:30:45" would also satisfy "%d:%d" and lose its
    // seconds. "2024.03.15-14:30" stops after two fields in the month-first forms and so reaches
    // those with a year.
    if (sscanf(text, "%d:%d:%d", &h, &mi, &s) == 3) {
        tm->tm_hour = h, tm->tm_min = mi, tm->tm_sec = s;
    } else if (sscanf(text, "%d:%d", &h, &mi) == 2) {
        tm->tm_hour = h, tm->tm_min = mi;
    } else if (sscanf(text, "%d.%d-%d:%d:%d", &mo, &d, &h, &mi, &s) == 5) {
        tm->tm_mon = mo - 1, tm->tm_mday = d, tm->tm_hour = h, tm->tm_min = mi, tm->tm_sec = s;
    } else if (sscanf(text, "%d.%d-%d:%d", &mo, &d, &h, &mi) == 4) {
        tm->tm_mon = mo - 1, tm->tm_mday = d, tm->tm_hour = h, tm->tm_min = mi;
    } else if (sscanf(text, "%d.%d.%d-%d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6) {
        set_year(tm, y);
        tm->tm_mon = mo - 1, tm->tm_mday = d, tm->tm_hour = h, tm->tm_min = mi, tm->tm_sec = s;
    } else if (sscanf(text, "%d.%d.%d-%d:%d", &y, &mo, &d, &h, &mi) == 5) {
        set_year(tm, y);
        tm->tm_mon = mo - 1, tm->tm_mday = d, tm->tm_hour = h, tm->tm_min = mi;
    } else {
        return false;
    }
    return true;
}

// A time given field by field names one moment: nothing is carried over
// into the next minute, day or month.
bool fields_in_range(const struct tm& tm)
{
    static constexpr unsigned char month_days[12] = {
        31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked first because it indexes the table. The table allows 29 days in
    // February, and the leap year test below settles that case.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > month_days[tm.tm_mon])
        return false;
    long year = tm.tm_year + 1900L;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap)
        return false;
    return tm.tm_hour >= 0 && tm.tm_hour <= 23 && tm.tm_min >= 0 && tm.tm_min <= 59 &&
        tm.tm_sec >= 0 && tm.tm_sec <= 59;
}

// Reads a date text into tm; false when no form fits.
bool parse_date(const char* text, const char* fmt, struct tm* tm)
{
    // A text without a time of day means midnight, not the present hour. With a format, strptime
    // alone decides and the range check is not applied.
    tm->tm_sec = tm->tm_min = tm->tm_hour = 0;
    if (fmt) {
        const char* end = strptime(text, fmt, tm);
        return end != nullptr;
    }
    return parse_date_forms(text, tm) && fields_in_range(*tm);
}
} // namespace

int date_main(int argc, char** argv)
{
    const char* date_text = nullptr;
    const char* ref_file = nullptr;
    const char* iso = nullptr;
    const char* parse_fmt = nullptr;
    opt_complementary = "d--s:s--d:R--I:I--R";
    // -s and -d share one place: the later one given is used.
    uint32_t opts =
        getopt32(argv, "Rs:ud:r:I::D:", &date_text, &date_text, &ref_file, &iso, &parse_fmt);
    argv += optind;
    argc -= optind;

    int iso_level = -1; // 0 date, 1 hours, 2 minutes, 3 seconds
    if (opts & OPT_I) {
        iso_level = 0;
        // Without a SPEC, iso stays null and the level remains 0, the date alone.
        if (iso) {
            // The order of the words gives the level: "minutes" is at index 2, which later picks
            // times[1].
            static const char levels[] = "date\0hours\0minutes\0seconds\0";
            iso_level = index_in_strings(levels, iso);
            if (iso_level < 0)
                ob_show_usage();
        }
    }
    // Must come before localtime_r, mktime and strftime, which depend on the time zone.
    if (opts & OPT_u)
        setenv("TZ", "UTC0", 1);

    const char* fmt = nullptr;
    bool setting = (opts & OPT_s) != 0;
    if (argc > 0 && argv[0][0] == '+') {
        fmt = argv[0] + 1;
    } else if (!date_text && argc > 0) {
        // A bare TIME sets the clock just as -s does, unless -s or -d has already supplied a text.
        date_text = argv[0];
        setting = true;
    }

    time_t t;
    if (opts & OPT_r) {
        struct stat st;
        xstat(ref_file, &st);
        t = st.st_mtime;
    } else {
        t = time(nullptr);
    }
    struct tm tm;
    localtime_r(&t, &tm);

    int status = 0;
    if (date_text) {
        if (!parse_date(date_text, (opts & OPT_D) ? parse_fmt : nullptr, &tm))
            ob_error_msg_and_die(ob_msg_invalid_date, date_text);
        // Makes mktime work out whether summer time applies on the new date; the value in tm
        // belongs to the starting moment.
        tm.tm_isdst = -1;
        t = mktime(&tm);
        // mktime reports failure as -1, so this test also refuses moments before 1970.
        if (t < 0)
            ob_error_msg_and_die(ob_msg_invalid_date, date_text);
        if (setting) {
            struct timespec ts = {t, 0};
            if (clock_settime(CLOCK_REALTIME, &ts) < 0) {
                ob_perror_msg("cannot set date");
                status = 1;
            }
        }
        localtime_r(&t, &tm);
    }

    char fmtbuf[40];
    if (!fmt) {
        const char* zone = (opts & OPT_u) ? "%Z" : "%z";
        if (iso_level == 0) {
            fmt = "%Y-%m-%d";
        } else if (iso_level > 0) {
            static const char* const times[] = {"T%H", "T%H:%M", "T%H:%M:%S"};
            // The doubled percent signs come out single, leaving a strftime format. Level 2
            // without -u gives "%Y-%m-%dT%H:%M%z".
            snprintf(fmtbuf, sizeof fmtbuf, "%%Y-%%m-%%d%s%s", times[iso_level - 1], zone);
            fmt = fmtbuf;
        } else if (opts & OPT_R) {
            snprintf(fmtbuf, sizeof fmtbuf, "%%a, %%d %%b %%Y %%H:%%M:%%S %s", zone);
            fmt = fmtbuf;
        } else {
            fmt = "%a %b %e %H:%M:%S %Z %Y";
        }
    } else if (strncmp(fmt, "%f", 2) == 0) {
        fmt = "%Y.%m.%d-%H:%M:%S";
    }

    // Most texts fit the scratch area; a longer one gets a buffer of its own,
    // doubled until the text fits.  A result still empty at the bound (64
    // characters for each of the format's, and a megabyte for field widths)
    // is empty.
    char* out = ob_common_bufsiz1;
    size_t size = sizeof ob_common_bufsiz1;
    // strftime returns 0 both when the text doesn't fit and when the result is empty. An empty
    // format is therefore kept out of the loop, and the loop needs an upper bound to end.
    size_t n = *fmt ? strftime(out, size, fmt, &tm) : 0;
    for (size_t most = strlen(fmt) * 64 + (1u << 20); *fmt && n == 0 && size < most;) {
        size = size * 2 < most ? size * 2 : most;
        // The scratch area is not a heap block, so the first round passes null to get a new one;
        // later rounds grow that block.
        out = static_cast<char*>(xrealloc(out == ob_common_bufsiz1 ? nullptr : out, size));
        n = strftime(out, size, fmt, &tm);
    }
    // After a result of 0 the buffer contents are undefined, so the terminator is written here.
    out[n] = '\0';
    puts(out);
    return status;
}
