// The variable store: 39 chains of ShellVar with head insertion, the
// temporary environment of builtins, positional parameters and locals.
#include "base.h"
#include "nodes.h"
#include "state.h"

#include <cstdlib>
#include <cstring>

// Keeps each variable as one record whose text is the whole "name=value" string, found by hashing
// the name and walking a chain. Values are stored by assign_var_text, which assign_var,
// assign_var_list and make_local call, while vars_init links the start-up records in by hand. Flag
// bits say whether a text and its record may be freed, so replacing a text consults them first.
// make_local pushes saved state on a list in shell_vars, and restore_locals pops it newest first.
// shell_vars must be allocated before vars_init runs.
VarState* shell_vars;

namespace {

size_t name_length(const char* s)
{
    const char* p = s;
    while (*p && *p != '=')
        p++;
    return size_t(p - s);
}

// Both names end at "=" or NUL, so "PATH=/bin" equals "PATH"; against "PATHX" the scan stops at
// "=" and "X", and the final test fails.
bool same_name(const char* a, const char* b)
{
    while (*a && *a != '=' && *a == *b)
        a++, b++;
    return (*a == 0 || *a == '=') && (*b == 0 || *b == '=');
}

bool is_name_n(const char* s, size_t n)
{
    // Setting bit 0x20 folds upper case to lower, and the unsigned subtraction turns anything
    // below 'a' into a huge number: 'A' gives 0 and passes, '@' gives 96 - 97, which wraps and
    // fails.
    if (n == 0 || !(s[0] == '_' || unsigned((s[0] | 0x20) - 'a') < 26u))
        return false;
    for (size_t i = 1; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!(c == '_' || unsigned((c | 0x20) - 'a') < 26u || unsigned(c - '0') < 10u))
            return false;
    }
    return true;
}

void mail_callback(const char*)
{
    shell_start->mail_changed = true;
}

void path_callback(const char* value)
{
    path_changed(value ? value : "");
}

void optind_callback(const char* value)
{
    PositionalParams& p = shell_vars->params;
    p.optind = parse_number(value ? value : "");
    p.optoff = -1;
}

// Returns the address of the link that points to the record, not the record, so a caller can
// unlink it without knowing its predecessor; the link holds null when the name is absent.
ShellVar** find_slot(const char* name)
{
    ShellVar** pp = &shell_vars->chains[var_hash(name)];
    while (*pp && !same_name((*pp)->text, name))
        pp = &(*pp)->link;
    return pp;
}

void free_text(ShellVar* v)
{
    if (!(v->flags & (vf_fixed_text | vf_stack_text)))
        free(const_cast<char*>(v->text));
}

} // namespace

// "PS1" gives 80 * 16 + 80 + 83 + 49 = 1492, and 1492 % 39 = 10; "PS1=$ " lands in the same chain
// because the sum stops at "=".
unsigned var_hash(const char* name)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    unsigned h = unsigned(*p) << 4;
    while (*p && *p != '=')
        h += *p++;
    return h % var_chain_count;
}

const char* var_value_of(const char* text)
{
    const char* eq = strchr(text, '=');
    return eq ? eq + 1 : nullptr;
}

void vars_init(bool root)
{
    static constexpr const char* texts[8] = {
        "IFS= \t\n", "MAIL", "MAILPATH", nullptr, "PS1=$ ", "PS2=> ", "PS4=+ ", "OPTIND=1"};
    VarState* vs = shell_vars;
    for (int i = 0; i < 8; i++) {
        ShellVar* v = &vs->startup[i];
        // The record sits inside VarState and its text is static, so neither may reach free.
        v->flags = vf_fixed_record | vf_fixed_text;
        v->text = texts[i];
        if (i == 1 || i == 2) {
            v->flags |= vf_unset;
            v->on_change = mail_callback;
        }
    }
    vs->startup[3].text = ob_PATH_root_path;
    vs->startup[3].on_change = path_callback;
    if (root)
        vs->startup[4].text = "PS1=# ";
    vs->startup[7].on_change = optind_callback;
    for (auto& v : vs->startup) {
        ShellVar** head = &vs->chains[var_hash(v.text)];
        v.link = *head;
        *head = &v;
    }
    vs->params.optind = 1;
    vs->params.optoff = -1;
}

ShellVar* lookup_var(const char* name)
{
    return *find_slot(name);
}

const char* lookup_value(const char* name)
{
    ShellVar* v = lookup_var(name);
    if (!v || (v->flags & vf_unset))
        return nullptr;
    return v->text + name_length(v->text) + 1;
}

