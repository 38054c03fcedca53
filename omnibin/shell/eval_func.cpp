// Function bodies: a deep copy of the tree in one heap block (a first pass
// adds up the sizes, a second copies), with a reference count in front;
// defining and removing functions in the command hash table.
#include "base.h"
#include "state.h"

#include <cstdlib>
#include <cstring>

namespace {

// Turns a parsed command tree into a self-contained function body and manages how long that body
// lives. The same TreeCopier code runs twice: with a null base it adds up the space it would hand
// out, then with a real block it makes the copy, so both passes must ask for the same sizes in the
// same order. copy() and list() call each other, because words and pipelines hold lists of further
// trees. define_function puts the result in the command table, and the reference count lets a
// running call keep its body while the name is being redefined.
struct TreeCopier {
    char* base; // nullptr while measuring
    size_t used;

    // Rounding to 8 keeps the next item aligned: a 13-byte text uses 16 bytes. While measuring,
    // the result is null, so callers test it before writing.
    void* take(size_t n)
    {
        n = (n + 7) & ~size_t(7);
        void* p = base ? base + used : nullptr;
        used += n;
        return p;
    }

    char* text(const char* s)
    {
        // A null text stays null and takes no space in either pass.
        if (!s)
            return nullptr;
        size_t n = strlen(s) + 1;
        char* p = static_cast<char*>(take(n));
        if (p)
            memcpy(p, s, n);
        return p;
    }

    // The pointers in the copied node still lead into the source tree until the caller overwrites
    // them with the copied children.
    template<typename T>
    T* node(const T& from)
    {
        T* p = static_cast<T*>(take(sizeof(T)));
        if (p)
            *p = from;
        return p;
    }

    CommandList* list(CommandList* l)
    {
        CommandList* head = nullptr;
        // tail addresses the link to fill next, so members keep their order. While measuring it
        // stays on head, and the list comes back as null.
        CommandList** tail = &head;
        for (; l; l = l->next) {
            CommandList* c = static_cast<CommandList*>(take(sizeof(CommandList)));
            ShellNode* t = copy(l->tree);
            if (c) {
                c->tree = t;
                c->next = nullptr;
                *tail = c;
                tail = &c->next;
            }
        }
        return head;
    }

