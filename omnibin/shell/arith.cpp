// Shell arithmetic: one pass with an operator stack and an operand stack
// (operator precedence), 32-bit values that wrap, variables read lazily and
// evaluated as expressions themselves.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base.h"
#include "expand.h"
#include "vars.h"

namespace {

// Operator codes: the low five bits are the precedence level.
enum : unsigned char {
    // The high three bits tell apart operators of one level, so a level has room for eight codes.
    // The eleven assignment operators need more than that, so *=, /= and %= sit on level 3, which
    // level() folds into 2. Levels 16 to 19 are the unary operators, which apply() recognises by
    // this range. op_number is not pushed as an operator; it only records that the last token was
    // an operand.
    op_lparen = 0x00,
    op_comma = 0x01,
    op_assign = 0x02,
    op_mul_assign = 0x03,
    op_question = 0x04,
    op_or = 0x05,
    op_and = 0x06,
    op_bitor = 0x07,
    op_bitxor = 0x08,
    op_bitand = 0x09,
    op_eq = 0x0A,
    op_lt = 0x0B,
    op_shl = 0x0C,
    op_add = 0x0D,
    op_mul = 0x0E,
    op_bitnot = 0x10,
    op_neg = 0x11,
    op_preinc = 0x12,
    op_postinc = 0x13,
    op_number = 0x14,
    op_and_assign = 0x22,
    op_div_assign = 0x23,
    op_colon = 0x24,
    op_ne = 0x2A,
    op_gt = 0x2B,
    op_shr = 0x2C,
    op_sub = 0x2D,
    op_div = 0x2E,
    op_pow = 0x2F,
    op_not = 0x30,
    op_pos = 0x31,
    op_predec = 0x32,
    op_postdec = 0x33,
    op_rparen = 0x34,
    op_or_assign = 0x42,
    op_mod_assign = 0x43,
    op_ge = 0x4B,
    op_mod = 0x4E,
    op_xor_assign = 0x62,
    op_le = 0x6B,
    op_add_assign = 0x82,
    op_sub_assign = 0xA2,
    op_shl_assign = 0xC2,
    op_shr_assign = 0xE2,
};

struct OpText {
    char text[4];
    unsigned char code;
};

// Longer operators before their prefixes.
constexpr OpText op_table[] = {
    {"<<=", op_shl_assign},
    {">>=", op_shr_assign},
    {"<<", op_shl},
    {">>", op_shr},
    {"||", op_or},
    {"&&", op_and},
    {"!=", op_ne},
    {"<=", op_le},
    {">=", op_ge},
    {"==", op_eq},
    {"|=", op_or_assign},
    {"&=", op_and_assign},
    {"*=", op_mul_assign},
    {"/=", op_div_assign},
    {"%=", op_mod_assign},
    {"+=", op_add_assign},
    {"-=", op_sub_assign},
    {"--", op_postdec},
    {"^=", op_xor_assign},
    {"++", op_postinc},
    {"**", op_pow},
    {"!", op_not},
    {"<", op_lt},
    {">", op_gt},
    {"=", op_assign},
    {"|", op_bitor},
    {"&", op_bitand},
    {"*", op_mul},
    {"/", op_div},
    {"%", op_mod},
    {"+", op_add},
    {"-", op_sub},
    {"^", op_bitxor},
    {"~", op_bitnot},
    {",", op_comma},
    {"?", op_question},
    {":", op_colon},
    {")", op_rparen},
    {"(", op_lparen},
};

inline int level(unsigned char op)
{
    int l = op & 0x1f;
    return l == 3 ? 2 : l;
}

inline bool right_assoc(int l)
{
    // Assignment, the conditional and ** group from the right: 2 ** 3 ** 2 is 2 ** 9 = 512.
    return l == 2 || l == 4 || l == 15;
}

struct Operand {
    arith_t val;
    // The value after the ":" of a conditional. It is set when the colon is applied and used up by
    // the "?"; any other operator that meets it reports a syntax error.
    arith_t second;
    bool has_second;
    const char* name; // unread variable, or nullptr
    // name points into the expression text and has no NUL at its end, so the length has to go with
    // it.
    int name_len;
};

// Variables being evaluated (recursion detection).
struct NameChain {
    // The links live in the stack frames of read_var, one for each variable whose value is being
    // evaluated.
    const NameChain* prev;
    const char* name;
};

// Bounds the C recursion for long chains of different variables, which the name check does not
// stop.
constexpr int max_variable_depth = 1000;

struct Evaluator {
    const NameChain* chain;
    int depth;
};

// Arithmetic is done unsigned, where overflow is defined, and then brought back to signed:
// 0x7fffffff + 1 becomes -2147483648.
inline arith_t wrap(uint32_t v)
{
    return static_cast<arith_t>(v);
}

struct HeapBlock {
    void* p;
    ~HeapBlock() { free(p); }
};

int evaluate(const char* expr, arith_t* result, const NameChain* chain, int depth);

// A NUL-terminated copy of n bytes, in a small buffer or on the heap.
struct TextCopy {
    char small[64];
    char* heap = nullptr;
    char* text;
    TextCopy(const char* s, size_t n)
    {
        // n must be below 64 for the small buffer, which leaves a byte for the NUL. Because text
        // may point into the object itself, copying is disabled.
        text = n < sizeof small ? small : (heap = static_cast<char*>(shell_malloc(n + 1)));
        memcpy(text, s, n);
        text[n] = '\0';
    }
    ~TextCopy() { free(heap); }
    TextCopy(const TextCopy&) = delete;
    TextCopy& operator=(const TextCopy&) = delete;
};

// Reads a variable operand: its value evaluated as an expression.
int read_var(Operand& o, const NameChain* chain, int depth)
{
    if (!o.name)
        return 0;
    TextCopy name(o.name, static_cast<size_t>(o.name_len));
    // From here on the operand is a plain value, so another read_var on it does nothing.
    o.name = nullptr;
    const char* v = lookup_value(name.text);
    if (!v) {
        o.val = 0;
        return 0;
    }
    // With x holding "x + 1", evaluating x finds x already in the chain and stops here instead of
    // recursing.
    for (const NameChain* c = chain; c; c = c->prev)
        if (strcmp(c->name, name.text) == 0)
            return arith_recursion;
    if (depth >= max_variable_depth)
        return arith_recursion;
    // The value is copied: an assignment inside may replace it.
    TextCopy value(v, strlen(v));
    NameChain link {chain, name.text};
    return evaluate(value.text, &o.val, &link, depth + 1);
}

int assign(Operand& target, arith_t value)
{
    TextCopy name(target.name, static_cast<size_t>(target.name_len));
    // The longest text, -2147483648, takes 11 characters and the NUL.
    char num[16];
    snprintf(num, sizeof num, "%ld", static_cast<long>(value));
    assign_var(name.text, num, 0);
    return 0;
}

bool is_assignment_op(unsigned char op)
{
    switch (op) {
    case op_assign:
    case op_mul_assign:
    case op_div_assign:
    case op_mod_assign:
    case op_add_assign:
    case op_sub_assign:
    case op_shl_assign:
    case op_shr_assign:
    case op_and_assign:
    case op_xor_assign:
    case op_or_assign: return true;
    default: return false;
    }
}

// Squares the base for each bit of the exponent and multiplies in those whose bit is set, wrapping
// at 32 bits. For 3 ** 5 the bits are 101, so the result is 3 * 81 = 243. The exponent must not be
// negative; apply() checks that first.
arith_t power(arith_t base, arith_t exp)
{
    uint32_t result = 1, b = static_cast<uint32_t>(base);
    auto e = static_cast<uint32_t>(exp);
    while (e) {
        if (e & 1)
            result *= b;
        b *= b;
        e >>= 1;
    }
    return wrap(result);
}

struct Stacks {
    Operand* nums;
    int nnum;
    unsigned char* ops;
    int nop;
};

// Applies one operator to the top of the operand stack and leaves its result there: a unary
// operator replaces the top, a binary one removes the right operand and overwrites the left.
// Variables are read here and not when they are scanned, so that an assignment can still find the
// name. The caller takes the operator off its own stack.
int apply(Stacks& s, unsigned char op, const NameChain* chain, int depth)
{
    if (s.nnum == 0)
        return arith_syntax;
    Operand* top = &s.nums[s.nnum - 1];
    int err;
    int l = op & 0x1f;
    if (l >= 16 && l <= 19) {
        // Unary operators.
        const char* name = top->name;
        // read_var clears the name, so it is saved here for the store done by ++ and --.
        int name_len = top->name_len;
        if ((err = read_var(*top, chain, depth)) != 0)
            return err;
        arith_t v = top->val;
        auto u = static_cast<uint32_t>(v);
        arith_t r;
        switch (op) {
        case op_neg: r = wrap(0u - u); break;
        case op_not: r = v == 0; break;
        case op_bitnot: r = wrap(~u); break;
        case op_preinc:
        case op_postinc: r = wrap(u + 1); break;
        case op_predec:
        case op_postdec: r = wrap(u - 1); break;
        default: r = v; break;
        }
        if (op == op_preinc || op == op_postinc || op == op_predec || op == op_postdec) {
            if (!name)
                return arith_syntax;
            Operand t {};
            t.name = name;
            t.name_len = name_len;
            assign(t, r);
            // The postfix forms store the new value but yield the old one: with x at 5, x++ stores
            // 6 and gives 5.
            if (op == op_postinc || op == op_postdec)
                r = v;
        }
        top->val = r;
        top->name = nullptr;
        top->has_second = false;
        return 0;
    }
    // Binary operators.
    if (s.nnum < 2)
        return arith_syntax;
    Operand right = *top;
    --s.nnum;
    if (op == op_question) {
        // A "?" needs the pair of values that its ":" has built, so "1 ? 2" ends here.
        if (!right.has_second)
            return arith_syntax;
    } else if (right.has_second) {
        return arith_syntax;
    }
    Operand* left = &s.nums[s.nnum - 1];
    if ((err = read_var(right, chain, depth)) != 0)
        return err;
    const char* target = left->name;
    int target_len = left->name_len;
    // Plain assignment does not read its target, so the old value may be unset or not even a valid
    // expression.
    if (op != op_assign) {
        if ((err = read_var(*left, chain, depth)) != 0)
            return err;
    }
    arith_t lv = left->val, rv = right.val;
    auto ul = static_cast<uint32_t>(lv), ur = static_cast<uint32_t>(rv);
    arith_t r;
    switch (op) {
    case op_bitor:
    case op_or_assign: r = lv | rv; break;
    case op_or: r = lv || rv; break;
    case op_bitand:
    case op_and_assign: r = lv & rv; break;
    case op_bitxor:
    case op_xor_assign: r = lv ^ rv; break;
    case op_and: r = lv && rv; break;
    case op_eq: r = lv == rv; break;
    case op_ne: r = lv != rv; break;
    case op_lt: r = lv < rv; break;
    case op_gt: r = lv > rv; break;
    case op_le: r = lv <= rv; break;
    case op_ge: r = lv >= rv; break;
    // The count is taken modulo 32, since a larger shift is undefined in C++: 1 << 33 gives 2.
    case op_shl:
    case op_shl_assign: r = wrap(ul << (ur & 31)); break;
    case op_shr:
    case op_shr_assign: r = lv >> (ur & 31); break;
    case op_mul:
    case op_mul_assign: r = wrap(ul * ur); break;
    case op_add:
    case op_add_assign: r = wrap(ul + ur); break;
    case op_sub:
    case op_sub_assign: r = wrap(ul - ur); break;
    case op_assign:
    case op_comma: r = rv; break;
    case op_colon:
        // Folds the two branches into one operand. In "1 ? 2 : 3" the colon makes the pair 2 and
        // 3, and the "?" then picks 2 because its left side is not 0.
        left->second = rv;
        left->has_second = true;
        left->name = nullptr;
        return 0;
    case op_question: r = lv ? rv : right.second; break;
    case op_pow:
        if (rv < 0)
            return arith_neg_exponent;
        r = power(lv, rv);
        break;
    case op_div:
    case op_div_assign:
    case op_mod:
    case op_mod_assign:
        if (rv == 0)
            return arith_div_zero;
        // The quotient 2147483648 does not fit in 32 bits, and the division would be undefined.
        if (lv == INT32_MIN && rv == -1)
            r = (op == op_div || op == op_div_assign) ? INT32_MIN : 0;
        else
            r = (op == op_div || op == op_div_assign) ? lv / rv : lv % rv;
        break;
    default: return arith_syntax;
    }
    if (is_assignment_op(op)) {
        if (!target)
            return arith_syntax;
        Operand t {};
        t.name = target;
        t.name_len = target_len;
        assign(t, r);
    }
    left->val = r;
    // A result has no name, so "a + b = 3" fails as a syntax error when the assignment looks for
    // its target.
    left->name = nullptr;
    left->has_second = false;
    return 0;
}

inline bool is_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// Scans the text once. Operands are pushed at once; an operator first applies the stacked ones
// that bind tighter and is then pushed itself. The whole text is treated as if it stood in
// parentheses: a "(" is pushed at the start and the end of the string acts as the ")" that empties
// the stack. In "2 + 3 * 4" the "*" finds the weaker "+" and waits, so the end applies "*" to get
// 12 and then "+" to get 14.
int evaluate(const char* expr, arith_t* result, const NameChain* chain, int depth)
{
    size_t len = strlen(expr);
    // Valid operands have operators between them, so about half the length is enough. The checks
    // before each push catch denser input. For operators, one per character plus the opening
    // parenthesis suffices.
    size_t numcap = (len + 2) / 2 + 1;
    size_t opcap = len + 2;
    // Short expressions use a small fixed area; long ones the heap (never
    // the C stack by their size).
    constexpr size_t small_len = 62;
    Operand small_nums[(small_len + 2) / 2 + 1];
    unsigned char small_ops[small_len + 2];
    HeapBlock mem {nullptr};
    Stacks s {small_nums, 0, small_ops, 0};
    if (len > small_len) {
        // One block serves both stacks. The operands come first because they need the alignment,
        // and the destructor of mem frees the block on every way out.
        mem.p = shell_malloc(numcap * sizeof(Operand) + opcap);
        s.nums = static_cast<Operand*>(mem.p);
        s.ops = static_cast<unsigned char*>(mem.p) + numcap * sizeof(Operand);
    }
    s.ops[s.nop++] = op_lparen;
    unsigned char last = op_lparen;
    bool any = false, ended = false;
    const char* p = expr;
    for (;;) {
        unsigned char op;
        int c = static_cast<unsigned char>(*p);
        if (c == '\0') {
            // Blank text, such as a variable set to nothing, counts as 0.
            if (!any) {
                *result = 0;
                return 0;
            }
            if (ended) {
                // A "(" left open, as in "(1", remains on the operator stack, and operands side by
                // side, as in "1 2", leave two values.
                if (s.nnum != 1 || s.nop != 0)
                    return arith_syntax;
                int err = read_var(s.nums[0], chain, depth);
                if (err)
                    return err;
                if (s.nums[0].has_second)
                    return arith_syntax;
                *result = s.nums[0].val;
                return 0;
            }
            // p stays on the NUL, so the next round comes back here and finishes.
            ended = true;
            op = op_rparen;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            ++p;
            continue;
        } else if (is_alpha(c)) {
            const char* q = p;
            while (is_alpha(static_cast<unsigned char>(*q)) ||
                is_digit(static_cast<unsigned char>(*q)))
                ++q;
            if (s.nnum >= static_cast<int>(numcap))
                return arith_syntax;
            Operand& o = s.nums[s.nnum++];
            o = Operand {0, 0, false, p, static_cast<int>(q - p)};
            p = q;
            last = op_number;
            any = true;
            continue;
        } else if (is_digit(c)) {
            char* end;
            errno = 0;
            // Base 0 accepts the C forms: 010 is 8 and 0x1f is 31.
            long long v = strtoll(p, &end, 0);
            // The target's strtol: 32 bits, saturating.
            if (v > INT32_MAX || errno == ERANGE)
                v = INT32_MAX;
            if (s.nnum >= static_cast<int>(numcap))
                return arith_syntax;
            s.nums[s.nnum++] = Operand {static_cast<arith_t>(v), 0, false, nullptr, 0};
            p = end;
            last = op_number;
            any = true;
            continue;
        } else {
            op = 0xff;
            for (const OpText& t : op_table) {
                // A later character is compared only after the ones before it matched, so the scan
                // does not read past the NUL.
                if (t.text[0] != p[0])
                    continue;
                size_t n = 1;
                if (t.text[1]) {
                    if (t.text[1] != p[1])
                        continue;
                    n = 2;
                    if (t.text[2]) {
                        if (t.text[2] != p[2])
                            continue;
                        n = 3;
                    }
                }
                op = t.code;
                p += n;
                break;
            }
            if (op == 0xff)
                return arith_syntax;
            any = true;
        }
        // Tells binary from unary and postfix from prefix: in "3 - -2" the first "-" follows an
        // operand and subtracts, while the second follows an operator and negates, which gives 5.
        bool last_is_number = last == op_number || last == op_postinc || last == op_postdec;
        if ((op == op_not || op == op_bitnot) && last_is_number)
            return arith_syntax;
        if (!last_is_number) {
            if (op == op_add)
                op = op_pos;
            else if (op == op_sub)
                op = op_neg;
            else if (op == op_postinc)
                op = op_preinc;
            else if (op == op_postdec)
                op = op_predec;
        }
        int lv = level(op);
        // Unary operators and "(" skip the reduction, since their operand has not been scanned
        // yet; they are simply pushed.
        if ((lv >= 1 && lv <= 15) || op == op_rparen) {
            if (!last_is_number)
                return arith_syntax;
            bool colon_seen = false;
            bool closed = false;
            while (s.nop > 0) {
                unsigned char top = s.ops[s.nop - 1];
                if (op == op_rparen) {
                    if (top == op_lparen) {
                        --s.nop;
                        closed = true;
                        break;
                    }
                } else if (op == op_colon && (top == op_colon || top == op_question)) {
                    // A complete inner conditional is reduced before the
                    // ":" of the enclosing one.
                    if (top == op_question && !colon_seen)
                        break;
                    // In "1 ? 2 ? 3 : 4 : 5" the second ":" applies the inner colon, which sets
                    // the flag, then the inner "?", which clears it, and stops at the outer "?".
                    colon_seen = top == op_colon;
                } else {
                    int tl = level(top);
                    // On equal levels a left-associative operator is applied first, so 10 - 4 - 3
                    // is 3. Negation binds tighter than **, so -2 ** 2 is 4.
                    if (tl < lv || (tl == lv && right_assoc(lv)))
                        break;
                }
                int err = apply(s, top, chain, depth);
                if (err)
                    return err;
                --s.nop;
            }
            if (op == op_rparen) {
                if (!closed)
                    return arith_syntax;
                // A closed group counts as an operand, so a "-" after it subtracts.
                last = op_number;
                continue;
            }
        }
        if (s.nop >= static_cast<int>(opcap))
            return arith_syntax;
        s.ops[s.nop++] = op;
        last = op;
    }
}

} // namespace