const char* lookup_for_builtin(const char* name)
{
    VarState* vs = shell_vars;
    for (int i = 0; i < vs->temp_env_count; i++)
        if (same_name(vs->temp_env[i], name))
            return var_value_of(vs->temp_env[i]);
    return lookup_value(name);
}

ShellVar* assign_var_text(const char* text, unsigned flags)
{
    if (shell_opt(opt_allexport))
        flags |= vf_exported;
    ShellVar** slot = find_slot(text);
    ShellVar* v = *slot;
    if (v && (v->flags & vf_readonly)) {
        size_t n = name_length(text);
        // The name is copied before the text is freed, because the message still needs it.
        const char* name = scratch_strndup(text, n);
        if (flags & vf_take_text)
            free(const_cast<char*>(text));
        shell_error("%s: is read only", name);
    }
    if (flags & vf_check_only)
        return v;
    hold_interrupts();
    if (v) {
        // The callback runs before anything is stored: if it throws, as parse_number may for
        // OPTIND, the old text is still in place.
        if (v->on_change && !(flags & vf_no_callback))
            v->on_change(var_value_of(text));
        free_text(v);
        // Old attributes such as export survive, but the bits that describe the old text do not.
        // Flags 13 (exported, fixed record, fixed text) assigned with vf_take_text become 261 and
        // are stored as 5.
        flags |= v->flags & ~(vf_fixed_text | vf_stack_text | vf_unset | vf_take_text);
    } else {
        v = static_cast<ShellVar*>(shell_malloc(sizeof(ShellVar)));
        v->on_change = nullptr;
        ShellVar** head = &shell_vars->chains[var_hash(text)];
        v->link = *head;
        *head = v;
    }
    if (!(flags & (vf_fixed_text | vf_stack_text | vf_take_text)))
        text = shell_strdup(text);
    v->flags = flags & ~(vf_take_text | vf_no_callback | vf_check_only);
    v->text = text;
    release_interrupts();
    return v;
}

ShellVar* assign_var(const char* name, const char* value, unsigned flags)
{
    size_t n = name_length(name);
    if (!is_name_n(name, n))
        shell_error("%.*s: bad variable name", int(n), name);
    size_t vl = value ? strlen(value) : 0;
    // "A" with "bc" needs 1 + 2 + 2 = 5 bytes, the last two for "=" and the final NUL.
    char* text = static_cast<char*>(shell_malloc(n + vl + 2));
    memcpy(text, name, n);
    if (value) {
        text[n] = '=';
        memcpy(text + n + 1, value, vl + 1);
    } else {
        text[n] = 0;
        flags |= vf_unset;
    }
    return assign_var_text(text, flags | vf_take_text);
}

int assign_var_safe(const char* name, const char* value, unsigned flags)
{
    int held = interrupt_hold;
    try {
        assign_var(name, value, flags);
    } catch (ShellUnwind& u) {
        if (u.kind != unwind_error)
            throw;
        // A throw from inside assign_var_text skips its release_interrupts, so the saved hold
        // count is put back.
        interrupt_hold = held;
        return 1;
    }
    return 0;
}

void assign_var_list(char** texts, int n, unsigned flags)
{
    hold_interrupts();
    for (int i = 0; i < n; i++)
        assign_var_text(texts[i], flags);
    release_interrupts();
}

int remove_var(const char* name)
{
    ShellVar** slot = find_slot(name);
    ShellVar* v = *slot;
    if (!v)
        return 2;
    if (v->flags & vf_readonly)
        return 1;
    if (v->flags & vf_unset)
        return 0;
    hold_interrupts();
    if (v->on_change)
        v->on_change(nullptr);
    if (v->flags & vf_fixed_record) {
        // A fixed record stays linked because a save or VarState still refers to it. Its text
        // shrinks to the bare name, and the callback is kept for the next assignment.
        size_t n = name_length(v->text);
        char* t = static_cast<char*>(shell_malloc(n + 1));
        memcpy(t, v->text, n);
        t[n] = 0;
        free_text(v);
        v->text = t;
        v->flags = (v->flags & ~(vf_exported | vf_fixed_text | vf_stack_text)) | vf_unset;
    } else {
        *slot = v->link;
        free_text(v);
        free(v);
    }
    release_interrupts();
    return 0;
}

