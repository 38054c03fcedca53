// getopt32: one call parses an applet's options, with the relation language of
// opt_complementary between them.
#include "ob_frame.h"
#include "ob_getopt.h"
#include "ob_strings.h"
#include "ob_xfuncs.h"

#include <cctype>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

// Turns the options in argv into a bit mask: bit 0 for the first letter of optstring, bit 1 for
// the second and so on. A pass over optstring builds the descriptors, a pass over
// opt_complementary adds relations and argument limits to them, and then getopt runs and hands
// what it finds to apply. Need, required and count checks come last, since they depend on the
// whole command line. A broken rule ends in ob_show_usage, which does not return.
uint32_t option_mask32;
const char* opt_complementary;

namespace {

struct OptDesc {
    unsigned char letter;
    bool collect_list;
    uint32_t set_bits;
    uint32_t clear_bits;
    uint32_t conflict_bits;
    uint32_t need_bits;
    void* arg_dest;
    int* count_dest;
};

struct Parse {
    OptDesc desc[33];
    int count;
    uint32_t result;

    OptDesc* find(int c)
    {
        for (int i = 0; i < count; i++)
            if (desc[i].letter == (unsigned char)c)
                return &desc[i];
        return nullptr;
    }

    void apply(OptDesc* d, const char* arg, bool give_arg)
    {
        // Sees only bits set so far: "a--b" rejects -b -a but not -a -b, so both orders need
        // "a--b:b--a".
        if (result & d->conflict_bits)
            ob_show_usage();
        // A bit in both masks is toggled: with "a-a" each -a flips the bit, and two cancel out.
        uint32_t both = d->set_bits & d->clear_bits;
        result |= d->set_bits & ~both;
        result &= ~(d->clear_bits & ~both);
        result ^= both;
        if (d->count_dest)
            ++*d->count_dest;
        if (!give_arg || !d->arg_dest)
            return;
        if (d->collect_list)
            llist_add_to_end((llist_t**)d->arg_dest, (void*)arg);
        else
            *(const char**)d->arg_dest = arg;
    }
};

} // namespace

uint32_t getopt32(char** argv, const char* optstring, ...)
{
    Parse p {};
    int argc = 0;
    while (argv[argc])
        argc++;

    va_list ap;
    va_start(ap, optstring);

    const char* s = optstring;
    if (*s == '+' || *s == '-')
        s++;
    // The limit is 32 letters, one for each bit of the result.
    while (*s && p.count < 32) {
        OptDesc& d = p.desc[p.count];
        d.letter = (unsigned char)*s;
        d.set_bits = 1u << p.count;
        p.count++;
        s++;
        if (*s == ':') {
            // Destinations are taken in optstring order, before the counter pointers of the groups
            // below; callers must pass them that way.
            d.arg_dest = va_arg(ap, void*);
            while (*s == ':')
                s++;
        }
    }

    int min_args = 0, max_args = -1;
    uint32_t required_any = 0;
    bool first_arg_is_options = false, all_args_are_options = false;

    for (s = opt_complementary ? opt_complementary : ""; *s;) {
        if (*s == ':') {
            s++;
            continue;
        }
        if (*s == '?') {
            if (isdigit((unsigned char)s[1])) {
                max_args = s[1] - '0';
                s += 2;
            } else {
                s++;
            }
            continue;
        }
        if (*s == '-') {
            if (s[1] == '-') {
                first_arg_is_options = true;
                s += 2;
            } else if (isdigit((unsigned char)s[1])) {
                min_args = s[1] - '0';
                s += 2;
            } else {
                all_args_are_options = true;
                s++;
            }
            continue;
        }
        if (*s == '=') {
            // A lone "=" at the end stops here, as a step of two would pass the terminator.
            if (!s[1])
                break;
            min_args = max_args = s[1] - '0';
            s += 2;
            continue;
        }
        // A group about one letter.  A letter that is not an option is parsed
        // into a scratch descriptor and has no effect.
        OptDesc scratch {};
        OptDesc* d = p.find(*s);
        uint32_t own = d ? d->set_bits : 0;
        if (!d)
            d = &scratch;
        char letter = *s;
        if (s[1] == ':' && s[2] == ':') {
            d->collect_list = true;
            s += 3;
            continue;
        }
        if (s[1] == '\0' || s[1] == ':') {
            // Lone letters share one mask: with "a:b" either option satisfies the final check.
            required_any |= own;
            s++;
            continue;
        }
        if (s[1] == '-' && (s[2] == '\0' || s[2] == ':')) {
            // The bit starts out set and conflicts with itself, so giving the letter is a usage
            // error unless another option cleared it first.
            p.result |= own;
            d->conflict_bits |= own;
            s += 2;
            continue;
        }
        s++;
        if (*s == letter) {
            d->count_dest = va_arg(ap, int*);
            s++;
        }
        uint32_t* target = &d->set_bits;
        for (; *s && *s != ':'; s++) {
            if (*s == '-') {
                // One dash selects clearing, a second one conflict: "a-b" drops b, "a--b" forbids
                // it.
                target = target == &d->clear_bits ? &d->conflict_bits : &d->clear_bits;
            } else if (*s == '?') {
                target = &d->need_bits;
            } else if (OptDesc* o = p.find(*s)) {
                *target |= 1u << (o - p.desc);
            }
        }
    }
    va_end(ap);

    if (first_arg_is_options && argv[1] && argv[1][0] && argv[1][0] != '-')
        argv[1] = xasprintf("-%s", argv[1]);

    // 0 makes the C library start afresh, also when a process parses twice.
    optind = 0;
    int c;
    while ((c = getopt(argc, argv, optstring)) != -1) {
        OptDesc* d = p.find(c);
        // getopt reports an unknown letter as '?', which normally has no descriptor and so ends in
        // the usage text.
        if (!d)
            ob_show_usage();
        p.apply(d, optarg, true);
    }

    if (all_args_are_options) {
        for (int i = optind; i < argc; i++) {
            for (char* q = argv[i]; *q; q++) {
                OptDesc* d = p.find(*q);
                if (!d)
                    ob_show_usage();
                // Letters in plain words change bits and counters but leave argument destinations
                // alone.
                p.apply(d, nullptr, false);
            }
            // Emptied, not removed: the word still counts in n below.
            if (argv[i][0])
                argv[i][0] = '\0';
        }
    }

    for (int i = 0; i < p.count; i++) {
        const OptDesc& d = p.desc[i];
        // One needed bit is enough, in whatever order: "a?bc" accepts -a with -b or with -c.
        if (d.need_bits && (p.result & d.set_bits) && !(p.result & d.need_bits))
            ob_show_usage();
    }
    if (required_any && !(p.result & required_any))
        ob_show_usage();
    int n = argc - optind;
    if (n < min_args || (max_args >= 0 && n > max_args))
        ob_show_usage();

    option_mask32 = p.result;
    return p.result;
}
