// linetool: command table, option collection and the command handlers.
#include "linetool.h"

#include <cstring>
#include <string_view>

namespace linetool {
namespace {

using std::string_view;

constexpr char kUsage[] = "Usage: linetool begin\n"
                          "                 [--up]\n"
                          "                 [--modulation {a|d|l|t|2|p|e|m}]\n"
                          "                 [--bitswap {on|off}]\n"
                          "                 [--sra {on|off}]\n"
                          "       linetool end\n"
                          "       linetool connect [--up] [--down]\n"
                          "       linetool info [--state] [--show] [--stats]\n"
                          "       linetool fwversion\n"
                          "       linetool driverversion\n"
                          "       linetool version\n"
                          "       linetool delt [--start] [--status] "
                          "[--show {actpsd|actatp|hlinscale|hlin|qln|snr|bits|gains}]\n"
                          "       linetool uptime\n"
                          "       linetool help\n";

// The display commands: fixed texts, nothing of the command line in them.
constexpr char kShowResult[] = "cat /tmp/linetool_result.txt";
constexpr char kShowDelt[] = "cat /tmp/linetool_result_delt.txt";
static_assert(sizeof kShowResult <= 64 && sizeof kShowDelt <= 64);
constexpr char kAnnexB[] = "wan ghs set annex b";
// The flag digits are filled in at fixed places; nothing else changes.
constexpr char kStdManual[] = "wan ghs set std manual 0 0 0 0 0";
constexpr std::size_t kStdManualDigits = sizeof "wan ghs set std manual " - 1;

// Modulation letters that choose a fixed standard, in the order the wan
// command takes their flags.
constexpr char kFlagLetters[] = "dtl2p";
constexpr int kNumFlags = sizeof kFlagLetters - 1;

struct OptionRecord {
    const char* option;
    int nvalues;
    const char* values[kMaxValues];
};

struct Options {
    int count;
    OptionRecord rec[kMaxOptions];
};

constexpr char kPrefix[] = "linetool";
constexpr std::size_t kPrefixLen = sizeof kPrefix - 1;

struct Context {
    const Platform& pf;
    // "linetool" followed by the command buffer; the buffer holds at most
    // kCmdBufSize - 1 characters and its terminator.
    char cmd[kPrefixLen + kCmdBufSize];
    std::size_t len; // characters in the buffer, after the prefix
    bool flags[kNumFlags];

    void say(int fd, string_view s) const { pf.out(fd, s.data(), s.size()); }

    // Appends " WORD" when it fits with the terminator; a word that does not
    // fit is left out.
    void append(string_view word)
    {
        if (len + 1 + word.size() + 1 > kCmdBufSize)
            return;
        char* p = cmd + kPrefixLen + len;
        *p++ = ' ';
        std::memcpy(p, word.data(), word.size());
        len += 1 + word.size();
        cmd[kPrefixLen + len] = '\0';
    }

    void start(string_view name)
    {
        len = 0;
        cmd[kPrefixLen] = '\0';
        append(name);
    }

    void clear_flags()
    {
        for (bool& f : flags)
            f = false;
    }

    bool any_flag() const
    {
        for (bool f : flags)
            if (f)
                return true;
        return false;
    }

