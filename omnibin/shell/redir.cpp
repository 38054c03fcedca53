// Redirections: expanding their targets, opening files (noclobber without
// races), here-documents through pipes, and the save records that put the
// earlier descriptors back after a command.
#include "base.h"
#include "expand.h"
#include "state.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Negative markers for a save slot, so neither can be mistaken for the number of a saved copy,
// which is 10 or higher.
constexpr short slot_untouched = -2;
constexpr short slot_closed = -3;
// Bodies up to this length are written before anyone reads the pipe, so they must fit into an
// empty one or the shell would block on itself.
constexpr size_t here_literal_max = 4096;

// ENOENT reads differently when creating: the file itself may be missing, so the path to it must
// be at fault.
const char* open_error_text(int err, bool creating)
{
    if (err == ENOENT)
        return creating ? "nonexistent directory" : "no such file";
    if (err == ENOTDIR)
        return "nonexistent directory";
    return strerror(err);
}

// Returns a descriptor, or -1 with errno set. A regular file is refused with EEXIST; devices,
// pipes and the like may be opened.
int open_noclobber(const char* name)
{
    struct stat st;
    // O_EXCL makes the kernel refuse a file that appears between the stat and the open, so that
    // file is not overwritten.
    if (stat(name, &st) != 0)
        return open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    int fd = open(name, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return fd;
    struct stat now;
    // The name may have been switched since the stat. The opened object must still be non-regular
    // and have the same device and inode, otherwise it counts as an existing file.
    if (fstat(fd, &now) != 0 || S_ISREG(now.st_mode) || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

// Repeats after short writes and EINTR: if 1000 of 4096 bytes went out, the next round writes the
// remaining 3096. False means an error or a write that made no progress.
bool full_write_fd(int fd, const char* s, size_t n)
{
    while (n) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        s += w;
        n -= size_t(w);
    }
    return true;
}

// Returns the read end of a pipe holding the body. A missing doc node gives an empty body.
int open_here_document(ShellNode* r)
{
    int p[2];
    if (pipe(p) < 0)
        shell_error("pipe call failed");
    ShellNode* doc = r->here.doc;
    const char* text = doc ? doc->word.text : "";
    if (r->kind == node_here_literal && strlen(text) <= here_literal_max) {
        full_write_fd(p[1], text, strlen(text));
        close(p[1]);
        return p[0];
    }
    // Long or expanded bodies need a writer process, because the reader starts only after this
    // returns.
    if (spawn_child(nullptr, nullptr, spawn_detached) == 0) {
        // If the writer kept its own read end, the pipe would never count as abandoned and SIGPIPE
        // could not end the writer.
        close(p[0]);
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        signal(SIGPIPE, SIG_DFL);
        int st = 0;
        // An unwind must not leave this block in the child, or the child would go on running the
        // parent's callers.
        try {
            if (r->kind == node_here_literal)
                full_write_fd(p[1], text, strlen(text));
            else if (doc)
                expand_here_document(doc, p[1]);
        } catch (ShellUnwind&) {
            st = 2;
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        _exit(st);
    }
    // The reader sees end of file only when every write end is closed, the parent's included.
    close(p[1]);
    return p[0];
}

// Opens the new descriptor of one redirection, or -1 for a duplication.
int open_redirection(ShellNode* r)
{
    // Relies on the file kinds being numbered without gaps from node_to_file to node_append.
    if (r->kind < node_to_file || r->kind > node_append) {
        if (r->kind == node_here_literal || r->kind == node_here_expand)
            return open_here_document(r);
        return -1;
    }
    const char* name = r->file.expanded;
    int fd;
    switch (r->kind) {
    case node_from_file:
        fd = open(name, O_RDONLY);
        if (fd < 0)
            shell_error("cannot open %s: %s", name, open_error_text(errno, false));
        return fd;
    case node_to_file:
        if (shell_opt(opt_noclobber)) {
            fd = open_noclobber(name);
            break;
        }
        [[fallthrough]];
    case node_clobber: fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666); break;
    case node_read_write:
        // no truncation: "<>" keeps what the file holds
        fd = open(name, O_RDWR | O_CREAT, 0666);
        break;
    case node_append: fd = open(name, O_WRONLY | O_APPEND | O_CREAT, 0666); break;
    case node_here_literal:
    case node_here_expand: return open_here_document(r);
    default: return -1;
    }
    if (fd < 0)
        shell_error("cannot create %s: %s", name, open_error_text(errno, true));
    return fd;
}

} // namespace

// Must run before apply_redirections, which opens the names and uses the numbers stored in the
// nodes here. A duplication without a target word keeps the target_fd it has.
void expand_redirections(ShellNode* list)
{
    for (ShellNode* r = list; r; r = r->redir.next) {
        if (r->kind >= node_to_file && r->kind <= node_append) {
            ArgList l;
            expand_word(r->file.target, &l, xf_tilde | xf_redirect);
            // The pointer is stored, not a copy, so the text has to outlive the list. An expansion
            // without fields becomes the empty name.
            r->file.expanded = l.first ? l.first->text : const_cast<char*>("");
        } else if ((r->kind == node_dup_out || r->kind == node_dup_in) && r->dup.target) {
            ArgList l;
            expand_word(r->dup.target, &l, xf_fields | xf_tilde);
            if (!l.first)
                shell_error("redir error");
            const char* t = l.first->text;
            // One digit or a lone "-" is accepted: "2" gives 2, "-" gives -1 (close), "10" is an
            // error.
            if (t[0] >= '0' && t[0] <= '9' && !t[1])
                r->dup.target_fd = t[0] - '0';
            else if (t[0] == '-' && !t[1])
                r->dup.target_fd = -1;
            else
                shell_error("syntax error: %s", "Bad fd number");
        }
    }
}

// Counts itself in null_redirects first, even for an empty list, so that each call can be matched
// by one pop_redirect. Without rf_push no record is made and the changes stay.
void apply_redirections(ShellNode* list, int flags)
{
    ExecState* es = shell_exec;
    es->null_redirects++;
    if (!list)
        return;
    hold_interrupts();
    RedirectSave* save = nullptr;
    if (flags & rf_push) {
        save = static_cast<RedirectSave*>(shell_malloc(sizeof(RedirectSave)));
        // Slots are marked before the record is linked, so a pop after a failure halfway touches
        // just the descriptors that were changed.
        for (short& s : save->fds)
            s = slot_untouched;
        // The record stands for this call, hence the minus one. With a count of 2 on entry it is
        // now 3; 2 is saved and the count restarts at 0, so the next unmatched pop reaches this
        // record.
        save->saved_null_count = es->null_redirects - 1;
        es->null_redirects = 0;
        save->link = es->redirects;
        es->redirects = save;
    }
    for (ShellNode* r = list; r; r = r->redir.next) {
        int fd = r->redir.fd;
        bool dup = r->kind == node_dup_out || r->kind == node_dup_in;
        if (dup && r->dup.target_fd == fd)
            continue;
        // Opened before the old descriptor is touched, so a failed open leaves it as it was.
        int newfd = open_redirection(r);
        // The open returned fd itself, which means fd was closed before; undoing this is a plain
        // close.
        if (newfd == fd) {
            if (save && fd < 10 && save->fds[fd] == slot_untouched)
                save->fds[fd] = slot_closed;
            continue;
        }
        // Only the first change of a descriptor is saved. In ">a >b" the second must not replace
        // the original output with "a".
        if (save && fd < 10 && save->fds[fd] == slot_untouched) {
            // Copies sit at 10 or above, clear of the single-digit descriptors, and close on exec
            // so that commands do not inherit them.
            int copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
            if (copy < 0) {
                if (errno != EBADF) {
                    int e = errno;
                    if (newfd >= 0)
                        close(newfd);
                    errno = e;
                    shell_error("%d: %m", fd);
                }
                // not open before: closed again when the command ends
                save->fds[fd] = slot_closed;
            } else {
                save->fds[fd] = short(copy);
                close(fd);
            }
        } else {
            close(fd);
        }
        if (dup) {
            int target = r->dup.target_fd;
            // fd was closed above, so the lowest free number from fd upwards is fd itself. A
            // target of -1 leaves it closed.
            if (target >= 0 && fcntl(target, F_DUPFD, fd) < 0)
                shell_error("%d: %m", target);
        } else if (newfd != fd) {
            dup2(newfd, fd);
            close(newfd);
        }
    }
    release_interrupts();
    // Descriptor 2 has been moved, so error_fd takes the saved copy of the earlier one.
    if ((flags & rf_error_fd) && save && save->fds[2] >= 0)
        shell_eval->error_fd = save->fds[2];
}

// Returns 0, or 2 after an ordinary error; other unwinds pass through. The caller owes one
// pop_redirect in both cases.
int apply_redirections_safely(ShellNode* list, int flags, bool expand)
{
    int held = interrupt_hold;
    bool applied = false;
    try {
        if (expand)
            expand_redirections(list);
        // Set before the call because apply_redirections counts itself at once. If expansion
        // failed instead, the handler adds the missing count.
        applied = true;
        apply_redirections(list, flags);
    } catch (ShellUnwind& u) {
        if (u.kind != unwind_error)
            throw;
        if (!applied)
            shell_exec->null_redirects++;
        // The error may have skipped release_interrupts, so the hold count goes back to its value
        // on entry, and an interrupt that came meanwhile is handled now.
        interrupt_hold = held;
        if (held == 0 && interrupt_pending)
            check_interrupt();
        return 2;
    }
    return 0;
}

// Undoes one apply_redirections. With drop the current descriptors stay and just the saved copies
// are closed.
void pop_redirect(bool drop)
{
    ExecState* es = shell_exec;
    // A count still at zero or above belonged to a call without a record, so there is nothing to
    // restore.
    if (--es->null_redirects >= 0)
        return;
    RedirectSave* r = es->redirects;
    if (!r) {
        es->null_redirects = 0;
        return;
    }
    hold_interrupts();
    for (int i = 0; i < 10; i++) {
        short s = r->fds[i];
        if (s == slot_closed) {
            if (!drop)
                close(i);
        } else if (s >= 0) {
            if (!drop)
                dup2(s, i);
            close(s);
        }
    }
    es->redirects = r->link;
    es->null_redirects = r->saved_null_count;
    free(r);
    release_interrupts();
}

void pop_all_redirects(bool drop)
{
    while (shell_exec->redirects) {
        // A zero count makes the next pop go straight to the record.
        shell_exec->null_redirects = 0;
        pop_redirect(drop);
    }
    shell_exec->null_redirects = 0;
}