int arith_evaluate(const char* expr, arith_t* result)
{
    *result = 0;
    return evaluate(expr, result, nullptr, 0);
}

arith_t arith_checked(const char* expr)
{
    arith_t v;
    // Interrupts are held while the evaluation owns heap memory and assigns variables. The hold is
    // released before an error is reported.
    hold_interrupts();
    int err;
    try {
        err = arith_evaluate(expr, &v);
    } catch (const ShellUnwind&) {
        // Undoes the hold by its counter alone, and the exception goes on to the caller.
        --interrupt_hold;
        throw;
    }
    release_interrupts();
    // The error cases have no return of their own and rely on shell_error not coming back.
    switch (err) {
    case 0: return v;
    case arith_recursion: shell_error("expression recursion loop detected");
    case arith_neg_exponent: shell_error("exponent less than 0");
    case arith_div_zero: shell_error("divide by zero");
    default: shell_error("syntax error: %s", expr);
    }
}

// Evaluates the arguments in order, so an assignment in one is seen by the next. The last value
// decides the status, which is 0 for a value other than 0, as shell conditions expect.
int let_builtin(int argc, char** argv)
{
    if (argc < 2)
        shell_error("expression expected");
    arith_t v = 0;
    for (int i = 1; i < argc; ++i)
        v = arith_checked(argv[i]);
    return v == 0 ? 1 : 0;
}
