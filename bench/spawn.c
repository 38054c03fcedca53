/* Start-up timer: runs several commands N times each, interleaved in rounds
 * of one run each, every round in a new random order (fixed seed), so that
 * load on the machine falls on all of them alike and none always runs right
 * after the same one (a costly exit leaves work that slows the next start);
 * prints for each the median wall time of one fork+exec+wait, in
 * microseconds.
 *   spawn N 'cmd1 args' 'cmd2 args' ...   (words split at blanks) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int cmp(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    int n = atoi(argv[1]), ncmd = argc - 2;
    char** av[16];
    if (ncmd > 16)
        return 2;
    for (int c = 0; c < ncmd; c++) {
        av[c] = calloc(64, sizeof(char*));
        int k = 0;
        for (char* w = strtok(strdup(argv[c + 2]), " "); w && k < 63; w = strtok(NULL, " "))
            av[c][k++] = w;
    }
    double* t = calloc((size_t)n * ncmd, sizeof(double));
    srand(1);
    for (int i = 0; i < n; i++) {
        int order[16];
        for (int k = 0; k < ncmd; k++) { /* shuffled as it is filled */
            int j = rand() % (k + 1);
            order[k] = k;
            int swap = order[j];
            order[j] = order[k];
            order[k] = swap;
        }
        for (int k = 0; k < ncmd; k++) {
            int c = order[k];
            double a = now_us();
            pid_t p = fork();
            if (p == 0) {
                execv(av[c][0], av[c]);
                _exit(127);
            }
            int st;
            waitpid(p, &st, 0);
            t[c * n + i] = now_us() - a;
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                fprintf(stderr, "spawn: %s failed\n", av[c][0]);
                return 1;
            }
        }
    }
    for (int c = 0; c < ncmd; c++) {
        qsort(t + c * n, n, sizeof(double), cmp);
        printf("%.1f\n", t[c * n + n / 2]);
    }
    return 0;
}