    // Sends the buffer to the driver, or hands the chosen standards to the
    // wan command instead.
    int send()
    {
        if (any_flag()) {
            char line[sizeof kStdManual];
            std::memcpy(line, kStdManual, sizeof line);
            for (int i = 0; i < kNumFlags; ++i)
                line[kStdManualDigits + 2 * i] = flags[i] ? '1' : '0';
            clear_flags();
            pf.shell(line);
            return kOk;
        }
        int r = pf.driver_write(cmd, kPrefixLen + len);
        if (r == 0)
            return kOk;
        say(1,
            r == -1 ? "open /proc/tc3162/tcci_cmd fail\n" : "write /proc/tc3162/tcci_cmd fail\n");
        return kDriverFail;
    }
};

// One option record that stands alone: the first given, with no values.
bool bare_first(const Options& o, string_view a, string_view b, string_view c = {})
{
    if (o.count == 0 || o.rec[0].nvalues != 0)
        return false;
    string_view opt = o.rec[0].option;
    return opt == a || opt == b || (!c.empty() && opt == c);
}

// Every option record is a driver command of its own, sent before the next
// record is looked at.  A refusal or a failed send ends the program, so what
// was sent before it stays sent.
int do_begin(Context& cx, string_view, const Options& o)
{
    int ups = 0, mods = 0, bitswaps = 0, sras = 0;
    for (int i = 0; i < o.count; ++i) {
        const OptionRecord& r = o.rec[i];
        string_view opt = r.option;
        cx.start("begin");
        if (opt == "--up") {
            if (++ups > 1)
                return kRefused;
            cx.append(opt);
        } else if (opt == "--modulation") {
            if (++mods > 1 || r.nvalues != 1)
                return kRefused;
            cx.append(opt);
            cx.clear_flags();
            for (const char* p = r.values[0]; *p; ++p) {
                const char* f = std::strchr(kFlagLetters, *p);
                if (*p == 'a' || *p == 'e' || *p == 'm' || f) {
                    cx.append(string_view(p, 1));
                    if (f)
                        cx.flags[f - kFlagLetters] = true;
                } else if (*p == 'b') {
                    // Annex B is set through the wan command and ends begin; the
                    // letters before it must not turn a later command into wan.
                    cx.pf.shell(kAnnexB);
                    cx.clear_flags();
                    return kOk;
                } else {
                    return kRefused;
                }
            }
        } else if (opt == "--bitswap" || opt == "--sra") {
            int& seen = opt == "--sra" ? sras : bitswaps;
            if (++seen > 1 || r.nvalues != 1)
                return kRefused;
            string_view v = r.values[0];
            if (v != "on" && v != "off")
                return kRefused;
            cx.append(opt);
            cx.append(v);
        }
        if (int st = cx.send(); st != kOk)
            return st;
    }
    return kOk;
}

int do_end(Context& cx, string_view, const Options&)
{
    cx.start("end");
    return cx.send();
}

int do_connect(Context& cx, string_view, const Options& o)
{
    if (!bare_first(o, "--up", "--down"))
        return kRefused;
    cx.start("connect");
    cx.append(o.rec[0].option);
    return cx.send();
}

int do_configure(Context&, string_view, const Options&)
{
    return kOk;
}

int do_info(Context& cx, string_view, const Options& o)
{
    if (!bare_first(o, "--state", "--show", "--stats"))
        return kRefused;
    cx.start("info");
    cx.append(o.rec[0].option);
    int r = cx.send();
    if (r == kOk)
        cx.pf.shell(kShowResult);
    return r;
}

int do_delt(Context& cx, string_view, const Options& o)
{
    if (!bare_first(o, "--start", "--status", "--show"))
        return kRefused;
    string_view opt = o.rec[0].option;
    cx.start("delt");
    cx.append(opt);
    int r = cx.send();
    if (r != kOk) {
        if (opt == "--start")
            cx.say(1, "start adsl delt fail.\n");
        return r;
    }
    if (opt != "--start") {
        cx.pf.shell(kShowDelt);
        cx.pf.remove(kDeltResultFile);
    }
    return kOk;
}

// uptime, version, driverversion, fwversion: the name alone, then the answer.
int do_query(Context& cx, string_view name, const Options&)
{
    cx.start(name);
    int r = cx.send();
    if (r == kOk)
        cx.pf.shell(kShowResult);
    return r;
}

int do_help(Context& cx, string_view, const Options&)
{
    cx.say(2, string_view(kUsage, sizeof kUsage - 1));
    return kOk;
}

// Accepted options of each command; each list ends with the empty option.
constexpr const char* kBeginOpts[] = {"--up", "--modulation", "--bitswap", "--sra", ""};
constexpr const char* kEmptyOpts[] = {""};
constexpr const char* kConnectOpts[] = {"--up", "--down", ""};
constexpr const char* kConfigureOpts[] = {"--modulation", "--bitswap", "--sra", ""};
constexpr const char* kInfoOpts[] = {"--state", "--show", "--stats", "--showtime", "--total", ""};
constexpr const char* kDeltOpts[] = {"--start", "--status", "--show", ""};

struct Command {
    const char* name;
    const char* const* options; // ends with ""
    int (*handler)(Context&, string_view, const Options&);
};

constexpr Command kCommands[] = {
    {"begin", kBeginOpts, do_begin},
    {"end", kEmptyOpts, do_end},
    {"connect", kConnectOpts, do_connect},
    {"configure", kConfigureOpts, do_configure},
    {"info", kInfoOpts, do_info},
    {"delt", kDeltOpts, do_delt},
    {"fwversion", kEmptyOpts, do_query},
    {"driverversion", kEmptyOpts, do_query},
    {"version", kEmptyOpts, do_query},
    {"uptime", kEmptyOpts, do_query},
    {"help", kEmptyOpts, do_help},
};

const Command* find_command(string_view word)
{
    for (const Command& c : kCommands)
        if (word == c.name)
            return &c;
    return nullptr;
}

const char* find_option(const Command& c, string_view word)
{
    for (const char* const* o = c.options;; ++o) {
        if (word == *o)
            return *o;
        if (**o == '\0')
            return nullptr;
    }
}

} // namespace

int run(int argc, char* const* argv, const Platform& pf)
{
    Context cx {pf, {}, 0, {}};
    std::memcpy(cx.cmd, kPrefix, kPrefixLen);
    if (argc < 2) {
        cx.say(2, string_view(kUsage, sizeof kUsage - 1));
        return kOk;
    }
    Options opts;
    int i = 1;
    while (i < argc) {
        const Command* c = find_command(argv[i++]);
        if (!c) {
            cx.say(2, "linetool: invalid command parameters.\n");
            return kBadCommand;
        }
        opts.count = 0;
        for (; i < argc; ++i) {
            string_view w = argv[i];
            if (const char* o = find_option(*c, w)) {
                if (opts.count == kMaxOptions) {
                    cx.say(1, "Too many options.\n");
                    return kTooManyOptions;
                }
                OptionRecord& r = opts.rec[opts.count++];
                r.option = o;
                r.nvalues = 0;
            } else if (find_command(w)) {
                break;
            } else if (opts.count == 0) {
                cx.say(1, "Too many options\n");
                return kTooManyOptions;
            } else {
                OptionRecord& r = opts.rec[opts.count - 1];
                if (r.nvalues == kMaxValues) {
                    cx.say(1, "Invalid option\n");
                    return kTooManyValues;
                }
                r.values[r.nvalues++] = argv[i];
            }
        }
        int st = c->handler(cx, c->name, opts);
        if (st != kOk)
            return st;
    }
    return kOk;
}

} // namespace linetool