    // Children are copied first, then the node, whose pointers are patched when there is a block.
    // Chains linked by next are followed by recursion, so the depth grows with the length of a
    // word or redirection list.
    ShellNode* copy(ShellNode* n)
    {
        if (!n)
            return nullptr;
        ShellNode* c = nullptr;
        switch (n->kind) {
        case node_simple: {
            ShellNode* a = copy(n->simple.assigns);
            ShellNode* w = copy(n->simple.args);
            ShellNode* r = copy(n->simple.redirs);
            if ((c = reinterpret_cast<ShellNode*>(node(n->simple))))
                c->simple.assigns = a, c->simple.args = w, c->simple.redirs = r;
            break;
        }
        case node_pipeline: {
            CommandList* m = list(n->pipeline.members);
            if ((c = reinterpret_cast<ShellNode*>(node(n->pipeline))))
                c->pipeline.members = m;
            break;
        }
        case node_redirected:
        case node_background:
        case node_subshell: {
            ShellNode* x = copy(n->redirected.command);
            ShellNode* r = copy(n->redirected.redirs);
            if ((c = reinterpret_cast<ShellNode*>(node(n->redirected))))
                c->redirected.command = x, c->redirected.redirs = r;
            break;
        }
        case node_and:
        case node_or:
        case node_sequence:
        case node_while:
        case node_until: {
            ShellNode* l = copy(n->binary.left);
            ShellNode* r = copy(n->binary.right);
            if ((c = reinterpret_cast<ShellNode*>(node(n->binary))))
                c->binary.left = l, c->binary.right = r;
            break;
        }
        case node_if: {
            ShellNode* x = copy(n->if_.cond);
            ShellNode* t = copy(n->if_.then_part);
            ShellNode* e = copy(n->if_.else_part);
            if ((c = reinterpret_cast<ShellNode*>(node(n->if_))))
                c->if_.cond = x, c->if_.then_part = t, c->if_.else_part = e;
            break;
        }
        case node_for: {
            ShellNode* w = copy(n->for_.words);
            ShellNode* b = copy(n->for_.body);
            char* v = text(n->for_.var);
            if ((c = reinterpret_cast<ShellNode*>(node(n->for_))))
                c->for_.words = w, c->for_.body = b, c->for_.var = v;
            break;
        }
        case node_case: {
            ShellNode* s = copy(n->case_.subject);
            ShellNode* i = copy(n->case_.items);
            if ((c = reinterpret_cast<ShellNode*>(node(n->case_))))
                c->case_.subject = s, c->case_.items = i;
            break;
        }
        case node_case_item: {
            ShellNode* x = copy(n->case_item.next);
            ShellNode* p = copy(n->case_item.patterns);
            ShellNode* b = copy(n->case_item.body);
            if ((c = reinterpret_cast<ShellNode*>(node(n->case_item))))
                c->case_item.next = x, c->case_item.patterns = p, c->case_item.body = b;
            break;
        }
        case node_function_def: {
            ShellNode* b = copy(n->function.body);
            char* nm = text(n->function.name);
            if ((c = reinterpret_cast<ShellNode*>(node(n->function))))
                c->function.body = b, c->function.name = nm;
            break;
        }
        case node_word: {
            ShellNode* x = copy(n->word.next);
            char* t = text(n->word.text);
            CommandList* s = list(n->word.subs);
            if ((c = reinterpret_cast<ShellNode*>(node(n->word))))
                c->word.next = x, c->word.text = t, c->word.subs = s;
            break;
        }
        case node_to_file:
        case node_clobber:
        case node_from_file:
        case node_read_write:
        case node_append: {
            ShellNode* x = copy(n->file.next);
            ShellNode* t = copy(n->file.target);
            // expanded is cleared because node() copied that pointer as well, and the new block
            // must not refer to memory outside itself.
            if ((c = reinterpret_cast<ShellNode*>(node(n->file))))
                c->file.next = x, c->file.target = t, c->file.expanded = nullptr;
            break;
        }
        case node_dup_out:
        case node_dup_in: {
            ShellNode* x = copy(n->dup.next);
            ShellNode* t = copy(n->dup.target);
            if ((c = reinterpret_cast<ShellNode*>(node(n->dup))))
                c->dup.next = x, c->dup.target = t;
            break;
        }
        case node_here_literal:
        case node_here_expand: {
            ShellNode* x = copy(n->here.next);
            ShellNode* d = copy(n->here.doc);
            if ((c = reinterpret_cast<ShellNode*>(node(n->here))))
                c->here.next = x, c->here.doc = d;
            break;
        }
        case node_not: {
            ShellNode* x = copy(n->not_.command);
            if ((c = reinterpret_cast<ShellNode*>(node(n->not_))))
                c->not_.command = x;
            break;
        }
        // A kind without a case copies as null and adds nothing to the size, so a new node kind
        // needs its own case here.
        default: break;
        }
        return c;
    }
};

} // namespace

FunctionBody* copy_function_body(ShellNode* tree)
{
    TreeCopier measure {nullptr, 0};
    measure.take(sizeof(FunctionBody));
    measure.copy(tree);
    // The header was measured along with the tree, so this one block holds both, and a single free
    // releases the whole body.
    char* block = static_cast<char*>(shell_malloc(measure.used));
    TreeCopier fill {block, 0};
    FunctionBody* f = static_cast<FunctionBody*>(fill.take(sizeof(FunctionBody)));
    f->refcount = 0;
    f->tree = fill.copy(tree);
    return f;
}

void release_function_body(FunctionBody* f)
{
    // The block goes when the count falls below zero. For a function redefined during its own
    // call, the call raises 0 to 1, the redefinition lowers it to 0, and the end of the call
    // reaches -1 and frees it.
    if (f && --f->refcount < 0)
        free(f);
}

void define_function(const char* name, ShellNode* tree)
{
    // The copy is finished before the old body is released, since a function that redefines itself
    // passes a tree lying inside that old body.
    FunctionBody* f = copy_function_body(tree);
    hold_interrupts();
    HashedCommand* e = hash_add(name);
    // The entry may already exist for this name; a function in it gives up the table's reference
    // before being overwritten.
    if (e->kind == ck_function)
        release_function_body(e->u.func);
    e->kind = ck_function;
    e->u.func = f;
    e->rehash = false;
    release_interrupts();
}

int remove_function(const char* name)
{
    HashedCommand* e = hash_find(name);
    // An entry of another kind, such as a remembered external command, counts as no function and
    // is left alone.
    if (!e || e->kind != ck_function)
        return 1;
    hash_delete(name);
    return 0;
}