char** list_vars(unsigned on, unsigned off, int* count)
{
    // The first pass counts and the second fills. With on = 1 and off = 32, flags 1 match but 33
    // do not. The vector points to the store's own texts, so it goes stale when a variable
    // changes.
    int n = 0;
    for (ShellVar* head : shell_vars->chains)
        for (ShellVar* v = head; v; v = v->link)
            if ((v->flags & (on | off)) == on)
                n++;
    char** out = static_cast<char**>(scratch_alloc(sizeof(char*) * size_t(n + 1)));
    int i = 0;
    for (ShellVar* head : shell_vars->chains)
        for (ShellVar* v = head; v; v = v->link)
            if ((v->flags & (on | off)) == on)
                out[i++] = const_cast<char*>(v->text);
    out[i] = nullptr;
    if (count)
        *count = n;
    return out;
}

void free_positional(PositionalParams& p)
{
    if (!p.owned || !p.args)
        return;
    for (char** a = p.args; *a; a++)
        free(*a);
    free(p.args);
    p.args = nullptr;
}

void set_positional(char** args, int n)
{
    // The new copies are made before the old ones are freed, so args may point into the current
    // parameters.
    char** v = static_cast<char**>(shell_malloc(sizeof(char*) * size_t(n + 1)));
    for (int i = 0; i < n; i++)
        v[i] = shell_strdup(args[i]);
    v[n] = nullptr;
    hold_interrupts();
    PositionalParams& p = shell_vars->params;
    free_positional(p);
    p.args = v;
    p.count = n;
    p.owned = true;
    p.optind = 1;
    p.optoff = -1;
    release_interrupts();
}

void make_local(const char* arg)
{
    hold_interrupts();
    LocalSave* ls = static_cast<LocalSave*>(shell_malloc(sizeof(LocalSave)));
    if (arg[0] == '-' && arg[1] == 0) {
        char* copy = static_cast<char*>(shell_malloc(option_count));
        memcpy(copy, shell_vars->options, option_count);
        ls->var = nullptr;
        ls->text = copy;
        ls->flags = 0;
    } else {
        ShellVar* v = lookup_var(arg);
        const char* eq = strchr(arg, '=');
        if (!v) {
            if (eq)
                v = assign_var_text(arg, 0);
            else
                v = assign_var(arg, nullptr, 0);
            v->flags |= vf_fixed_record;
            // This exact value tells restore_locals that the variable did not exist before and has
            // to be removed.
            ls->flags = vf_unset;
            ls->text = nullptr;
        } else {
            ls->flags = v->flags;
            ls->text = v->text;
            // Both bits must be set before the assignment: without vf_fixed_text it would free the
            // saved text, and without vf_fixed_record an unset inside the function could free the
            // record that the save points to.
            v->flags |= vf_fixed_record | vf_fixed_text;
            if (eq)
                assign_var_text(arg, 0);
        }
        ls->var = v;
    }
    ls->link = shell_vars->locals;
    shell_vars->locals = ls;
    release_interrupts();
}

void restore_locals(LocalSave* until)
{
    hold_interrupts();
    while (shell_vars->locals != until) {
        LocalSave* ls = shell_vars->locals;
        shell_vars->locals = ls->link;
        ShellVar* v = ls->var;
        if (!v) {
            memcpy(shell_vars->options, ls->text, option_count);
            free(const_cast<char*>(ls->text));
            apply_option_changes();
        } else if (ls->flags == vf_unset) {
            v->flags &= ~(vf_fixed_record | vf_readonly);
            ShellVar** slot = find_slot(v->text);
            if (*slot == v && v->on_change)
                v->on_change(nullptr);
            if (*slot == v) {
                *slot = v->link;
                free_text(v);
                free(v);
            }
        } else {
            if (v->on_change)
                v->on_change(var_value_of(ls->text));
            if (v->text != ls->text)
                free_text(v);
            v->flags = ls->flags;
            v->text = ls->text;
        }
        free(ls);
    }
    release_interrupts();
}

char* single_quote(const char* s)
{
    size_t n = strlen(s);
    // The worst case is a lone quote, which takes five bytes, plus the outer quotes and the NUL:
    // "it's" reserves 4 * 5 + 3 = 23 bytes and becomes 'it'"'"'s'.
    char* out = static_cast<char*>(scratch_alloc(n * 5 + 3));
    char* o = out;
    *o++ = '\'';
    while (*s) {
        if (*s == '\'') {
            *o++ = '\'';
            *o++ = '"';
            while (*s == '\'')
                *o++ = *s++;
            *o++ = '"';
            *o++ = '\'';
        } else {
            *o++ = *s++;
        }
    }
    *o++ = '\'';
    *o = 0;
    return out;
}
